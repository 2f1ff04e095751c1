#include "runner/container/artifacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/backoff.h"
#include "base/crypto.h"
#include "base/text.h"
#include "runner/container/mime_sniff.h"
#include "runner/core/client.h"

namespace pellora::runner {
namespace {

// Owns one descriptor, with -1 for none. A move leaves -1 in the source, so no descriptor is
// closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor and lose it.
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// "open /x: no such file or directory", in the lower-case form of the rest of the errors.
Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return Errorf("{} {}: {}", op, path, msg);
}

// read() that retries on EINTR; returns bytes read, 0 at the end, -1 on error (errno set).
ssize_t ReadSome(int fd, char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Fills buf as far as the file allows.
ssize_t ReadFull(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ReadSome(fd, buf + got, len - got);
    // Bytes already read are given up, and errno stays as read left it for the caller's message.
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Digest and sniffed type of an open file, reading it from the current offset to the end.
Result<HashAndType> HashFd(int fd, std::string_view path) {
  SHA256Hasher md;
  std::array<char, 64 * 1024> buf;
  // A single read may come back short and give the sniffer too little, hence ReadFull. kSniffLen
  // must fit in buf. These bytes are hashed separately below, because the offset has already moved
  // past them.
  ssize_t head = ReadFull(fd, buf.data(), kSniffLen);
  if (head < 0) return Fail(ErrnoError("read", path, errno));
  HashAndType out;
  out.ContentType = DetectContentType(std::string_view(buf.data(), static_cast<size_t>(head)));
  md.Update(std::string_view(buf.data(), static_cast<size_t>(head)));
  for (;;) {
    ssize_t n = ReadSome(fd, buf.data(), buf.size());
    if (n < 0) return Fail(ErrnoError("read", path, errno));
    if (n == 0) break;
    md.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  auto digest = md.HexDigest();
  if (!digest) return Fail(digest.error());
  out.SHA256 = std::move(*digest);
  return out;
}

// Lexical cleaning with "/" as separator: repeated slashes, "." and "x/.." go; a rooted path
// never climbs above "/".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // For "a//b/../c" the empty element is skipped, ".." removes b, and the parts a and c give
  // "a/c".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A relative path keeps the ".." it cannot resolve: "a/../../b" becomes "../b", which
      // NormalizeArtifactPath then refuses.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct Walker {
  static constexpr int kMaxDepth = 1000;
  std::vector<LocalArtifact>* out;

  // dirfd is owned by the caller; rel is the slash path of the directory relative to the root.
  Status Walk(int dirfd, const std::string& full, const std::string& rel, int depth = 0) {
    // Bounds recursion against a maliciously deep tree; no collectable path nests this far.
    if (depth > kMaxDepth) return Fail(Errorf("walk {}: directory nesting too deep", full));
    int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return Fail(ErrnoError("open", full, errno));
    DIR* d = ::fdopendir(dup_fd);
    if (d == nullptr) {
      int err = errno;
      ::close(dup_fd);
      return Fail(ErrnoError("open", full, err));
    }
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) {
          int err = errno;
          ::closedir(d);
          return Fail(ErrnoError("readdir", full, err));
        }
        break;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
      std::string child_full = JoinPath(full, name);
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(ErrnoError("lstat", child_full, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW: a directory swapped for a link after the lstat is refused, not followed.
        Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.ok()) return Fail(ErrnoError("open", child_full, errno));
        if (auto s = Walk(sub.get(), child_full, child_rel, depth + 1); !s) return s;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // links, pipes, sockets, devices
      auto norm = NormalizeArtifactPath(child_rel);
      if (!norm)
        return Fail(WrapText(norm.error(), fmt::format("normalize {}: {}", Quote(child_rel), norm.error().Text())));
      // O_NONBLOCK keeps a file swapped for a pipe from blocking the open.
      Fd f(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!f.ok()) return Fail(ErrnoError("open", child_full, errno));
      struct stat fst {};
      if (::fstat(f.get(), &fst) != 0) return Fail(ErrnoError("stat", child_full, errno));
      if (!S_ISREG(fst.st_mode)) continue;
      auto ht = HashFd(f.get(), child_full);
      if (!ht) return Fail(ht.error());
      out->push_back(LocalArtifact{*norm, child_full, static_cast<int64_t>(st.st_size), std::move(ht->SHA256),
                                   std::move(ht->ContentType)});
    }
    return {};
  }
};

// Accepts the characters HTTP allows in a header name; spaces, colons, control bytes and bytes
// from 128 up are refused.
bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The explicit length 3 keeps the NUL in the set, which a plain literal would end at.
bool IsSafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string findArtifactsRoot(const std::string& dir) {
  if (dir.empty()) return "";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  std::string sub = JoinPath(dir, kArtifactsSubdir);
  if (::lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return sub;
  return dir;
}

Result<std::vector<LocalArtifact>> CollectArtifacts(const std::string& dir) {
  std::vector<LocalArtifact> out;
  std::string root = findArtifactsRoot(dir);
  // No usable directory means an empty list, not an error.
  if (root.empty()) return out;
  // findArtifactsRoot only looked at the path; these flags make the open fail if a link or a plain
  // file has taken its place since.
  Fd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootfd.ok()) return Fail(ErrnoError("open", root, errno));
  Walker w{&out};
  if (auto s = w.Walk(rootfd.get(), root, ""); !s) return Fail(s.error());
  return out;
}

// Backslashes turn into slashes before cleaning, so "..\x" is caught as an escape just like
// "../x". One leading slash is forgiven: "/a/./b\c" becomes "a/b/c".
Result<std::string> NormalizeArtifactPath(std::string_view rel) {
  std::string p(TrimSpace(rel));
  if (p.empty()) return Fail("empty path");
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view v = p;
  if (v.starts_with('/')) v.remove_prefix(1);
  std::string clean = CleanPath(v);
  if (clean == "." || clean.empty()) return Fail("invalid path");
  // A result that is still rooted ("//x") names no place under the root either.
  if (clean == ".." || clean.starts_with("../") || clean.starts_with('/')) return Fail("path escapes artifact root");
  if (clean.find('\0') != std::string::npos) return Fail("path contains NUL byte");
  // The limit counts bytes of the cleaned form, so a longer input that shrinks enough still
  // passes.
  if (clean.size() > kMaxArtifactPathBytes) return Fail("path too long");
  return clean;
}

Result<HashAndType> HashAndContentType(const std::string& path) {
  // A link as the last path element is refused with an error, but links among the parent
  // directories are followed.
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!f.ok()) return Fail(ErrnoError("open", path, errno));
  return HashFd(f.get(), path);
}

// Raises the first letter and each letter right after a hyphen and lowers the others:
// "x-upload-ID" becomes "X-Upload-Id". A name with a byte outside the token set comes back
// unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Any byte uses up the raise, not just a letter, so "x-1a" gives "X-1a".
    upper = c == '-';
  }
  return out;
}

void ApplyUploadHeaders(HttpRequest& req, const std::map<std::string, std::string>& headers,
                        std::string_view fallback_content_type) {
  for (const auto& [k, v] : headers) {
    std::string_view name = TrimSpace(k);
    std::string_view value = TrimSpace(v);
    if (name.empty() || value.empty()) continue;
    // A name that is no header token, or a value with a line break, would let the peer inject
    // extra header lines; such a pair is not sent.
    bool token =
        std::all_of(name.begin(), name.end(), [](char c) { return IsTokenByte(static_cast<unsigned char>(c)); });
    if (!token || !IsSafeHeaderValue(value)) continue;
    req.headers.Set(CanonicalHeaderKey(name), std::string(value));
  }
  if (!req.headers.Has("Content-Type") && !TrimSpace(fallback_content_type).empty() &&
      IsSafeHeaderValue(fallback_content_type)) {
    req.headers.Set("Content-Type", std::string(fallback_content_type));
  }
}

namespace {

// One try of an upload and whether a further one may succeed.
struct PutTry {
  Status status;
  bool retryable = false;
  std::optional<Duration> retry_after;  // what the answer asked for
};

PutTry PutOnce(const Context& ctx, const HttpClient& client, const std::string& url,
               const std::map<std::string, std::string>& headers, const std::string& content_type,
               const std::string& path, int64_t size) {
  HttpRequest req;
  req.method = "PUT";
  req.url = url;
  Fd f;
  int64_t remaining = size;
  bool read_failed = false;
  if (size != 0) {
    f = Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f.ok()) return {Fail(ErrnoError("open", path, errno))};
    int fd = f.get();
    req.body_reader = [fd, &remaining, &read_failed, size](char* buf, size_t len) -> int64_t {
      // Never send more than the announced length, even if the file grew.
      if (size >= 0) {
        if (remaining <= 0) return 0;
        len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), remaining));
      }
      ssize_t n = ReadSome(fd, buf, len);
      if (n < 0) {
        read_failed = true;
        return -1;
      }
      if (size >= 0) remaining -= n;
      return n;
    };
    req.body_size = size >= 0 ? size : -1;
  } else {
    req.body_size = 0;
  }
  ApplyUploadHeaders(req, headers, content_type);

  std::string err_body;
  req.on_body = [&err_body](std::string_view chunk) {
    // Only the start of the answer is kept; the rest is drained so the status stays readable.
    if (err_body.size() < kMaxUploadErrorBodyBytes) {
      err_body.append(chunk.substr(0, kMaxUploadErrorBodyBytes - err_body.size()));
    }
    return true;
  };
  auto resp = client.Do(ctx, req);
  if (!resp) {
    // A file that fails to read fails again; a context that ended stays ended.
    return {Fail(resp.error()), !read_failed && !IsContextError(resp.error())};
  }
  if (resp->status >= 200 && resp->status < 300) return {};
  PutTry t{Fail(Errorf("upload: status={} body={}", resp->status, Quote(TrimSpace(err_body))))};
  // Object storage answers 429 and 5xx to ask for another try; any other status will not change.
  t.retryable = resp->status == 429 || (resp->status >= 500 && resp->status <= 599);
  if (Duration d = parseRetryAfterHeader(resp->headers.Get("Retry-After")); d > Duration::zero()) t.retry_after = d;
  return t;
}

}  // namespace

Status PutFile(const Context& ctx, const HttpClient& client, const std::string& url,
               const std::map<std::string, std::string>& headers, const std::string& content_type,
               const std::string& path, int64_t size) {
  return PutOnce(ctx, client, url, headers, content_type, path, size).status;
}

Status UploadFile(const Context& ctx, const HttpClient& client, const std::string& url,
                  const std::map<std::string, std::string>& headers, const std::string& content_type,
                  const std::string& path, int64_t size, const UploadRetryPolicy& policy) {
  Backoff backoff(policy.first_delay, policy.max_delay);
  for (int n = 1;; ++n) {
    PutTry t = PutOnce(ctx, client, url, headers, content_type, path, size);
    if (t.status || !t.retryable || n > policy.retries) return t.status;
    const Duration wait = backoff.Next(t.retry_after);
    if (policy.on_retry) policy.on_retry(n, t.status.error(), wait);
    if (!ctx.Sleep(wait)) return Fail(ctx.Err().value_or(ErrCanceled()));
  }
}

}  // namespace pellora::runner
