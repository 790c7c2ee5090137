// JSON state files that survive crashes: the new text goes to a fresh temporary file in the
// target's directory, is flushed to stable storage, and only then renamed over the target, so
// a reader (or the next start after a power loss) finds the whole old or the whole new text.
#include <cerrno>
#include <random>
#include <string>

#include "platform/text.h"
#include "sidecar/sidecar.h"

namespace sidecar {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0600;
// Enough for any directory that is not being flooded on purpose; after that, give up.
constexpr int kMaxTempNames = 10000;

bool IsLabelChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

uint32_t RandomSuffix() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint32_t>(rng());
}

Error Prefixed(const char* before, const std::string& label, const char* after, Error cause) {
  return Error::Wrap(std::string(before) + label + after, std::move(cause));
}

// Creates ".<label>-<random>" in `dir` exclusively, drawing a new number while names are taken.
Result<int> CreateTemp(FileSystem& fs, const std::string& dir, const std::string& label, std::string& name) {
  std::optional<Error> last;
  for (int i = 0; i < kMaxTempNames; ++i) {
    name = platform::text::PathJoin(dir, "." + label + "-" + std::to_string(RandomSuffix()));
    Result<int> fd = fs.CreateExclusive(name, kFileMode);
    if (fd.ok()) return fd;
    if (!fd.error().HasCode(EEXIST)) return fd.error();
    last = fd.error();
  }
  return *last;
}

}  // namespace

std::string stateLabel(std::string_view label) {
  std::string_view trimmed = platform::text::TrimSpace(label);
  if (trimmed.empty()) return "state";
  // Every byte of a character at or above U+0080, and every invalid byte, is 0x80 or more, so a
  // byte-wise check rejects exactly what a character-wise one would.
  for (char c : trimmed) {
    if (!IsLabelChar(static_cast<unsigned char>(c))) return "state";
  }
  return std::string(trimmed);
}

Status SaveJSONTextAtomic(std::string_view path_view, std::string_view label_view,
                          const Result<std::string>& encoded, FileSystem& fs) {
  const std::string label = stateLabel(label_view);
  const std::string path(path_view);
  const std::string dir = platform::text::PathDir(path);

  if (Status st = fs.MkdirAll(dir, kDirMode); !st.ok())
    return Prefixed("create ", label, " directory", st.error());

  std::string temp;
  Result<int> created = CreateTemp(fs, dir, label, temp);
  if (!created.ok()) return Prefixed("create ", label, " file", created.error());
  const int fd = *created;

  // From here on every way out removes the temporary name; after the rename it names nothing.
  struct RemoveTemp {
    FileSystem& fs;
    const std::string& name;
    ~RemoveTemp() { (void)fs.Remove(name); }
  } remove_temp{fs, temp};

  if (!encoded.ok()) {
    (void)fs.Close(fd, temp);
    return Prefixed("encode ", label, "", encoded.error());
  }
  std::string text = *encoded;
  text.push_back('\n');
  // A failed write is reported as "encode <label>" on purpose, not as "write <label>": encoding
  // the value and writing its text are one step of a save, and that step has this one text,
  // which log readers and tests already know. The cause that follows tells the two apart.
  if (Status st = fs.Write(fd, text, temp); !st.ok()) {
    (void)fs.Close(fd, temp);
    return Prefixed("encode ", label, "", st.error());
  }
  if (Status st = fs.Sync(fd, temp); !st.ok()) {
    (void)fs.Close(fd, temp);
    return Prefixed("sync ", label, "", st.error());
  }
  if (Status st = fs.Close(fd, temp); !st.ok()) return Prefixed("close ", label, "", st.error());
  if (Status st = fs.Rename(temp, path); !st.ok()) return Prefixed("replace ", label, "", st.error());

  // The rename is only durable once the directory is flushed. Some systems cannot open a
  // directory for that; the file itself is already complete there, so that is no failure.
  Result<int> dir_fd = fs.OpenDir(dir);
  if (!dir_fd.ok()) return Status::Ok();
  if (Status st = fs.SyncDir(*dir_fd, dir); !st.ok()) {
    (void)fs.CloseDir(*dir_fd, dir);
    return Prefixed("sync ", label, " directory", st.error());
  }
  if (Status st = fs.CloseDir(*dir_fd, dir); !st.ok())
    return Prefixed("close ", label, " directory", st.error());
  return Status::Ok();
}

Result<bool> LoadJSONInto(std::string_view path, std::string_view label_view,
                          const platform::json::Target& dest, FileSystem& fs) {
  const std::string label = stateLabel(label_view);
  Result<std::string> text = fs.ReadFile(std::string(path));
  if (!text.ok()) {
    // No file (or no directory) simply means nothing has been stored yet.
    if (text.error().IsNotExist()) return false;
    return Prefixed("read ", label, "", text.error());
  }
  if (Status st = platform::json::DecodeDocument(*text, dest); !st.ok())
    return Prefixed("decode ", label, "", st.error());
  return true;
}

}  // namespace sidecar
