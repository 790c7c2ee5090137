// State files must hold the whole old or the whole new text whatever goes wrong, must never
// leave temporary files behind on a handled failure, and must tell "nothing stored yet" apart
// from a broken file. Real files in a temporary directory; a fault-injecting file system only
// for the failures a healthy disk will not produce on demand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "sidecar/sidecar.h"
#include "testing/temp_dir.h"

namespace sidecar {
namespace {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::SystemError;
using testing_support::TempDir;

void WriteAll(const std::string& path, std::string_view text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

mode_t Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Fixes the file-creation mask so the permission bits on disk are predictable.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

struct Unencodable {
  double value;
};
void WriteJSON(platform::json::Writer& w, const Unencodable& v) {
  w.BeginObject();
  w.Key("value");
  w.Double(v.value);
  w.EndObject();
}

TEST(StateLabelTest, KeepsSafeWordsAndReplacesTheRest) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"cursor", "cursor"},
      {"  cursor\t\n", "cursor"},
      {"My_State-2", "My_State-2"},
      {"\u3000cursor\u00a0", "cursor"},
      {"", "state"},
      {"   ", "state"},
      {"cursor.json", "state"},
      {"my state", "state"},
      {"a/b", "state"},
      {"..", "state"},
      {"caf\u00e9", "state"},
      {"cur\xffsor", "state"},
  };
  for (const auto& [label, want] : cases) {
    EXPECT_EQ(stateLabel(label), want) << "label " << label;
  }
}

TEST(SaveJSONAtomicTest, CreatesDirectoriesAndFileWithTheirModes) {
  UmaskGuard mask(022);
  TempDir tmp;
  const std::string path = tmp.Join("a/b/cursor.json");
  FeedBinding b = NewDetectionFeedBinding("<cam&1>", "");

  ASSERT_TRUE(SaveJSONAtomic(path, "cursor", b).ok());

  EXPECT_EQ(Mode(tmp.Join("a")), 0755u);
  EXPECT_EQ(Mode(tmp.Join("a/b")), 0755u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(testing_support::ReadFile(path),
            "{\"version\":1,\"resource\":\"detections\",\"camera_id\":\"\\u003ccam\\u00261\\u003e\","
            "\"mode\":\"ingest\"}\n");
  EXPECT_EQ(List(tmp.Join("a/b")), std::vector<std::string>{"cursor.json"});
}

TEST(SaveJSONAtomicTest, ReplacesWorldReadableFileWithPrivateOne) {
  UmaskGuard mask(022);
  TempDir tmp;
  const std::string path = tmp.Join("cursor.json");
  WriteAll(path, "old\n", 0644);

  ASSERT_TRUE(SaveJSONAtomic(path, "cursor", NewDetectionFeedBinding("cam-2", "lpr")).ok());

  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(testing_support::ReadFile(path),
            *platform::json::Marshal(NewDetectionFeedBinding("cam-2", "lpr")) + "\n");
  EXPECT_EQ(List(tmp.path()), std::vector<std::string>{"cursor.json"});
}

TEST(SaveJSONAtomicTest, RelativePathSavesIntoWorkingDirectory) {
  TempDir tmp;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  Status err = SaveJSONAtomic("cursor.json", "cursor", NewDetectionFeedBinding("cam", ""));
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(List(tmp.path()), std::vector<std::string>{"cursor.json"});
}

TEST(SaveJSONAtomicTest, TargetThatIsADirectoryIsLeftAlone) {
  TempDir tmp;
  const std::string path = tmp.Join("cursor.json");
  std::filesystem::create_directory(path);
  WriteAll(path + "/inside", "keep");

  Status err = SaveJSONAtomic(path, " cursor ", NewDetectionFeedBinding("cam", ""));

  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text().rfind("replace cursor: ", 0), 0u) << err.error().text();
  EXPECT_EQ(List(path), std::vector<std::string>{"inside"});
  EXPECT_EQ(testing_support::ReadFile(path + "/inside"), "keep");
  EXPECT_EQ(List(tmp.path()), std::vector<std::string>{"cursor.json"});
}

TEST(SaveJSONAtomicTest, UnencodableValueLeavesTargetAsItWas) {
  TempDir tmp;
  const std::string path = tmp.Join("cursor.json");
  WriteAll(path, "old\n");

  Status err = SaveJSONAtomic(path, "cursor", Unencodable{std::nan("")});

  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text().rfind("encode cursor: ", 0), 0u) << err.error().text();
  ASSERT_NE(err.error().cause(), nullptr);
  EXPECT_EQ(testing_support::ReadFile(path), "old\n");
  EXPECT_EQ(List(tmp.path()), std::vector<std::string>{"cursor.json"});
}

TEST(SaveJSONAtomicTest, DirectoryThatCannotBeCreated) {
  TempDir tmp;
  WriteAll(tmp.Join("file"), "x");

  Status err = SaveJSONAtomic(tmp.Join("file/sub/cursor.json"), "cursor", NewDetectionFeedBinding("cam", ""));

  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text().rfind("create cursor directory: ", 0), 0u) << err.error().text();
  EXPECT_TRUE(err.error().HasCode(ENOTDIR)) << err.error().text();
  EXPECT_EQ(testing_support::ReadFile(tmp.Join("file")), "x");
}

// Passes everything to the real file system, records what it created and which descriptors are
// still open, and fails the one call named by `fault`.
class FaultyFileSystem : public PosixFileSystem {
 public:
  enum class Fault { kNone, kWrite, kSync, kClose, kRename, kOpenDir, kSyncDir, kCloseDir };
  explicit FaultyFileSystem(Fault fault) : fault_(fault) {}

  Result<int> CreateExclusive(const std::string& path, mode_t mode) override {
    created.push_back(path);
    Result<int> fd = PosixFileSystem::CreateExclusive(path, mode);
    if (fd.ok()) open.insert(*fd);
    return fd;
  }
  Status Write(int fd, std::string_view data, const std::string& path) override {
    if (fault_ == Fault::kWrite) return Inject("write", path, ENOSPC);
    return PosixFileSystem::Write(fd, data, path);
  }
  Status Sync(int fd, const std::string& path) override {
    if (fault_ == Fault::kSync) return Inject("sync", path, EIO);
    return PosixFileSystem::Sync(fd, path);
  }
  Status Close(int fd, const std::string& path) override {
    open.erase(fd);
    Status real = PosixFileSystem::Close(fd, path);
    if (fault_ == Fault::kClose) return Inject("close", path, EIO);
    return real;
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (fault_ == Fault::kRename) return Inject("rename", from + " " + to, EXDEV);
    return PosixFileSystem::Rename(from, to);
  }
  Result<int> OpenDir(const std::string& dir) override {
    if (fault_ == Fault::kOpenDir) return Inject("open", dir, EACCES);
    Result<int> fd = PosixFileSystem::OpenDir(dir);
    if (fd.ok()) open.insert(*fd);
    return fd;
  }
  Status SyncDir(int fd, const std::string& dir) override {
    if (fault_ == Fault::kSyncDir) return Inject("sync", dir, EIO);
    return PosixFileSystem::SyncDir(fd, dir);
  }
  Status CloseDir(int fd, const std::string& dir) override {
    open.erase(fd);
    Status real = PosixFileSystem::CloseDir(fd, dir);
    if (fault_ == Fault::kCloseDir) return Inject("close", dir, EIO);
    return real;
  }

  std::vector<std::string> created;
  std::set<int> open;
  std::optional<Error> injected;

 private:
  Error Inject(std::string_view op, const std::string& path, int code) {
    injected = SystemError(op, path, code);
    return *injected;
  }
  Fault fault_;
};
using Fault = FaultyFileSystem::Fault;

TEST(SaveJSONAtomicTest, InjectedFailuresReportTheirStepAndCleanUp) {
  const FeedBinding value = NewDetectionFeedBinding("cam-new", "");
  const std::string new_text = *platform::json::Marshal(value) + "\n";
  struct Case {
    Fault fault;
    std::string_view prefix;  // empty: the save succeeds
    bool replaced;
  };
  const Case cases[] = {
      {Fault::kNone, "", true},
      {Fault::kWrite, "encode cursor: ", false},
      {Fault::kSync, "sync cursor: ", false},
      {Fault::kClose, "close cursor: ", false},
      {Fault::kRename, "replace cursor: ", false},
      // A directory that cannot be opened only loses the flush of the rename.
      {Fault::kOpenDir, "", true},
      {Fault::kSyncDir, "sync cursor directory: ", true},
      {Fault::kCloseDir, "close cursor directory: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fault " << static_cast<int>(c.fault));
    TempDir tmp;
    const std::string path = tmp.Join("cursor.json");
    WriteAll(path, "old\n");
    FaultyFileSystem fs(c.fault);

    Status err = SaveJSONAtomic(path, "cursor", value, fs);

    if (c.prefix.empty()) {
      EXPECT_TRUE(err.ok()) << err.error().text();
    } else {
      ASSERT_FALSE(err.ok());
      ASSERT_TRUE(fs.injected.has_value());
      EXPECT_EQ(err.error().text(), std::string(c.prefix) + fs.injected->text());
      ASSERT_NE(err.error().cause(), nullptr);
      EXPECT_EQ(err.error().cause()->code(), fs.injected->code());
    }
    EXPECT_EQ(testing_support::ReadFile(path), c.replaced ? new_text : "old\n");
    EXPECT_TRUE(fs.open.empty()) << "descriptors left open: " << fs.open.size();
    ASSERT_EQ(fs.created.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(fs.created[0])) << fs.created[0];
    EXPECT_EQ(List(tmp.path()), std::vector<std::string>{"cursor.json"});
  }
}

TEST(SaveJSONAtomicTest, TemporaryNameIsDotLabelHyphenNumberBesideTarget) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"cursor", "cursor"}, {"  cursor ", "cursor"}, {"a/b", "state"}, {"", "state"}};
  for (const auto& [label, word] : cases) {
    TempDir tmp;
    FaultyFileSystem fs(Fault::kNone);
    ASSERT_TRUE(SaveJSONAtomic(tmp.Join("x/state.json"), label, NewDetectionFeedBinding("c", ""), fs).ok());
    ASSERT_EQ(fs.created.size(), 1u);
    const std::filesystem::path temp(fs.created[0]);
    EXPECT_EQ(temp.parent_path(), tmp.Join("x"));
    EXPECT_TRUE(std::regex_match(temp.filename().string(),
                                 std::regex("\\." + std::string(word) + "-(0|[1-9][0-9]{0,9})")))
        << temp.filename();
    EXPECT_LE(std::stoull(temp.filename().string().substr(word.size() + 2)), 0xFFFFFFFFull);
  }
}

// Every name is taken: the save draws 10000 names and then gives up.
class AllNamesTaken : public PosixFileSystem {
 public:
  Result<int> CreateExclusive(const std::string& path, mode_t) override {
    ++tries;
    return SystemError("open", path, EEXIST);
  }
  int tries = 0;
};

TEST(SaveJSONAtomicTest, GivesUpAfterTenThousandTakenNames) {
  TempDir tmp;
  AllNamesTaken fs;
  Status err = SaveJSONAtomic(tmp.Join("cursor.json"), "cursor", NewDetectionFeedBinding("c", ""), fs);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text().rfind("create cursor file: ", 0), 0u) << err.error().text();
  EXPECT_TRUE(err.error().HasCode(EEXIST));
  EXPECT_EQ(fs.tries, 10000);
  EXPECT_TRUE(List(tmp.path()).empty());
}

TEST(LoadJSONTest, MissingFileOrDirectoryIsNotAnError) {
  TempDir tmp;
  for (const std::string& path : {tmp.Join("cursor.json"), tmp.Join("no/such/dir/cursor.json")}) {
    FeedBinding dest{.Version = 7};
    Result<bool> found = LoadJSON(path, "cursor", dest);
    ASSERT_TRUE(found.ok()) << found.error().text();
    EXPECT_FALSE(*found);
    EXPECT_EQ(dest, FeedBinding{.Version = 7});
  }
}

TEST(LoadJSONTest, ReadFailuresOtherThanMissing) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.Join("dir.json"));
  WriteAll(tmp.Join("file"), "{}");
  for (const std::string& path : {tmp.Join("dir.json"), tmp.Join("file/cursor.json")}) {
    FeedBinding dest;
    Result<bool> found = LoadJSON(path, "cursor", dest);
    ASSERT_FALSE(found.ok()) << path;
    EXPECT_EQ(found.error().text().rfind("read cursor: ", 0), 0u) << found.error().text();
    EXPECT_FALSE(found.error().IsNotExist());
  }
}

TEST(LoadJSONTest, DecodesByTheReadingRules) {
  const FeedBinding prepared{.Version = 7, .Resource = "keep", .CameraID = "keep"};
  struct Case {
    const char* name;
    std::string_view text;
    bool ok;
    FeedBinding want;  // when ok
  };
  const Case cases[] = {
      {"null keeps the destination", "null\n", true, prepared},
      {"keys in other case, unknown keys, white space",
       "\n {\"VERSION\" : 1,\n \"Camera_Id\":\"c\", \"x\":{\"y\":[1]}}\n\n", true,
       FeedBinding{.Version = 1, .Resource = "keep", .CameraID = "c"}},
      {"last repeated key wins", R"({"mode":"a","mode":"b"})", true,
       FeedBinding{.Version = 7, .Resource = "keep", .CameraID = "keep", .Mode = "b"}},
      {"empty file", "", false, {}},
      {"truncated", R"({"version":1,)", false, {}},
      {"second value", "{\"version\":1}\n{\"version\":2}\n", false, {}},
      {"fraction for an integer", R"({"version":1.0})", false, {}},
      {"text for a number", R"({"version":"1"})", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    WriteAll(tmp.Join("cursor.json"), c.text);
    FeedBinding dest = prepared;
    Result<bool> found = LoadJSON(tmp.Join("cursor.json"), "cursor", dest);
    if (c.ok) {
      ASSERT_TRUE(found.ok()) << found.error().text();
      EXPECT_TRUE(*found);
      EXPECT_EQ(dest, c.want);
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().text().rfind("decode cursor: ", 0), 0u) << found.error().text();
      EXPECT_NE(found.error().cause(), nullptr);
    }
  }
}

TEST(StateFileTest, SaveThenLoadRoundTrips) {
  TempDir tmp;
  const std::string path = tmp.Join("state/cursor.json");
  for (const FeedBinding& saved :
       {NewDetectionFeedBinding("cam \"1\" <&>", "s\u2028rc"), NewDetectionFeedBinding("cam-2", "")}) {
    ASSERT_TRUE(SaveJSONAtomic(path, "cursor", saved).ok());
    FeedBinding loaded;
    Result<bool> found = LoadJSON(path, "cursor", loaded);
    ASSERT_TRUE(found.ok()) << found.error().text();
    EXPECT_TRUE(*found);
    EXPECT_EQ(loaded, saved);
    EXPECT_TRUE(loaded.Matches(saved));
  }
}

}  // namespace
}  // namespace sidecar
