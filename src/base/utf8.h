/*
 * Converts UTF-8 bytes to code points and back, one rune at a time. A caller walks a string by
 * adding the returned size to its index; that size is at least 1 even for bad bytes, so the walk
 * always moves on. Decoding reports a bad byte as kRuneError, and encoding writes that same code
 * point for values UTF-8 cannot carry.
 */
#pragma once
// Minimal strict UTF-8 decoding shared by the text, log and JSON helpers.
#include <cstddef>
#include <string>
#include <string_view>

namespace pellora::utf8 {

// A correctly encoded U+FFFD also decodes to this value, but with size 3; only size 1 marks an
// invalid byte.
inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t r;
  size_t size;  // bytes consumed; an invalid byte gives {kRuneError, 1}
};

// Decodes the rune at s[i] (i < s.size()); overlong forms, surrogates and values above
// U+10FFFF are invalid.
inline Rune Decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1};
  const size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms, so they reach the final error, as stray
  // continuation bytes do.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n >= 2 && cont(i + 1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
    return {kRuneError, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 3) return {kRuneError, 1};
    const unsigned char c1 = b(i + 1);
    // The second byte's range does the checking: E0 followed by less than A0 would encode a value
    // below U+0800, and ED followed by more than 9F a surrogate.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
    if (c1 < lo || c1 > hi || !cont(i + 2)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 4) return {kRuneError, 1};
    const unsigned char c1 = b(i + 1);
    unsigned char lo = 0x80, hi = 0xBF;
    // F0 90 starts at U+10000, and F4 8F BF BF is U+10FFFF.
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
    if (c1 < lo || c1 > hi || !cont(i + 2) || !cont(i + 3)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                                  (b(i + 3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

inline void Append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Unicode White_Space.
inline bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace pellora::utf8
