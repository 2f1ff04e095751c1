/*
 * Checks DetectContentType against a table of short inputs, each with the full MIME string it must
 * yield. Beside a sample for the signatures there are near misses, such as a tag without its
 * terminator or a box size that is off by one. A near miss falls through to the closing rules, so
 * its expected value is text or binary depending on whether it holds a control byte. The cases are
 * independent of each other, and their order does not matter.
 */
#include "runner/container/mime_sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace pellora::runner {
namespace {

using namespace std::string_literals;

// data is a std::string so that it can hold NUL bytes. A case whose result depends on a NUL, or on
// bytes after one, needs the s suffix on its literal, because a plain literal is cut at its first
// NUL.
struct SniffCase {
  const char* desc;
  std::string data;
  const char* want;
};

// The expected strings are spelled out again because those in the implementation are local to its
// source file. Changing a type there must be matched here, or the cases fail.
const char* const kHtml = "text/html; charset=utf-8";
const char* const kText = "text/plain; charset=utf-8";
const char* const kBinary = "application/octet-stream";

TEST(DetectContentType, Table) {
  // Some literals are split, as in "\x00" "def", because a hex escape would otherwise swallow the
  // letters after it as digits. In the MP4 cases the first four bytes are the box size: 0x18 is 24
  // and covers the brands up to "isom", 0x17 is 23 and fails the multiple of 4, and 0x104 is 260,
  // more than the data holds. With size 0x10 only offset 8 is tested, so the "mp4x" at offset 12
  // does not count. The refused ones contain NUL bytes and so come out as binary.
  const SniffCase cases[] = {
      // Text versus binary.
      {"empty", "", kText},
      {"plain ascii", "Hello, world\n", kText},
      {"utf-8 text", "gr\xc3\xbc\xc3\x9f dich", kText},
      {"escape byte is text", "colour \x1b[31mred\x1b[0m", kText},
      {"NUL is binary", "abc\x00" "def"s, kBinary},
      {"vertical tab is binary", "\x0bhello", kBinary},
      {"0x1C is binary", "a\x1c", kBinary},
      {"form feed is white space", "\x0c<html>", kHtml},
      {"binary past 512 bytes is not seen", std::string(512, 'a') + "\x00\x01"s, kText},
      // HTML: case-insensitive tag followed by a blank or '>'.
      {"html lower", "<html><body>hi", kHtml},
      {"html mixed case", "<HtMl><bOdY>blah blah blah</body></html>", kHtml},
      {"html after white space", " \n\t<html>", kHtml},
      {"doctype", "<!DOCTYPE HTML PUBLIC", kHtml},
      {"doctype lower", "<!doctype html>", kHtml},
      {"comment", "<!-- x -->", kHtml},
      {"h1", "<h1>Title</h1>", kHtml},
      {"br not b", "<br>", kHtml},
      {"anchor", "<a href=x>", kHtml},
      {"unknown tag", "<abc>", kText},
      {"tag without terminator", "<html", kText},
      {"tag followed by newline", "<html\n>", kText},
      {"script", "<script>alert(1)</script>", kHtml},
      // XML, PDF, PostScript.
      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"xml after white space", "\r\n <?xml version", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML version", kText},
      {"pdf", "%PDF-1.7\n%\xe2\xe3\xcf\xd3", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"pdf needs the start", " %PDF-1.7", kText},
      // Byte order marks.
      {"utf-16be bom", "\xfe\xff\x00h\x00i"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xff\xfeh\x00i\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xef\xbb\xbfhello", "text/plain; charset=utf-8"},
      // Images.
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\x00", "image/gif"},
      {"gif89a", "GIF89a\x01\x00", "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\x0d\x0a\x1a\x0a\x00\x00\x00\x0dIHDR"s, "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0\x00\x10JFIF"s, "image/jpeg"},
      // Audio and video.
      {"basic audio", ".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"aiff", "FORM\x00\x00\x00\x00" "AIFFCOMM"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x03\x00\x00\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02\x00\x00"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi", "RIFF\x00\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom<\x06t\xbfmdat"s, "video/mp4"},
      {"mp4 brand in compatible list", "\x00\x00\x00\x14" "ftypisom\x00\x00\x02\x00mp41"s, "video/mp4"},
      {"mp4 box size not a multiple of 4", "\x00\x00\x00\x17" "ftypmp42\x00\x00\x00\x00mp42isom<\x06t\xbfmdat"s,
       kBinary},
      {"mp4 box longer than data", "\x00\x00\x01\x04" "ftypmp42\x00\x00\x00\x00"s, kBinary},
      {"mp4 version field is not a brand", "\x00\x00\x00\x10" "ftypisommp4x"s, kBinary},
      {"webm", "\x1a\x45\xdf\xa3\x01\x00"s, "video/webm"},
      // Fonts.
      {"embedded opentype", std::string(34, 'q') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x0e"s, "font/ttf"},
      {"otf", "OTTO\x00\x0b", "font/otf"},
      {"font collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      // Archives.
      {"gzip", "\x1f\x8b\x08\x00\x00\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 1.5", "Rar!\x1a\x07\x00\xcf"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1a\x07\x01\x00\x33"s, "application/x-rar-compressed"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      // Nothing matches and the bytes are binary.
      {"elf", "\x7f" "ELF\x02\x01\x01\x00"s, kBinary},
  };
  // "<br>" passes the entry for "<B" first, which refuses it because 'r' is no terminator, and is
  // then matched by "<BR". "<abc>" is refused by "<A" in the same way and ends as text.
  for (const SniffCase& c : cases) {
    // EXPECT lets the remaining cases run after a failure, and desc tells which one failed. The
    // comparison is by content, since the left side is a std::string.
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.desc;
  }
}

}  // namespace
}  // namespace pellora::runner
