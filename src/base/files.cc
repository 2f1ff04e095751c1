#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace pellora {

namespace {

Error errnoError(std::string_view op, std::string_view path, int e) {
  return Errorf("{} {}: {}", op, path, std::strerror(e));
}

// A write may accept fewer bytes than offered, so off tracks progress: with 10 bytes and 4
// accepted, the next call offers the remaining 6. EINTR retries without moving off, and empty data
// makes no call.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errnoError("write", path, errno));
    off += static_cast<size_t>(n);
  }
  return {};
}

// Purely textual: "a/b" gives "a", "b" gives "." and "/b" gives "/", since cutting at position 0
// would leave an empty name.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("create temporary file for", path, errno));
  Status st = [&]() -> Status {
    // mkostemp creates 0600; the requested bits exactly, before any byte is written.
    if (::fchmod(fd, mode) != 0) return Fail(errnoError("chmod", tmp, errno));
    if (auto w = writeAll(fd, data, tmp); !w) return w;
    if (::fsync(fd) != 0) return Fail(errnoError("fsync", tmp, errno));
    return {};
  }();
  if (::close(fd) != 0 && st) st = Fail(errnoError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = Fail(Errorf("rename {} {}: {}", tmp, path, std::strerror(errno)));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The rename itself is durable only once the directory is.
  const std::string dir = dirOf(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(errnoError("open", dir, errno));
  int rc = ::fsync(dfd);
  int e = errno;
  ::close(dfd);
  if (rc != 0) return Fail(errnoError("fsync", dir, e));
  return {};
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  // Every prefix that ends before a "/", then the whole path: parents first.
  std::vector<std::string> prefixes;
  for (size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] == '/' && dir[i - 1] != '/') prefixes.push_back(dir.substr(0, i));
  }
  prefixes.push_back(dir);
  for (const auto& p : prefixes) {
    if (::mkdir(p.c_str(), mode) == 0) {
      // mkdir applies the umask; the directory is ours, so its bits are set exactly.
      if (::chmod(p.c_str(), mode) != 0) return Fail(errnoError("mkdir", p, errno));
      continue;
    }
    const int e = errno;
    // An existing directory may also answer EACCES or EROFS, from a parent the user cannot write.
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(errnoError("mkdir", p, ENOTDIR));
    }
    return Fail(errnoError("mkdir", p, e));
  }
  return {};
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer that never comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(Errorf("{} is a symbolic link", path));
    return Fail(errnoError("open", path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(errnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} is not a regular file", path));
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return Fail(Errorf("{} is larger than {} bytes", path, max_bytes));
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errnoError("read", path, errno));
    if (n == 0) break;
    // A file still growing after the size check is held to the same cap.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      return Fail(Errorf("{} is larger than {} bytes", path, max_bytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace pellora
