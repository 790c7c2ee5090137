// The operating system behind the state files' file-system seam: thin POSIX calls that turn
// errno into SystemError values ("write /state/.cursor-42: No space left on device"), so that
// the chain still answers IsNotExist() after the state-file code has wrapped it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sidecar/sidecar.h"

namespace sidecar {

using platform::Result;
using platform::Status;
using platform::SystemError;

Status PosixFileSystem::MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return SystemError("mkdir", dir, ENOTDIR);
  }
  // Parents first, so that each level is created with `mode` rather than failing with ENOENT.
  size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  while (end > 0 && dir[end - 1] != '/') --end;
  while (end > 1 && dir[end - 1] == '/') --end;
  if (end > 0 && !(end == 1 && dir[0] == '/')) {
    if (Status parent = MkdirAll(dir.substr(0, end), mode); !parent.ok()) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int code = errno;
    // Someone else may have created it in the meantime; that is as good as our own.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::Ok();
    return SystemError("mkdir", dir, code);
  }
  return Status::Ok();
}

Result<int> PosixFileSystem::CreateExclusive(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) return SystemError("open", path, errno);
  return fd;
}

Status PosixFileSystem::Write(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path, errno);
    }
    if (n == 0) return SystemError("write", path, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Status PosixFileSystem::Sync(int fd, const std::string& path) {
#ifdef F_FULLFSYNC
  // Where it exists, plain fsync only reaches the drive's cache; this reaches the medium.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return Status::Ok();
#endif
  if (::fsync(fd) != 0) return SystemError("sync", path, errno);
  return Status::Ok();
}

Status PosixFileSystem::Close(int fd, const std::string& path) {
  // Not retried on EINTR: on Linux the descriptor is released whatever close reports.
  if (::close(fd) != 0) return SystemError("close", path, errno);
  return Status::Ok();
}

Status PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemError("rename", from + " " + to, errno);
  return Status::Ok();
}

Result<int> PosixFileSystem::OpenDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", dir, errno);
  return fd;
}

Status PosixFileSystem::SyncDir(int fd, const std::string& dir) {
  if (::fsync(fd) != 0) return SystemError("sync", dir, errno);
  return Status::Ok();
}

Status PosixFileSystem::CloseDir(int fd, const std::string& dir) { return Close(fd, dir); }

Result<std::string> PosixFileSystem::ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return SystemError("read", path, code);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status PosixFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SystemError("remove", path, errno);
  return Status::Ok();
}

FileSystem& DefaultFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace sidecar
