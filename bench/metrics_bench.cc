// What the metrics file costs a cycle: rendering the text, and replacing the file, the way the
// plug-in does it (two kept files whose names renameat2 exchanges) beside the usual ways (a new
// temporary file renamed over the target, with and without fsync). The directory is $TMPDIR (or
// /tmp): put it on the file system the metrics will live on. CPU time is what a fleet of
// cameras pays; the wall time of the fsync row is what a cycle would wait.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "notifications/metrics.h"

namespace {

using std::chrono::milliseconds;

// A camera after a busy while: every series present, every bucket counted.
service::Metrics& Busy() {
  static service::Metrics m("front-door", std::chrono::system_clock::now());
  static bool filled = [] {
    service::Metrics::Destination& d = m.ForDestination("webhook");
    notifier::Detection det{"d", 1760000000000, "person", 0.9, ""};
    for (int i = 0; i < 1000; ++i) {
      d.Delivered(det, i % 7 != 0, milliseconds(i % 300));
      d.Skipped(i % 2 ? notifier::PollObserver::Skip::kFilter : notifier::PollObserver::Skip::kCooldown);
      m.Polled(i % 11 != 0);
    }
    d.CursorAt(1760000000000);
    return true;
  }();
  (void)filled;
  return m;
}

std::string Dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/metrics-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void BM_MetricsRender(benchmark::State& state) {
  service::Metrics& m = Busy();
  for (auto _ : state) benchmark::DoNotOptimize(m.Render().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.Render().size()));
}
BENCHMARK(BM_MetricsRender);

void BM_MetricsFileWrite(benchmark::State& state) {
  const std::string dir = Dir();
  std::string text(Busy().Render());
  {
    service::MetricsFile f(dir + "/cam.prom");
    for (auto _ : state) {
      if (!f.Write(text).ok()) state.SkipWithError("write failed");
    }
  }
  ::unlink((dir + "/cam.prom").c_str());
  ::rmdir(dir.c_str());
}
BENCHMARK(BM_MetricsFileWrite)->MeasureProcessCPUTime()->UseRealTime();

// A new temporary file each time, renamed over the target; with fsync before the rename when
// the argument is 1, as a state file is written.
void BM_NewFileAndRename(benchmark::State& state) {
  const std::string dir = Dir();
  const std::string path = dir + "/cam.prom", temp = dir + "/.cam.prom.tmp";
  std::string text(Busy().Render());
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        (state.range(0) == 1 && ::fsync(fd) != 0) || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}
BENCHMARK(BM_NewFileAndRename)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
