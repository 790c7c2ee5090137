// A temporary directory for one test, removed with everything in it when the object goes away,
// so tests can work with real files (state files, fixtures) without leaving traces behind.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
 public:
  // Creates a fresh directory under $TMPDIR (or /tmp); aborts the test program if it cannot.
  TempDir();
  // Removes the directory recursively, restoring permissions a test may have taken away first.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's absolute path, without a trailing slash.
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// The whole content of a file, byte for byte; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace testing_support
