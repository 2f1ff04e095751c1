/*
 * Guesses a MIME type from the leading bytes of some data by walking an ordered signature table.
 * DetectContentType trims the input to kSniffLen, counts the leading white space once, and hands
 * both to the matcher that each entry's kind selects. The first entry that matches supplies the
 * result, so a specific signature must stand before a more general one. The text rule closes the
 * table, and data it refuses is reported as binary. The matchers keep no state and rely on the
 * white space count never exceeding the data size.
 */
#include "runner/container/mime_sniff.h"

#include <cstdint>
#include <span>

namespace pellora::runner {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// Whitespace bytes as the standard defines them (no vertical tab).
bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// Tag-terminating byte after an HTML tag name.
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

// kExact and kMp4 look at the data from its first byte. kHtml and kText start after leading white
// space, and kMasked does so only when skip_ws is set.
enum class Kind { kExact, kMasked, kHtml, kMp4, kText };

// The views point at string literals, which live as long as the program, so the table can be
// constexpr and nothing is owned here.
struct Sig {
  Kind kind;
  std::string_view pat;
  std::string_view mask;  // kMasked only; same length as pat
  bool skip_ws = false;   // kMasked only
  std::string_view ct;
};

constexpr Sig Html(std::string_view tag) { return {Kind::kHtml, tag, {}, false, kHtml}; }
constexpr Sig Exact(std::string_view pat, std::string_view ct) { return {Kind::kExact, pat, {}, false, ct}; }
// Takes the mask before the pattern, the reverse of the field order in Sig. Swapping the two
// arguments would still compile.
constexpr Sig Masked(std::string_view mask, std::string_view pat, std::string_view ct, bool skip_ws = false) {
  return {Kind::kMasked, pat, mask, skip_ws, ct};
}

// 34 NUL bytes then "LP" (Embedded OpenType), matched on the last two bytes only.
constexpr std::string_view kEotPat =
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv;
// A zero mask byte turns any input byte into 0, which equals the zero in the pattern. A match
// therefore needs at least 36 bytes, with "LP" at offsets 34 and 35.
constexpr std::string_view kEotMask =
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv;

// Order matters: the first match wins, and the text rule comes last.
constexpr Sig kSigs[] = {
    Html("<!DOCTYPE HTML"), Html("<HTML"), Html("<HEAD"), Html("<SCRIPT"), Html("<IFRAME"), Html("<H1"),
    Html("<DIV"), Html("<FONT"), Html("<TABLE"), Html("<A"), Html("<STYLE"), Html("<TITLE"), Html("<B"),
    Html("<BODY"), Html("<BR"), Html("<P"), Html("<!--"),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
    Exact("%PDF-", "application/pdf"),
    Exact("%!PS-Adobe-", "application/postscript"),
    // Byte order marks.
    Masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    Masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),
    // Images.
    Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    Exact("BM", "image/bmp"),
    Exact("GIF87a", "image/gif"),
    Exact("GIF89a", "image/gif"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    Exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    // Audio and video.
    Masked("\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"),
    Masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
    Masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"),
    {Kind::kMp4, {}, {}, false, "video/mp4"},
    Exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
    // Fonts.
    Masked(kEotMask, kEotPat, "application/vnd.ms-fontobject"),
    Exact("\x00\x01\x00\x00"sv, "font/ttf"),
    Exact("OTTO", "font/otf"),
    Exact("ttcf", "font/collection"),
    Exact("wOFF", "font/woff"),
    Exact("wOF2", "font/woff2"),
    // Archives. RAR follows RAR Labs' signatures, which the standard's table gets wrong.
    Exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    Exact("PK\x03\x04"sv, "application/zip"),
    Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    Exact("\x00\x61\x73\x6D"sv, "application/wasm"),
    {Kind::kText, {}, {}, false, kText},
};

// Each data byte is ANDed with its mask byte and then compared with the pattern. A pattern byte
// under a zero mask must itself be 0, or the entry could never match. Ignored positions still
// count towards the length: the UTF-16 marks need four bytes although only two are compared.
bool MatchMasked(const Sig& s, std::string_view data, size_t first_non_ws) {
  if (s.skip_ws) data.remove_prefix(first_non_ws);
  if (s.pat.size() != s.mask.size() || data.size() < s.pat.size()) return false;
  for (size_t i = 0; i < s.pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pat[i])) {
      return false;
    }
  }
  return true;
}

bool MatchHtml(const Sig& s, std::string_view data, size_t first_non_ws) {
  data.remove_prefix(first_non_ws);
  // The extra byte is the terminator read at the end. "<html" has 5 bytes where 6 are needed, so
  // it is not taken for HTML.
  if (data.size() < s.pat.size() + 1) return false;
  for (size_t i = 0; i < s.pat.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s.pat[i]);
    unsigned char db = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48), so letters in the patterns must be upper
    // case. Bytes such as '<', '!' and '1' are compared unchanged.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;  // case-insensitive for letters only
    if (b != db) return false;
  }
  return IsTT(static_cast<unsigned char>(data[s.pat.size()]));
}

// The caller must supply at least 4 bytes. The casts stop bytes from 0x80 up from being
// sign-extended where char is signed. Bytes 00 00 00 18 give 24.
uint32_t BigEndian32(std::string_view d) {
  return (uint32_t{static_cast<unsigned char>(d[0])} << 24) | (uint32_t{static_cast<unsigned char>(d[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(d[2])} << 8) | uint32_t{static_cast<unsigned char>(d[3])};
}

bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box_size = BigEndian32(data);
  // The whole box must lie within the trimmed data, so one longer than 512 bytes is refused. With
  // a size divisible by 4, every brand read below is complete.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are 4 bytes each, starting at offset 8. For a box of 20 bytes, offsets 8 and 16 are
  // checked. A size of 8 or less, including 0, skips the loop and gives no match.
  for (size_t st = 8; st < box_size; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Skipping the white space cannot hide a binary byte, as none of the skipped values is in the
// refused ranges. Escape (0x1B) and bytes from 0x80 up count as text, and empty data passes too.
bool MatchText(std::string_view data, size_t first_non_ws) {
  for (unsigned char b : data.substr(first_non_ws)) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  // For data that is white space throughout, this ends up equal to the size. The matchers then see
  // an empty rest, and the result is plain text.
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWS(static_cast<unsigned char>(data[first_non_ws]))) ++first_non_ws;
  for (const Sig& s : kSigs) {
    bool ok = false;
    switch (s.kind) {
      // White space is not skipped here, so " %PDF-1.7" misses the PDF entry and ends as text.
      case Kind::kExact: ok = data.starts_with(s.pat); break;
      case Kind::kMasked: ok = MatchMasked(s, data, first_non_ws); break;
      case Kind::kHtml: ok = MatchHtml(s, data, first_non_ws); break;
      case Kind::kMp4: ok = MatchMp4(data); break;
      case Kind::kText: ok = MatchText(data, first_non_ws); break;
    }
    if (ok) return std::string(s.ct);
  }
  return std::string(kBinary);
}

}  // namespace pellora::runner
