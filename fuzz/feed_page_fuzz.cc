// Fuzzes the decoder of one feed page (a JSON array of detections read from the HTTP body with
// a byte limit), the one input the host system controls completely. Besides crashes and
// sanitizer reports it checks that the limit is never read past, that the cut at the limit
// behaves exactly like a body that ends there, that how the body arrives in pieces changes
// nothing, and that every decoded detection survives our own writer and reader unchanged.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "notifier/notifier.h"
#include "platform/json.h"

namespace {

using notifier::Detection;

// The page limit of a feed answer.
constexpr size_t kPageLimit = notifier::kMaxPageBytes;

// Hands out `text` in pieces of at most `chunk` bytes and counts what was taken.
class ChunkedSource : public platform::ByteSource {
 public:
  ChunkedSource(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
  platform::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, text_.size() - taken_});
    std::copy_n(text_.data() + taken_, k, buf);
    taken_ += k;
    return k;
  }
  size_t taken() const { return taken_; }

 private:
  std::string_view text_;
  size_t chunk_;
  size_t taken_ = 0;
};

struct Outcome {
  bool ok;
  std::vector<Detection> page;
  size_t taken;
};

Outcome Decode(std::string_view body, size_t chunk, size_t limit) {
  ChunkedSource source(body, chunk);
  std::vector<Detection> page;
  platform::Status st = platform::json::DecodeFirst(source, limit, platform::json::TargetOf(page));
  if (!st.ok()) FUZZ_CHECK(!st.error().text().empty(), "an error without text");
  return {st.ok(), std::move(page), source.taken()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks how the body arrives (piece size) and where the limit cuts it.
  const uint8_t mode = data[0];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t chunk = 1 + (mode & 0x3f) * 97;
  size_t limit = kPageLimit;
  if (mode == 0xff) {
    // Rarely (this costs a 4 MiB parse): a body longer than the real limit, made by repeating
    // the input, so that the production limit itself is what cuts.
    if (body.empty()) return 0;
    std::string big;
    while (big.size() <= kPageLimit + 1024) big += body;
    body.swap(big);
  } else if (mode & 0x40) {
    limit = body.size() / 2;
  }

  Outcome got = Decode(body, chunk, limit);
  FUZZ_CHECK(got.taken <= limit, "read past the byte limit");

  // The limit must act exactly as the end of the body would.
  const std::string_view cut = std::string_view(body).substr(0, std::min(limit, body.size()));
  Outcome whole = Decode(cut, cut.size() + 1, cut.size() + 1);
  FUZZ_CHECK(got.ok == whole.ok, "the limit is not the same as the body ending there");
  if (got.ok) FUZZ_CHECK(got.page == whole.page, "the limit changed the decoded page");

  // A document that decodes whole must decode as the first value of a stream, to the same page.
  std::vector<Detection> document;
  if (platform::json::Unmarshal(cut, document).ok()) {
    FUZZ_CHECK(whole.ok, "a whole document failed as the first value of a stream");
    FUZZ_CHECK(whole.page == document, "first value and whole document differ");
  }

  if (!got.ok) return 0;
  for (const Detection& d : got.page) {
    // The reader repairs every text to valid UTF-8 and only yields finite numbers, so what our
    // own writer makes of a decoded detection must read back to the very same record.
    FUZZ_CHECK(fuzz::IsValidUTF8(d.ID) && fuzz::IsValidUTF8(d.Label) && fuzz::IsValidUTF8(d.Source),
               "decoded text is not valid UTF-8");
    platform::Result<std::string> text = platform::json::Marshal(d);
    FUZZ_CHECK(text.ok(), "a decoded detection cannot be written");
    Detection back;
    platform::Status st = platform::json::Unmarshal(*text, back);
    FUZZ_CHECK(st.ok(), *text);
    FUZZ_CHECK(back == d, *text);
  }
  return 0;
}
