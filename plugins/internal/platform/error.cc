// Error chains: wrapping, chain questions and redaction.
#include "platform/error.h"

#include <cstring>

#include "platform/text.h"

namespace platform {

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  auto kept = std::make_shared<const Error>(std::move(cause));
  return Error(std::move(text), Kind::kPlain, 0, std::move(kept));
}

bool Error::Is(Kind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

int Error::RetryAfterSeconds() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == Kind::kRateLimited) return e->code_;
  }
  return 0;
}

bool Error::HasCode(int code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == Kind::kSystem && e->code_ == code) return true;
  }
  return false;
}

Error Error::Redacted(std::string_view secret, std::string_view mark) const {
  std::shared_ptr<const Error> cause;
  if (cause_) cause = std::make_shared<const Error>(cause_->Redacted(secret, mark));
  return Error(text::ReplaceAll(text_, secret, mark), kind_, code_, std::move(cause));
}

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return s;
}

Error SystemError(std::string_view op, std::string_view path, int code) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(code));
  return Error::System(std::move(text), code);
}

}  // namespace platform
