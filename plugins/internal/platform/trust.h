// Where the process finds its TLS trust anchors. Every TLS client of the process (the HTTP
// client, the MQTT publisher, the SMTP transport) reads them from the same place, so that one
// setting trusts a private CA for all of them: SSL_CERT_FILE (a PEM bundle) and SSL_CERT_DIR (a
// hashed directory), as OpenSSL's own tools read them, with /etc/ssl/certs when no directory is
// named.
#pragma once

#include <string>

namespace platform {

struct TrustPaths {
  std::string file;  // SSL_CERT_FILE; empty when unset
  std::string dir;   // SSL_CERT_DIR, or /etc/ssl/certs
};

// Read from the environment on every call (tests change the variables between clients).
TrustPaths TrustFromEnv();

}  // namespace platform
