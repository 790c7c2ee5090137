// Crash consistency of the cursor file: a child process saves a new cursor and is killed with
// SIGKILL at a random moment of the save, hundreds of times. After every kill the file must load
// as exactly the old or the new cursor (never a mixture, a truncated text or nothing), keep mode
// 0600, and whatever temporary files the dead children left behind must neither be read nor
// get in the way of the next save. The per-step error paths of the save are covered beside the
// state-file code, through its file-system seam; a kill is the one fault that seam cannot make.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "notifier/notifier.h"
#include "platform/json.h"
#include "testing/temp_dir.h"

namespace reliability {
namespace {

using notifier::Cursor;

constexpr char kCamera[] = "cam-1";
constexpr char kSource[] = "front";
constexpr int kRounds = 300;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(".cursor-", 0) == 0) names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// Cursor number `n`; every other one carries a long identifier, so that its write takes long
// enough to be cut in the middle if the save were not atomic.
Cursor Numbered(int n) {
  Cursor c = notifier::NewCursor(kCamera, kSource, 1'700'000'000'000 + n);
  c.AfterID = "d-" + std::to_string(n);
  if (n % 2 == 1) c.AfterID += std::string(256 * 1024, static_cast<char>('a' + n % 26));
  return c;
}

// Forks a child that signals readiness over a pipe, saves `next` and then waits to be killed.
// The parent kills it `delay` after the signal.
void SaveAndKill(const std::string& path, const Cursor& next, std::chrono::nanoseconds delay) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    char b = 1;
    if (::write(ready[1], &b, 1) != 1) ::_exit(3);
    if (!notifier::SaveCursor(path, next).ok()) ::_exit(4);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Killed, or (had the save failed) an exit we want to hear about.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
}

TEST(CursorCrashTest, KilledSaveLeavesExactlyOldOrNewCursor) {
  testing_support::TempDir tmp;
  const std::string dir = tmp.Join("state");
  const std::string path = dir + "/cursor.json";

  // How long a save takes here decides the window the kills are spread over.
  ASSERT_TRUE(notifier::SaveCursor(path, Numbered(0)).ok());
  std::vector<std::chrono::nanoseconds> took;
  for (int i = 0; i < 9; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(notifier::SaveCursor(path, Numbered(i % 2)).ok());
    took.push_back(std::chrono::steady_clock::now() - t0);
  }
  std::sort(took.begin(), took.end());
  const auto window = took[took.size() / 2] * 3 / 2 + std::chrono::microseconds(200);

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int64_t> pick(0, window.count());
  int stayed_old = 0, became_new = 0;
  ASSERT_TRUE(notifier::SaveCursor(path, Numbered(0)).ok());
  int current = 0;  // the number of the cursor the file holds
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Cursor old_cursor = Numbered(current);
    const Cursor new_cursor = Numbered(current + 1);
    SaveAndKill(path, new_cursor, std::chrono::nanoseconds(pick(rng)));
    if (HasFatalFailure()) return;

    platform::Result<Cursor> loaded = notifier::LoadCursor(path, kCamera, kSource, 0);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    const std::string text = testing_support::ReadFile(path);
    if (*loaded == new_cursor) {
      EXPECT_EQ(text, *platform::json::Marshal(new_cursor) + "\n");
      ++became_new;
      ++current;
    } else {
      ASSERT_EQ(*loaded, old_cursor) << "neither the old nor the new cursor: " << text.substr(0, 200);
      EXPECT_EQ(text, *platform::json::Marshal(old_cursor) + "\n");
      ++stayed_old;
    }
    EXPECT_EQ(ModeOf(path), 0600u);
  }

  // Leftovers from killed children: private, never read, and no obstacle to the next save.
  const std::vector<std::string> leftovers = TempFiles(dir);
  for (const std::string& name : leftovers) EXPECT_EQ(ModeOf(dir + "/" + name), 0600u) << name;
  const Cursor last = Numbered(current + 1);
  ASSERT_TRUE(notifier::SaveCursor(path, last).ok());
  platform::Result<Cursor> loaded = notifier::LoadCursor(path, kCamera, kSource, 0);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(*loaded, last);
  EXPECT_EQ(TempFiles(dir).size(), leftovers.size()) << "a save removed or added a temporary file";

  std::printf("RELIABILITY cursor-crash: kills=%d old=%d new=%d leftover_temp_files=%zu window_us=%lld\n",
              kRounds, stayed_old, became_new, leftovers.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(window).count()));
}

// Temporary files that look like ours, holding garbage or half a cursor, sit beside the target:
// loads ignore them and saves go around them.
TEST(CursorCrashTest, ForeignTemporaryFilesAreIgnored) {
  testing_support::TempDir tmp;
  const std::string path = tmp.Join("cursor.json");
  const std::string half = platform::json::Marshal(Numbered(7)).value().substr(0, 40);
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {".cursor-1", "garbage"}, {".cursor-4294967295", half}, {".cursor-", ""}}) {
    std::ofstream(tmp.Join(name)) << text;
  }
  platform::Result<Cursor> fresh = notifier::LoadCursor(path, kCamera, kSource, 5);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  EXPECT_EQ(*fresh, notifier::NewCursor(kCamera, kSource, 5));

  ASSERT_TRUE(notifier::SaveCursor(path, Numbered(8)).ok());
  platform::Result<Cursor> loaded = notifier::LoadCursor(path, kCamera, kSource, 0);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(*loaded, Numbered(8));
  EXPECT_EQ(testing_support::ReadFile(tmp.Join(".cursor-1")), "garbage");
}

}  // namespace
}  // namespace reliability
