// URLs: parsing an absolute URL, escaping one path segment, and query strings written back
// in a stable order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::url {

struct URL {
  std::string scheme;    // folded to lower case
  std::string user;      // user information, decoded; empty when absent
  std::optional<std::string> password;
  std::string host;      // host name or address as written (IPv6 without brackets)
  std::string port;      // digits, empty when absent
  std::string path;      // decoded
  std::string raw_path;  // as written (percent-encoded); empty when no path
  std::string raw_query; // without "?"; empty when absent
  bool has_query = false;
  std::string fragment;

  // host, or host:port, with brackets around an IPv6 address.
  std::string Authority() const;
  // The whole URL again, the path written from raw_path (or encoded from path when raw_path
  // is empty), the password replaced by "xxxxx" when `redact` is set.
  std::string String(bool redact = false) const;
};

// Parses an absolute URL with any scheme and "//" authority. Errors read
// "parse \"<url with password masked>\": <reason>".
Result<URL> Parse(std::string_view raw);

// Escapes one path segment: ASCII letters, digits and - . _ ~ $ & + : = @ stay, every other
// byte becomes %XX (upper-case hex).
std::string PathEscape(std::string_view segment);
// Escapes a query component: letters, digits and - . _ ~ stay, space becomes +, every other
// byte %XX.
std::string QueryEscape(std::string_view s);

// Query parameters; each key keeps its values in their original order.
using Values = std::map<std::string, std::vector<std::string>>;
// Parses "a=1&b=2&a=3" (+ as space, %XX decoded). Malformed pairs are skipped.
Values ParseQuery(std::string_view raw_query);
// Writes the pairs with keys in ascending byte order, each key's values in order, each key
// and value QueryEscape'd, joined with "&".
std::string EncodeQuery(const Values& values);

}  // namespace platform::url
