// Fuzzes the reading of the cursor file: whatever bytes a crash, a full disk or a person with an
// editor leaves in cursor.json must give either a cursor or the "decode cursor: " error, never
// a crash. The file comes in through the state-file code's file-system seam, so the real load
// path runs; a cursor that loads must also be written back and read again unchanged.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "notifier/notifier.h"
#include "platform/json.h"
#include "sidecar/sidecar.h"

namespace {

// A file system whose every file holds the fuzzer's bytes.
class OneFile : public sidecar::PosixFileSystem {
 public:
  explicit OneFile(std::string text) : text_(std::move(text)) {}
  platform::Result<std::string> ReadFile(const std::string&) override { return text_; }

 private:
  std::string text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  OneFile fs(text);
  notifier::Cursor loaded;
  loaded.FromMS = 42;  // a field the file does not name must keep what the caller put there
  platform::Result<bool> found = sidecar::LoadJSON("state/cursor.json", "cursor", loaded, fs);

  notifier::Cursor direct;
  direct.FromMS = 42;
  const bool direct_ok = platform::json::Unmarshal(text, direct).ok();
  FUZZ_CHECK(found.ok() == direct_ok, "the state-file load and the plain decode disagree");

  if (!found.ok()) {
    FUZZ_CHECK(found.error().text().rfind("decode cursor: ", 0) == 0, found.error().text());
    return 0;
  }
  FUZZ_CHECK(*found, "an existing file was reported missing");
  FUZZ_CHECK(loaded == direct, "the state-file load and the plain decode give different cursors");

  // What loads must save: the writer's text reads back to the same cursor, and leaves out the
  // keys that are empty.
  platform::Result<std::string> written = platform::json::Marshal(loaded);
  FUZZ_CHECK(written.ok(), "a loaded cursor cannot be written");
  notifier::Cursor back;
  FUZZ_CHECK(platform::json::Unmarshal(*written, back).ok(), *written);
  FUZZ_CHECK(back == loaded, *written);
  if (loaded.AfterID.empty()) FUZZ_CHECK(written->find("\"after_id\":") == std::string::npos, *written);
  if (loaded.Binding.Source.empty()) FUZZ_CHECK(written->find("\"source\":") == std::string::npos, *written);
  return 0;
}
