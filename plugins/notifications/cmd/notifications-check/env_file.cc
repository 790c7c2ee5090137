// The environment file as systemd reads it. The rules, from systemd.exec(5) under
// EnvironmentFile= (and systemd's own parser where the page is silent):
//   - assignments are KEY=VALUE, one to a line; blank lines and lines whose first non-blank
//     character is "#" or ";" are comments; a line without "=" is ignored (systemd says nothing;
//     we warn, naming the line, since it is almost always a typo);
//   - white space around the key and before the value is dropped;
//   - an unquoted value loses its trailing white space; a backslash keeps the next character as
//     it is ("\\" is one backslash, "\#" a hash), and a backslash at the end of a line continues
//     the value on the next one, the line break dropped;
//   - a single-quoted value is taken verbatim up to the next single quote, across lines, with no
//     escapes at all;
//   - a double-quoted value may span lines too; in it a backslash before one of " \ ` $ keeps
//     that character, a backslash before a line break continues the line, and a backslash before
//     anything else stays a backslash;
//   - what follows a closing quote is part of the same value ('a'"b"c is "abc"), white space
//     between them dropped; nothing is expanded ($HOME stays "$HOME");
//   - a carriage return ends a line as a line feed does, so CRLF files read the same;
//   - a comment ends at its line's end, also after a backslash (systemd 254 and later; 253 and
//     earlier joined such a comment with the next line);
//   - a UTF-8 byte order mark at the start is skipped;
//   - a name that is no valid variable name (letters, digits and "_", not starting with a digit)
//     is ignored; we warn about it too.
#include "notifications-check/env_file.h"

#include <cstdlib>
#include <map>

#include "sidecar/sidecar.h"

namespace check {
namespace {

bool IsNewline(char c) { return c == '\n' || c == '\r'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view kKept[] = {"PATH",     "TZ",         "HOME",        "http_proxy", "https_proxy",
                                      "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"};

bool ValidName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

EnvFile ParseEnvFile(std::string_view text) {
  enum class State {
    kPreKey,
    kKey,
    kPreValue,
    kValue,
    kValueEscape,
    kSingle,
    kDouble,
    kDoubleEscape,
    kComment,
  };
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  EnvFile out;
  State state = State::kPreKey;
  std::string key, value;
  size_t key_trailing = std::string::npos;    // where the key's trailing white space begins
  size_t value_trailing = std::string::npos;  // where an unquoted value's trailing white space begins
  int line = 1;
  int key_line = 1;

  auto push = [&] {
    if (key_trailing != std::string::npos) key.resize(key_trailing);
    if (ValidName(key)) {
      out.vars.emplace_back(std::move(key), std::move(value));
    } else {
      out.warnings.push_back("line " + std::to_string(key_line) + ": not a variable name, line ignored");
    }
    key.clear();
    value.clear();
  };

  for (char c : text) {
    switch (state) {
      case State::kPreKey:
        if (c == '#' || c == ';') {
          state = State::kComment;
        } else if (!IsBlank(c)) {
          state = State::kKey;
          key_line = line;
          key.assign(1, c);
          key_trailing = std::string::npos;
        }
        break;
      case State::kKey:
        if (IsNewline(c)) {
          out.warnings.push_back("line " + std::to_string(key_line) + ": no \"=\", line ignored");
          key.clear();
          state = State::kPreKey;
        } else if (c == '=') {
          state = State::kPreValue;
          value.clear();
          value_trailing = std::string::npos;
        } else {
          if (!IsBlank(c)) {
            key_trailing = std::string::npos;
          } else if (key_trailing == std::string::npos) {
            key_trailing = key.size();
          }
          key += c;
        }
        break;
      case State::kPreValue:
        if (IsNewline(c)) {
          push();
          state = State::kPreKey;
        } else if (c == '\'') {
          state = State::kSingle;
        } else if (c == '"') {
          state = State::kDouble;
        } else if (c == '\\') {
          state = State::kValueEscape;
        } else if (!IsBlank(c)) {
          state = State::kValue;
          value += c;
        }
        break;
      case State::kValue:
        if (IsNewline(c)) {
          if (value_trailing != std::string::npos) value.resize(value_trailing);
          push();
          state = State::kPreKey;
        } else if (c == '\\') {
          state = State::kValueEscape;
          value_trailing = std::string::npos;
        } else {
          if (!IsBlank(c)) {
            value_trailing = std::string::npos;
          } else if (value_trailing == std::string::npos) {
            value_trailing = value.size();
          }
          value += c;
        }
        break;
      case State::kValueEscape:
        state = State::kValue;
        if (!IsNewline(c)) value += c;  // an escaped line break is dropped whole
        break;
      case State::kSingle:
        if (c == '\'') {
          state = State::kPreValue;
        } else {
          value += c;
        }
        break;
      case State::kDouble:
        if (c == '"') {
          state = State::kPreValue;
        } else if (c == '\\') {
          state = State::kDoubleEscape;
        } else {
          value += c;
        }
        break;
      case State::kDoubleEscape:
        state = State::kDouble;
        if (c == '"' || c == '\\' || c == '`' || c == '$') {
          value += c;
        } else if (c != '\n') {
          value += '\\';
          value += c;
        }
        break;
      case State::kComment:
        if (IsNewline(c)) state = State::kPreKey;
        break;
    }
    if (c == '\n') ++line;
  }

  switch (state) {
    case State::kValue:
      if (value_trailing != std::string::npos) value.resize(value_trailing);
      push();
      break;
    case State::kPreValue:
    case State::kValueEscape:
    case State::kSingle:
    case State::kDouble:
    case State::kDoubleEscape:
      push();
      break;
    case State::kKey:
      out.warnings.push_back("line " + std::to_string(key_line) + ": no \"=\", line ignored");
      break;
    case State::kPreKey:
    case State::kComment:
      break;
  }
  return out;
}

platform::Result<EnvFile> ReadEnvFile(const std::string& path) {
  platform::Result<std::string> text = sidecar::DefaultFileSystem().ReadFile(path);
  if (!text.ok()) return text.error();
  return ParseEnvFile(*text);
}

void AddUnitDefaults(EnvFile& file, std::string_view path) {
  constexpr std::string_view kStateDir = "OSTRA_PLUGIN_STATE_DIR";
  for (const auto& [name, value] : file.vars) {
    if (name == kStateDir) return;
  }
  std::string_view instance = path.substr(path.rfind('/') + 1);
  if (instance.ends_with(".env")) instance.remove_suffix(4);
  if (instance.empty()) return;
  file.vars.emplace_back(kStateDir, "/var/lib/notifications/" + std::string(instance));
}

bool KeptFromProcess(std::string_view name) {
  for (std::string_view k : kKept) {
    if (k == name) return true;
  }
  return false;
}

void ReplaceEnvironment(const EnvFile& file) {
  std::map<std::string, std::string> next;
  for (std::string_view name : kKept) {
    if (const char* v = std::getenv(std::string(name).c_str())) next[std::string(name)] = v;
  }
  for (const auto& [name, value] : file.vars) next[name] = value;
  ::clearenv();
  for (const auto& [name, value] : next) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace check
