/*
 * Pins the exact bytes ProtoWriter produces, reads them back with ParseProtoWire, and checks the
 * error text for malformed messages. Expected bytes are written out by hand, so a matching mistake
 * in writer and reader would still show. The literals carry the s suffix because many hold zero
 * bytes, at which a plain C string would end.
 */
#include "runner/core/proto_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace pellora::runner {
namespace {

using namespace std::string_literals;

TEST(ProtoWireTest, WriterEncodingsAndReaderRoundTrip) {
  struct Case {
    uint64_t value;
    std::string varint;  // tag 0x08 (field 1, varint) and the value
  } cases[] = {
      {0, "\x08\x00"s},
      {1, "\x08\x01"s},
      {127, "\x08\x7f"s},
      {128, "\x08\x80\x01"s},
      {300, "\x08\xac\x02"s},
      {16384, "\x08\x80\x80\x01"s},
      {std::numeric_limits<uint64_t>::max(), "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ProtoWriter w;
    w.Varint(1, c.value);
    EXPECT_EQ(w.Bytes(), c.varint);
    auto fields = ParseProtoWire(w.Bytes());
    ASSERT_TRUE(fields.has_value()) << fields.error().Text();
    ASSERT_EQ(fields->size(), 1u);
    EXPECT_EQ((*fields)[0].type, ProtoWireType::kVarint);
    EXPECT_EQ((*fields)[0].number_value, c.value);
  }

  // Several fields go into one writer to check that they follow each other without separators.
  ProtoWriter w;
  w.Fixed64(3, 0x0102030405060708);
  w.Double(4, 1.0);
  w.NonEmptyString(5, "");
  w.LengthDelimited(16, "hi");  // a field number that needs a two-byte tag
  w.LengthDelimited(7, "");
  // Each tag is the field number times eight plus the wire type: 3 * 8 + 1 = 0x19, 4 * 8 + 1 =
  // 0x21 and 7 * 8 + 2 = 0x3a. Field 5 is absent because NonEmptyString drops the empty value,
  // while LengthDelimited writes field 7 with length 0.
  EXPECT_EQ(w.Bytes(), "\x19\x08\x07\x06\x05\x04\x03\x02\x01"
                       "\x21\x00\x00\x00\x00\x00\x00\xf0\x3f"
                       "\x82\x01\x02hi"
                       "\x3a\x00"s);
  auto fields = ParseProtoWire(w.Bytes());
  ASSERT_TRUE(fields.has_value()) << fields.error().Text();
  ASSERT_EQ(fields->size(), 4u);
  EXPECT_EQ((*fields)[0].number, 3);
  EXPECT_EQ((*fields)[0].type, ProtoWireType::kFixed64);
  EXPECT_EQ((*fields)[0].number_value, 0x0102030405060708u);
  // This is the IEEE 754 bit pattern of 1.0; the reader returns raw bits and leaves conversion to
  // the caller.
  EXPECT_EQ((*fields)[1].number_value, 0x3ff0000000000000u);
  EXPECT_EQ((*fields)[2].number, 16);
  EXPECT_EQ((*fields)[2].bytes, "hi");
  EXPECT_EQ((*fields)[3].type, ProtoWireType::kLengthDelimited);
  EXPECT_TRUE((*fields)[3].bytes.empty());

  // ProtoWriter has no fixed32 method, so these bytes are hand-made. The last one, 0x80, would
  // expose sign extension in the reader.
  auto fixed32 = ParseProtoWire("\x0d\x01\x00\x00\x80"s);
  ASSERT_TRUE(fixed32.has_value());
  EXPECT_EQ((*fixed32)[0].type, ProtoWireType::kFixed32);
  EXPECT_EQ((*fixed32)[0].number_value, 0x80000001u);
  EXPECT_TRUE(ParseProtoWire("").value().empty());
}

TEST(ProtoWireTest, MalformedInputIsAnError) {
  // The cases cover tags, varints, fixed values and lengths that are cut short or out of range. In
  // the last one a valid field comes first, and the parse still fails as a whole.
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"\x80"s, "field tag: truncated varint"},
      {"\x08"s, "field 1: truncated varint"},
      {"\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"s, "field 1: varint overflows 64 bits"},
      {"\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, "field 1: varint overflows 64 bits"},
      {"\x00\x01"s, "invalid field number 0"},
      {"\xf8\xff\xff\xff\x7f\x00"s, "invalid field number 4294967295"},
      {"\x09\x01\x02"s, "field 1: truncated fixed value"},
      {"\x0d\x01"s, "field 1: truncated fixed value"},
      {"\x0a\x05hi"s, "field 1: length 5 beyond the message"},
      {"\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, "field 1: length 18446744073709551615 beyond the message"},
      {"\x0a"s, "field 1 length: truncated varint"},
      {"\x0b\x0c"s, "field 1: unsupported wire type 3"},
      {"\x0e"s, "field 1: unsupported wire type 6"},
      {"\x08\x01\x0f"s, "field 1: unsupported wire type 7"},
  };
  for (const auto& c : cases) {
    auto r = ParseProtoWire(c.input);
    // Must stop the test here, since error() may only be read from a failed result.
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace pellora::runner
