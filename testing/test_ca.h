// A throw-away certificate authority for tests that run a real TLS server (the MQTT broker,
// the SMTP server): openssl makes a CA of the test's own and a server certificate signed by
// it, so that a client trusts the server through SSL_CERT_FILE=<ca_file> exactly as it would
// trust a private CA in the field, and a second CA made the same way is one it does not trust.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace testing_support {

struct TestCertificates {
  std::string ca_file;    // the CA's certificate (PEM): what a client trusts
  std::string cert_file;  // the server's certificate (PEM), signed by the CA
  std::string key_file;   // the server's private key (PEM)
};

// Writes ca.key, ca.pem, server.key, server.pem (and their helpers) into `dir`: P-256 keys,
// valid for a day. `names` is the server certificate's subjectAltName as openssl writes it.
platform::Result<TestCertificates> MakeTestCA(const std::string& dir,
                                              const std::string& names = "IP:127.0.0.1,DNS:localhost",
                                              const std::string& server_cn = "test server");

// Runs a tool to its end with PATH=/usr/bin:/bin; its stderr becomes the error when it fails.
platform::Status RunTool(const std::string& path, const std::vector<std::string>& args);

}  // namespace testing_support
