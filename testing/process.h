// Child processes for end-to-end tests: start a real binary with exactly the environment a
// test chooses, capture what it writes to stdout and stderr, send it signals and wait for its
// exit with a generous limit, so a hanging child fails the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "testing/temp_dir.h"

namespace testing_support {

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); `code` is valid
  int code = -1;
  int signal = 0;  // the signal that ended it, when !exited

  bool operator==(const ExitStatus&) const = default;
  static ExitStatus Code(int code) { return {true, code, 0}; }
  static ExitStatus Signal(int sig) { return {false, -1, sig}; }
  std::string Describe() const;  // "exit 2", "signal 15"
};

class Process {
 public:
  struct Options {
    std::string path;                        // the binary
    std::vector<std::string> args;           // after argv[0] (which is `path`)
    std::map<std::string, std::string> env;  // the whole environment; nothing is inherited
  };

  // Starts the child with stdin from /dev/null, stdout and stderr into files of its own, every
  // signal at its default disposition and unblocked, and no descriptor of the test inherited.
  static platform::Result<std::unique_ptr<Process>> Start(Options options);

  // Kills (SIGKILL) and reaps a child that is still running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  platform::Status Signal(int sig);

  // Waits up to `timeout` for the child to end; nullopt while it is still running.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True while the child has not ended (reaps it when it has).
  bool Running();

  // Everything the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // The non-empty lines of Stderr(), without their line feeds.
  std::vector<std::string> StderrLines() const;

 private:
  Process() = default;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  TempDir dir_;
};

// Polls `condition` every few milliseconds until it holds or `timeout` has passed; returns
// whether it held. For waiting on another process or thread without fixed sleeps.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testing_support
