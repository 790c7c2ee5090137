// notifications-check's entry point: the command line, the environment file, the signal watch,
// then the check (check.h) and its table or JSON on standard output. Warnings and command-line
// errors go to standard error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "notifications-check/check.h"
#include "notifications-check/env_file.h"
#include "notifications/signal_watch.h"
#include "platform/http.h"

namespace {

void Print(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

void Fail(const std::string& why) {
  Print(stderr, "notifications-check: " + why + "\nRun notifications-check --help for the options.\n");
}

// Colour for a person at a terminal only, and never against NO_COLOR (no-color.org) or a dumb
// terminal. Read before an environment file replaces the environment: it is the terminal's.
bool Colour() {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  const char* no_colour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return (no_colour == nullptr || *no_colour == '\0') && !(term != nullptr && std::string(term) == "dumb");
}

}  // namespace

int main(int argc, char** argv) {
  platform::http::GlobalInit();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  platform::Result<check::Args> parsed = check::ParseArgs(args);
  if (!parsed.ok()) {
    Fail(parsed.error().text());
    return check::kExitUnusable;
  }
  if (parsed->help) {
    Print(stdout, check::Usage());
    return check::kExitPassed;
  }
  const bool colour = Colour();

  if (parsed->env_file) {
    platform::Result<check::EnvFile> file = check::ReadEnvFile(*parsed->env_file);
    if (!file.ok()) {
      Fail("--env-file: " + file.error().text());
      return check::kExitUnusable;
    }
    for (const std::string& warning : file->warnings) {
      Print(stderr, "notifications-check: " + *parsed->env_file + ": " + warning + "\n");
    }
    check::AddUnitDefaults(*file, *parsed->env_file);
    check::ReplaceEnvironment(*file);
  }

  // From here on SIGINT and SIGTERM cancel the context: the request in flight ends at once and
  // the report so far is printed.
  platform::Context ctx;
  service::SignalWatch signals;
  (void)signals.Start(ctx);

  check::Options options;
  options.destinations = parsed->destinations;
  options.dry_run = parsed->dry_run;
  const check::Report report = check::Run(ctx, options);
  if (!report.usage.empty()) {
    Fail(report.usage);
    return report.status;
  }
  Print(stdout, parsed->json ? check::JSON(report) : check::Table(report, colour));
  return report.status;
}
