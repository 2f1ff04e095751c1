/*
 * Produces lowercase hex from digests and random bytes by way of libcrypto. Hashing a file opens
 * it and passes the descriptor on to a loop that feeds a running hasher in pieces of up to 64 KiB.
 * The hasher remembers a failed step and reports it when the digest is asked for, so updates
 * return nothing.
 */
#include "base/crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace pellora {

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Plain char may be signed; without the cast, a byte such as 0xF0 could give a negative index.
    const auto b = static_cast<unsigned char>(bytes[i]);
    // High half first: 0x3C becomes "3" and then "c".
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xF];
  }
  return out;
}

struct SHA256Hasher::State {
  // Owned by the hasher; null if allocation failed, which EVP_MD_CTX_free accepts.
  EVP_MD_CTX* md = nullptr;
  // True while the digest can still take data; once false it stays false, and updates do nothing.
  bool ok = false;
};

SHA256Hasher::SHA256Hasher() : state_(std::make_unique<State>()) {
  state_->md = EVP_MD_CTX_new();
  state_->ok = state_->md != nullptr && EVP_DigestInit_ex(state_->md, EVP_sha256(), nullptr) == 1;
}

SHA256Hasher::~SHA256Hasher() { EVP_MD_CTX_free(state_->md); }

void SHA256Hasher::Update(std::string_view data) {
  if (state_->ok && !data.empty()) state_->ok = EVP_DigestUpdate(state_->md, data.data(), data.size()) == 1;
}

Result<std::string> SHA256Hasher::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->md, digest, &len) != 1) {
    state_->ok = false;
    return Fail("sha256: digest failed");
  }
  // Finalising ends the digest, so a second call returns an error rather than a wrong value.
  state_->ok = false;
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fails only when libcrypto cannot allocate; an empty text then matches no digest.
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Leaves fd open, positioned where reading stopped; closing it is up to the caller.
Result<std::string> SHA256HexOfFd(int fd, std::string_view path) {
  SHA256Hasher h;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return h.HexDigest();
}

Result<std::string> SHA256HexOfFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  auto out = SHA256HexOfFd(fd, path);
  ::close(fd);
  return out;
}

Result<std::string> RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  // RAND_bytes takes an int, so the size is checked before the narrowing cast.
  if (bytes > static_cast<size_t>(INT32_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return Fail("random: the generator failed");
  }
  return HexEncode(raw);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pellora
