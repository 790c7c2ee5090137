// Handing one finished e-mail to a mail server over SMTP, through libcurl: the submission a
// mail client makes to its own provider's server, with a login, never in the clear.
//
// smtp:// starts in plain text and must be upgraded with STARTTLS (RFC 3207) before anything
// else is said: a server that does not offer it fails the send, so neither the login nor the
// message ever travels unencrypted. smtps:// speaks TLS from the first byte (RFC 8314). Either
// way the server's certificate is verified against the process's trust anchors, the same ones
// the HTTP client uses (SSL_CERT_FILE, SSL_CERT_DIR; see trust.h), and verification cannot be
// turned off. A message is accepted only by the server's 250 after its data (RFC 5321 4.1.1.4).
//
// Each send opens a connection of its own and closes it again: notifications are minutes
// apart, and a server drops an idle connection long before the next one would come (measured
// on loopback: about 4 ms of CPU per message, most of it the TLS handshake). A send is bounded
// by the relay's time limit and ends at once when its context is cancelled; only the wait for
// the server's goodbye after an accepted message lies outside the limit, and it has a limit of
// the same length. No proxy is used: the proxy variables name HTTP proxies, and SMTP does not
// go through them.
//
// No error text carries the password; texts may carry the server's own reply line, cut short
// and reduced to printable ASCII.
//
// Thread-safety: a Relay is an immutable value; Send may be called from several threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace platform::smtp {

// Where the mail server is: the parse of a configured URL.
struct Endpoint {
  bool implicit_tls = false;  // smtps://: TLS from the first byte; smtp://: STARTTLS required
  std::string host;           // name or address as written (IPv6 without brackets)
  int port = 0;               // always set: 587 (smtp) or 465 (smtps) when the URL names none

  // "smtp://host:port" or "smtps://host:port", the port always written: what curl is given
  // and what error texts show.
  std::string URL() const;
};

// Submission over STARTTLS (RFC 6409) and over TLS from the start (RFC 8314).
inline constexpr int kSubmissionPort = 587;
inline constexpr int kSubmissionsPort = 465;

// Reads "smtp://host[:port]" or "smtps://host[:port]" (a trailing "/" allowed; scheme in any
// case). Refuses any other scheme, user information (credentials are settings of their own,
// so that only one place holds the password), a path, a query or a fragment. Errors are
// short fixed sentences that quote nothing of the URL.
Result<Endpoint> ParseEndpoint(std::string_view url);

// One message for the server: the envelope and the finished bytes.
struct Mail {
  std::string from;             // the envelope sender (MAIL FROM), a bare address
  std::vector<std::string> to;  // the envelope recipients (RCPT TO); at least one
  // The whole message as RFC 5322 text with CRLF line ends and no bare CR or LF. Sent as it
  // is: libcurl doubles a dot that starts a line (RFC 5321 4.5.2) and ends the data itself.
  std::string data;
};

// A dry run's seam: while a recorder is set, every Relay::Send of the process makes its usual
// checks of the envelope, then hands the endpoint and the mail to the recorder instead of
// connecting, and fails with "send to \"<url>\": not sent (dry run)". Only the check command
// sets one, for the dry run that shows what it would send; the service never does. An empty
// recorder sends again.
using Recorder = std::function<void(const Endpoint&, const Mail&)>;
void RecordInsteadOfSending(Recorder recorder);

class Relay {
 public:
  // `username` empty: no login. `timeout` of zero: no time limit.
  Relay(Endpoint endpoint, std::string username, std::string password, std::chrono::milliseconds timeout);

  // Delivers `mail` in one SMTP session: connection, TLS, login, MAIL, RCPT for every
  // recipient, DATA. Success only on the 250 after the data; a refused recipient fails the
  // whole send before any data goes out, so a retry never reaches anyone twice for that
  // reason. Once the server has said 250, nothing that follows (the QUIT, a cancellation)
  // turns the send into a failure. Errors read
  //   send to "smtp://127.0.0.1:2525": the server refused the message (554 5.7.1 no thanks)
  // and are IsCanceled() / IsTimeout() for a cancellation / the time limit.
  Status Send(const Context& ctx, const Mail& mail) const;

  const Endpoint& endpoint() const { return endpoint_; }

 private:
  Endpoint endpoint_;
  std::string username_;
  std::string password_;
  std::chrono::milliseconds timeout_;
};

}  // namespace platform::smtp
