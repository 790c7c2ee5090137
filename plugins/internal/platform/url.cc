// URL parsing over libcurl's URL API, plus the escaping and query handling that curl does not
// do the way we need: curl keeps paths encoded and would encode every "&" and "=" of an
// appended query, so decoding, re-forming and query writing happen here.
#include "platform/url.h"

#include <curl/curl.h>

#include <memory>

#include "platform/recent.h"
#include "platform/text.h"

namespace platform::url {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::string_view kMask = "xxxxx";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsUnreserved(unsigned char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
// RFC 3986 pchar without the percent sign, plus "/" for whole paths.
bool IsPathChar(unsigned char c) {
  return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

template <class Keep>
std::string Escape(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// Percent-decodes `s`; with `plus_space`, "+" means a space (query components). Returns
// nothing on a malformed escape and leaves the offending escape in `bad`.
std::optional<std::string> Unescape(std::string_view s, bool plus_space, std::string* bad = nullptr) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (bad != nullptr) *bad = std::string(s.substr(i, 3));
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Where the pieces of "scheme://authority/path?query#fragment" sit in a text, found by the
// delimiters alone; used for what curl's answers leave open (was there a path at all?) and
// for masking passwords in texts that do not parse.
struct Layout {
  bool has_authority = false;
  size_t authority_begin = 0;
  size_t authority_end = 0;  // where the path, query or fragment starts, or the end
};

Layout Split(std::string_view raw) {
  Layout l;
  size_t colon = raw.find(':');
  if (colon == std::string_view::npos || raw.substr(colon + 1, 2) != "//") return l;
  l.has_authority = true;
  l.authority_begin = colon + 3;
  l.authority_end = raw.find_first_of("/?#", l.authority_begin);
  if (l.authority_end == std::string_view::npos) l.authority_end = raw.size();
  return l;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = text::AsciiLower(s[0]);
  return s;
}

Error ParseError(std::string_view raw, std::string_view reason) {
  std::string text = "parse \"";
  text.append(Redact(raw)).append("\": ").append(reason);
  return Error::New(std::move(text));
}

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed handle; nullopt when the URL does not have it.
std::optional<std::string> GetPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(out);
  return std::string(out);
}

}  // namespace

bool IsHTTP(const URL& u) { return u.scheme == "http" || u.scheme == "https"; }

bool IsHTTPURL(std::string_view raw) {
  Result<URL> u = Parse(text::TrimSpace(raw));
  // A URL that parses always has a host.
  return u.ok() && IsHTTP(*u);
}

std::string Redact(std::string_view raw) {
  Layout l = Split(raw);
  std::string out(raw);
  if (!l.has_authority) return out;
  std::string_view authority = raw.substr(l.authority_begin, l.authority_end - l.authority_begin);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return out;
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return out;
  out.replace(l.authority_begin + colon + 1, at - colon - 1, kMask);
  return out;
}

namespace {

Result<URL> ParseUncached(std::string_view raw) {
  // curl wants a C string; an embedded NUL would silently cut the URL short.
  if (raw.find('\0') != std::string_view::npos) return ParseError(raw, "invalid control character in URL");
  std::unique_ptr<CURLU, UrlCleanup> handle(curl_url());
  if (!handle) return ParseError(raw, "out of memory");
  std::string text(raw);
  CURLUcode rc =
      curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return ParseError(raw, LowerFirst(curl_url_strerror(rc)));

  // curl is lenient about the slashes ("http:/x" names host x, "http:///x" too); we are not.
  Layout l = Split(raw);
  if (!l.has_authority) return ParseError(raw, "missing \"//\" after the scheme");
  std::string_view authority = raw.substr(l.authority_begin, l.authority_end - l.authority_begin);
  size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (hostport.empty() || hostport[0] == ':') return ParseError(raw, "missing host");

  URL u;
  CURLU* h = handle.get();
  u.scheme = text::AsciiLower(GetPart(h, CURLUPART_SCHEME).value_or(""));
  std::string bad;
  if (auto user = GetPart(h, CURLUPART_USER)) {
    auto decoded = Unescape(*user, false, &bad);
    if (!decoded) return ParseError(raw, "invalid userinfo escape \"" + bad + "\"");
    u.user = std::move(*decoded);
  }
  if (auto password = GetPart(h, CURLUPART_PASSWORD)) {
    auto decoded = Unescape(*password, false);
    // The bad escape itself is not quoted: it is part of a password.
    if (!decoded) return ParseError(raw, "invalid userinfo escape in the password");
    u.password = std::move(*decoded);
  }
  u.host = GetPart(h, CURLUPART_HOST).value_or("");
  if (u.host.size() >= 2 && u.host.front() == '[' && u.host.back() == ']') {
    u.host = u.host.substr(1, u.host.size() - 2);
    if (auto zone = GetPart(h, CURLUPART_ZONEID)) u.host.append("%").append(*zone);
  }
  if (u.host.empty()) return ParseError(raw, "missing host");
  u.port = GetPart(h, CURLUPART_PORT).value_or("");

  // curl reports "/" for a URL without a path; callers append to the path, so "none" matters.
  if (l.authority_end < raw.size() && raw[l.authority_end] == '/') {
    u.raw_path = GetPart(h, CURLUPART_PATH).value_or("/");
    auto decoded = Unescape(u.raw_path, false, &bad);
    if (!decoded) return ParseError(raw, "invalid URL escape \"" + bad + "\"");
    u.path = std::move(*decoded);
  }
  if (auto query = GetPart(h, CURLUPART_QUERY)) {
    u.has_query = true;
    u.raw_query = std::move(*query);
  }
  u.fragment = GetPart(h, CURLUPART_FRAGMENT).value_or("");
  return u;
}

}  // namespace

// A parse through curl's URL API costs about ten thousand instructions and a dozen
// allocations, a copy of a kept answer a fraction of that.
Result<URL> Parse(std::string_view raw) {
  thread_local RecentAnswers<URL> recent;
  if (const URL* kept = recent.Find(raw)) return *kept;
  Result<URL> parsed = ParseUncached(raw);
  if (parsed.ok()) recent.Keep(raw, *parsed);
  return parsed;
}

std::string URL::Authority() const {
  std::string out;
  if (host.find(':') != std::string::npos) {
    out.push_back('[');
    for (char c : host) {
      if (c == '%') {
        out.append("%25");
      } else {
        out.push_back(c);
      }
    }
    out.push_back(']');
  } else {
    out = host;
  }
  if (!port.empty()) out.append(":").append(port);
  return out;
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty()) {
    bool valid = true;
    for (size_t i = 0; i < raw_path.size() && valid; i++) {
      unsigned char c = raw_path[i];
      if (c == '%') {
        valid = i + 2 < raw_path.size() && HexValue(raw_path[i + 1]) >= 0 && HexValue(raw_path[i + 2]) >= 0;
      } else {
        valid = IsPathChar(c);
      }
    }
    if (valid) {
      auto decoded = Unescape(raw_path, false);
      if (decoded && *decoded == path) return raw_path;
    }
  }
  return Escape(path, IsPathChar);
}

std::string URL::String(bool redact) const {
  std::string out = scheme;
  out.append("://");
  if (!user.empty() || password) {
    out.append(Escape(user, [](unsigned char c) { return IsUnreserved(c) || IsSubDelim(c); }));
    if (password) {
      out.push_back(':');
      if (redact) {
        out.append(kMask);
      } else {
        out.append(
            Escape(*password, [](unsigned char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; }));
      }
    }
    out.push_back('@');
  }
  out.append(Authority());
  std::string p = EscapedPath();
  if (!p.empty() && p[0] != '/') out.push_back('/');
  out.append(p);
  if (has_query || !raw_query.empty()) out.append("?").append(raw_query);
  if (!fragment.empty()) out.append("#").append(fragment);
  return out;
}

std::string PathEscape(std::string_view segment) {
  return Escape(segment, [](unsigned char c) {
    return IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
  });
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

Values ParseQuery(std::string_view raw_query) {
  Values values;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A ";" used to separate pairs in some servers; reading it either way invites smuggling.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    values[std::move(*key)].push_back(std::move(*value));
  }
  return values;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = QueryEscape(key);
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      out.append(k).append("=").append(QueryEscape(v));
    }
  }
  return out;
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace platform::url
