#pragma once
// SHA-256, secure random and constant-time comparison, on OpenSSL's libcrypto.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellora {

// Lowercase hexadecimal of bytes.
std::string HexEncode(std::string_view bytes);

// A running SHA-256 for data that arrives in pieces.
class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;

  void Update(std::string_view data);
  // 64 lowercase hex digits of everything given so far; the hasher is spent afterwards.
  Result<std::string> HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 64 lowercase hex digits.
std::string SHA256Hex(std::string_view data);
// The digest of what fd gives from its current offset to its end; path names it in errors.
Result<std::string> SHA256HexOfFd(int fd, std::string_view path);
Result<std::string> SHA256HexOfFile(const std::string& path);

// 2*bytes lowercase hex digits from the cryptographic random generator.
Result<std::string> RandomHex(size_t bytes);

// Equality whose time depends on the lengths only, never on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pellora
