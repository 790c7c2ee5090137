// The notification plug-in's entry point. Configuration comes from the environment only;
// command-line arguments are ignored. The exit status is 2 when start-up fails and 0 after an
// orderly stop on SIGINT or SIGTERM.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "notifications/service.h"
#include "platform/http.h"

// Under AddressSanitizer the process ends through exit(), where its leak checker runs.
#if defined(__SANITIZE_ADDRESS__)
#define NOTIFY_EXIT_THROUGH_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NOTIFY_EXIT_THROUGH_LEAK_CHECK 1
#endif
#endif

int main() {
  // One malloc arena for the whole process. The helper threads (the signal watch, MQTT's
  // keep-alive, libcurl's resolver) allocate next to nothing, yet each would get an arena of
  // its own on its first malloc or free: a 128 MiB reservation, page tables and heap pages that
  // a process waiting for its next tick (one of hundreds on a box) keeps, and that the signal
  // watch used to create only to end. There is no contention for one arena to suffer from.
  mallopt(M_ARENA_MAX, 1);
  platform::http::GlobalInit();
  int status = service::Run();
#if defined(NOTIFY_EXIT_THROUGH_LEAK_CHECK)
  return status;
#else
  // Run has stopped in order: the cursor is on disk, connections are closed and every log line
  // is written. What normal exit would add is the libraries' own teardown (OpenSSL's tables,
  // every library's destructors, lazily bound symbols resolved only to be called once), which
  // made a stop cost twice the CPU of a process that is simply killed.
  std::fflush(nullptr);
  _exit(status);
#endif
}
