// The trust anchors' location, read from the environment; see trust.h.
#include "platform/trust.h"

#include <cstdlib>

namespace platform {

TrustPaths TrustFromEnv() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  TrustPaths t{get("SSL_CERT_FILE"), get("SSL_CERT_DIR")};
  if (t.dir.empty()) t.dir = "/etc/ssl/certs";
  return t;
}

}  // namespace platform
