// URLs: parsing an absolute URL, escaping one path segment, and query strings written back
// in a stable order. Parsing leans on libcurl's URL API so that what we accept is what the
// HTTP client will later accept; the decoding and re-forming around it are our own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::url {

struct URL {
  std::string scheme;                   // folded to lower case
  std::string user;                     // user information, decoded; empty when absent
  std::optional<std::string> password;  // decoded; absent when the URL has none
  std::string host;                     // host name or address as written (IPv6 without brackets)
  std::string port;                     // digits, empty when absent
  std::string path;                     // decoded; empty when the URL has no path
  std::string raw_path;    // as written (percent-encoded, dot segments removed); empty when no path
  std::string raw_query;   // without "?"; empty when absent
  bool has_query = false;  // a "?" was present (also when the query after it is empty)
  std::string fragment;    // without "#", as written

  // host, or host:port, with brackets around an IPv6 address.
  std::string Authority() const;
  // The path as it goes on the wire: raw_path when it is a valid encoding of path, else path
  // percent-encoded where it needs it (the characters RFC 3986 allows in a path stay). So a
  // caller that changes path alone, or sets both consistently, gets what it meant.
  std::string EscapedPath() const;
  // The whole URL again, the password replaced by "xxxxx" when `redact` is set. A query is
  // written when has_query is set or raw_query is not empty.
  std::string String(bool redact = false) const;
};

// Parses an absolute URL with any scheme and a "//" authority holding a host. Errors read
// "parse \"<url with password masked>\": <reason>".
Result<URL> Parse(std::string_view raw);

// True for an http or https URL: the scheme every HTTP destination asks of a parsed address
// (Parse has already folded it to lower case and required a host).
bool IsHTTP(const URL& u);

// True when `raw`, trimmed, parses as an http or https URL (any letter case) with a host: the
// one test every destination and the webhook make of a configured address.
bool IsHTTPURL(std::string_view raw);

// `raw` with the password of its user information, if any, replaced by "xxxxx"; works on
// texts that do not parse, too, for error messages.
std::string Redact(std::string_view raw);

// Escapes one path segment: ASCII letters, digits and - . _ ~ $ & + : = @ stay, every other
// byte becomes %XX (upper-case hex).
std::string PathEscape(std::string_view segment);
// Escapes a query component: letters, digits and - . _ ~ stay, space becomes +, every other
// byte %XX.
std::string QueryEscape(std::string_view s);

// Query parameters; each key keeps its values in their original order.
using Values = std::map<std::string, std::vector<std::string>>;
// Parses "a=1&b=2&a=3" (+ as space, %XX decoded). Malformed pairs (a bad escape, a ";") are
// skipped, as are empty ones.
Values ParseQuery(std::string_view raw_query);
// Writes the pairs with keys in ascending byte order, each key's values in order, each key
// and value QueryEscape'd, joined with "&".
std::string EncodeQuery(const Values& values);

// `s` without the slashes at its end, all of them: how a configured base URL (or its path)
// loses its trailing slashes before a fixed path is appended.
std::string_view TrimTrailingSlashes(std::string_view s);

}  // namespace platform::url
