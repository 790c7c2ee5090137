// The service as a process of its own with a short period, for the scenarios that kill it at
// random moments: `fast_service PERIOD_MS LOOKBACK_MS`, the configuration from the environment,
// the log on stderr. A fresh exec rather than a fork of the test: the test runs loopback servers
// on threads of its own, and a child forked from a threaded process may inherit a lock another
// thread held at that moment (the sanitizers' allocator among them) and hang before its first
// poll.
#include <chrono>
#include <cstdlib>

#include "notifications/service.h"
#include "platform/http.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  platform::http::GlobalInit();
  service::Options o;
  o.period = std::chrono::milliseconds(std::atoi(argv[1]));
  o.lookback = std::chrono::milliseconds(std::atoll(argv[2]));
  o.host_timeout = std::chrono::seconds(5);
  return service::Run(o);
}
