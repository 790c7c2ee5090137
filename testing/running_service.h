// The service in-process for the tests: Run() on a thread of its own with a short period, its
// environment from a map, its log in a file, stopped through a context the test cancels.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notifications/service.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace service {

class RunningService {
 public:
  RunningService(const testing_support::TempDir& dir, std::map<std::string, std::string> env,
                 std::chrono::milliseconds period = std::chrono::milliseconds(50))
      : env_(std::move(env)), log_path_(dir.Join("log")) {
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Options o;
    o.period = period;
    o.getenv = [this](const char* name) -> std::string {
      auto it = env_.find(name);
      return it == env_.end() ? "" : it->second;
    };
    o.log_fd = log_fd_;
    o.ctx = &ctx_;
    thread_ = std::thread([this, o] { code_ = service::Run(o); });
  }
  ~RunningService() { Stop(); }

  int Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
    return code_;
  }

  // The lines the run logged. Stop() may catch a cycle in flight (the period is short), whose
  // requests then fail as cancelled and add one "poll" line that is no part of what a test
  // looks at; that line, and only that one, is left out.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(testing_support::ReadFile(log_path_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (!lines.empty() && lines.back().find(" msg=poll ") != std::string::npos &&
        lines.back().ends_with("context canceled\"")) {
      lines.pop_back();
    }
    return lines;
  }

 private:
  std::map<std::string, std::string> env_;
  std::string log_path_;
  int log_fd_ = -1;
  platform::Context ctx_;
  std::thread thread_;
  int code_ = -1;
};

}  // namespace service
