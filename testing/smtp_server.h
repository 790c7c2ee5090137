// A real SMTP server for tests: Debian's aiosmtpd, run by testing/smtp_server.py under
// /usr/bin/python3 with a configuration written for the test, on a loopback port the script
// picks and reports, and stopped by its pid. It speaks STARTTLS (required) or TLS from the
// first byte with a certificate from a throw-away CA, or plain text while still offering AUTH
// (the server a careful client must refuse), checks logins against the test's accounts, and
// records every message it takes: envelope, raw data, and the subject and body as Python's own
// e-mail parser decodes them, an independent reading of what the client wrote. Its answer to
// the end of the data, and whether it stalls there or at QUIT, can be changed while it runs.
// Nothing here listens on or connects to anything but 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace testing_support {

// One message as the server took it.
struct ReceivedMail {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  bool tls = false;     // the session was encrypted when the data came
  std::string login;    // the account that logged in; empty: none
  std::string subject;  // decoded by Python's e-mail parser
  std::string body;     // decoded likewise, without the final line break
  std::string answer;   // what the server answered the data with ("(none)" when it stalled)
  std::string data;     // the message's bytes as received, the SMTP dot-stuffing undone
};

class SMTPServer {
 public:
  enum class Mode { kStartTLS, kTLS, kPlain };
  struct Options {
    Mode mode = Mode::kStartTLS;
    std::map<std::string, std::string> users;  // login -> password; empty: no login asked
    std::string tls_names = "IP:127.0.0.1,DNS:localhost";
  };

  static platform::Result<std::unique_ptr<SMTPServer>> Start(Options options);
  ~SMTPServer();  // the Process kills and reaps it
  SMTPServer(const SMTPServer&) = delete;
  SMTPServer& operator=(const SMTPServer&) = delete;

  int port() const { return port_; }
  // "smtp://127.0.0.1:<port>", or "smtps://..." for kTLS.
  std::string url() const;
  // The CA that signed the server's certificate (PEM), for SSL_CERT_FILE.
  std::string ca_file() const { return dir_.Join("ca.pem"); }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // The reply to the end of the data from now on; empty: "250 OK" again.
  void SetDataReply(const std::string& reply);
  // "data": never answer the end of the data; "quit": never answer QUIT; empty: answer all.
  void SetStall(const std::string& what);

  // The messages taken so far, in order.
  std::vector<ReceivedMail> Messages() const;
  // Everything clients sent while no TLS protected it, over all connections.
  std::string Cleartext() const;
  // One line per login attempt: "<mechanism> <login> ok|refused".
  std::vector<std::string> Logins() const;
  // How many QUITs the server has left unanswered (SetStall("quit")).
  size_t StalledQuits() const;
  // What the server wrote to stderr.
  std::string Log() const { return process_ ? process_->Stderr() : std::string(); }

 private:
  SMTPServer() = default;

  TempDir dir_;
  Mode mode_ = Mode::kStartTLS;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace testing_support
