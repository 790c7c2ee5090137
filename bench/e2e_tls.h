// A throw-away certificate authority for the HTTPS benchmarks: a CA and a server certificate
// for IP 127.0.0.1 signed by it, written as PEM files, so that the client under test verifies
// the receiver exactly as it would a real one.
#pragma once

#include <string>

namespace bench {

struct TestPKI {
  std::string ca_cert;      // the CA alone
  std::string server_cert;  // leaf for IP:127.0.0.1
  std::string server_key;
};

// Writes the files into `dir`; exits the benchmark on failure.
TestPKI MakeTestPKI(const std::string& dir);

}  // namespace bench
