// posix_spawn-based children (cheap to start, so start-up timings measure the child and not
// the copy of a large parent) and small readers of /proc/<pid>.
#include "e2e_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bench {

bool PinThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

namespace {

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The calling thread's affinity, to restore after a spawn on another CPU.
cpu_set_t CurrentAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return set;
}

}  // namespace

Spawned Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& stderr_path, int cpu) {
  std::vector<std::string> args = argv;
  std::vector<std::string> vars;
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> cargs = CStrings(args);
  std::vector<char*> cenv = CStrings(vars);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The child inherits the spawning thread's affinity; borrow the target CPU for the spawn.
  cpu_set_t saved = CurrentAffinity();
  if (cpu >= 0) PinThread(cpu);
  Spawned s;
  s.started = std::chrono::steady_clock::now();
  int rc = posix_spawn(&s.pid, cargs[0], &actions, &attr, cargs.data(), cenv.data());
  if (cpu >= 0) sched_setaffinity(0, sizeof saved, &saved);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "bench-e2e: cannot start %s: %s\n", cargs[0], std::strerror(rc));
    std::exit(1);
  }
  return s;
}

std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout, double* cpu_seconds) {
  // A pidfd becomes readable the moment the child ends: no polling delay in exit timings.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
      n = poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n == 0) return std::nullopt;
  }
  int status = 0;
  rusage usage{};
  auto reaped = [&] {
    if (cpu_seconds != nullptr) {
      *cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return status;
  };
  pid_t got;
  do {
    got = wait4(pid, &status, fd >= 0 ? 0 : WNOHANG, &usage);
  } while (got < 0 && errno == EINTR);
  if (got == pid) return reaped();
  if (fd < 0) {
    // No pidfd (old kernel): poll the child every millisecond.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (wait4(pid, &status, WNOHANG, &usage) == pid) return reaped();
      usleep(1000);
    }
  }
  return std::nullopt;
}

void KillHard(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<long> ProcKB(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
    return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return std::nullopt;
}

bool ResetPeakRSS(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::map<pid_t, long> Switches(pid_t pid) {
  std::map<pid_t, long> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    pid_t tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    std::ifstream in(dir + "/" + e->d_name + "/status");
    long voluntary = 0;
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        voluntary = std::strtol(line.c_str() + 24, nullptr, 10);
      }
    }
    out[tid] = voluntary;
  }
  closedir(d);
  return out;
}

}  // namespace bench
