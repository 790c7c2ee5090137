// E-mail through the user's own mail server, over SMTP.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "notifier/destination.h"
#include "platform/smtp.h"

namespace notifier {

// One plain-text e-mail per notification, submitted to a mail server with a login: the
// subject "OSTRA detection: <label>" (as the Resend destination writes it, or the title
// template's text), the message's
// one-line text as the body, the detection's time as its Date, and a Message-ID made from the
// delivery id, so that a retry is the same message to every mail system and client that looks.
// A message's link to the camera follows the text on a line of its own.
// Accepted on the server's 250 after the data; every other outcome is a failed delivery that
// the next poll repeats. The transport (STARTTLS required, verified TLS, the time limit and
// cancellation) is platform::smtp's.
//
// The message is printable ASCII whatever the detection holds: the subject as RFC 2047
// encoded-words when it is not plain ASCII or would make a long line, the body in
// quoted-printable UTF-8. So a CR, LF or NUL in a camera name or label is written as an
// encoded character and can never start a header line of its own, and no server needs to
// support 8-bit data.
//
// Thread-safety: Send may be called from several threads at once.
class SMTPDestination final : public Destination {
 public:
  struct Settings {
    std::string URL;       // smtp://host[:port] (587; STARTTLS required) or smtps://host[:port] (465)
    std::string Username;  // empty: no login
    std::string Password;  // used as given, never trimmed; never in a text
    std::string From;      // one address, local@domain: the sender in the envelope and the header
    std::string To;        // one or more addresses, comma-separated
    std::chrono::milliseconds Timeout{std::chrono::seconds(20)};
  };

  // Checks the settings once. Settings that cannot work give an Unusable destination whose
  // every Send fails with the reason ("smtp URL, from and to are required", ...).
  static DestinationPtr Open(Settings settings);

  platform::Status Send(const platform::Context& ctx, const Message& message) const override;

  // The settings once checked, as the message builder uses them.
  struct Checked {
    platform::smtp::Endpoint Endpoint;
    std::string From;
    std::vector<std::string> To;
    std::string Domain;  // of From: the right-hand side of every Message-ID
  };

 private:
  SMTPDestination(Checked checked, const Settings& settings);

  Checked checked_;
  platform::smtp::Relay relay_;
  std::string password_;
};

// The e-mail the destination sends for `message`, byte for byte as the server is to receive
// it (before SMTP's dot-stuffing, which the transport adds), or the error that Open would
// give for `settings`.
platform::Result<std::string> SMTPMessage(const SMTPDestination::Settings& settings, const Message& message);

// The Message-ID for a delivery: "<" + the first 32 hexadecimal digits of the SHA-256 of the
// delivery id + "@" + `domain` + ">". The same for every attempt at one detection, different
// for different ones; a mail client that has the message shows a repeat as that message.
std::string SMTPMessageID(std::string_view deliveryID, std::string_view domain);

// The detection's time as an RFC 5322 date in UTC ("Tue, 14 Nov 2023 22:13:20 +0000"),
// to the second. RFC 5322 writes years from 1900 to 9999 only; a time outside them is written
// as the nearest one it can.
std::string SMTPDate(int64_t timeMS);

}  // namespace notifier
