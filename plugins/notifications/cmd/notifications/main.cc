// The notification plug-in's entry point. Configuration comes from the environment only;
// command-line arguments are ignored. The exit status is 2 when start-up fails and 0 after an
// orderly stop on SIGINT or SIGTERM.
#include "notifications/service.h"
#include "platform/http.h"

int main() {
  platform::http::GlobalInit();
  return service::Run();
}
