/*
 * Writes and reads protocol-buffer fields as raw bytes. On the writing side each public method
 * appends a tag and then the value to the one buffer out_, so call order is byte order. On the
 * reading side ParseProtoWire repeatedly takes a tag from the front of the input, lets its low
 * three bits choose how to read the value, and stops at the first error.
 */
#include "runner/core/proto_wire.h"

#include <bit>

#include <fmt/format.h>

namespace pellora::runner {

namespace {

// Field numbers have 29 bits, which together with the three wire-type bits fill a 32-bit tag.
constexpr uint32_t kMaxFieldNumber = (1u << 29) - 1;

void AppendLittleEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t ReadLittleEndian(std::string_view in, int bytes) {
  uint64_t v = 0;
  // The cast to unsigned char stops a byte such as 0x80 from being sign-extended over the higher
  // bits. The caller must have checked that enough bytes are present.
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

// Reads one varint from the front of `in`; at most ten bytes, the tenth carrying one bit.
Result<uint64_t> ReadVarint(std::string_view& in) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (in.empty()) return Fail("truncated varint");
    auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    // Nine bytes supply 63 bits, so the tenth may only be 0 or 1; a set continuation bit also
    // makes it greater than 1.
    if (i == 9 && b > 1) return Fail("varint overflows 64 bits");
    // Groups arrive lowest first: 0xac 0x02 gives 44 + (2 << 7) = 300.
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return Fail("varint overflows 64 bits");
}

}  // namespace

void ProtoWriter::RawVarint(uint64_t value) {
  // Zero skips the loop and still yields one byte, as a varint is never empty.
  while (value >= 0x80) {
    out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<char>(value));
}

void ProtoWriter::Tag(int field, ProtoWireType type) {
  // Field 16 with type 2 gives 130, which no longer fits seven bits and is written as 0x82 0x01.
  RawVarint((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(type));
}

void ProtoWriter::Varint(int field, uint64_t value) {
  Tag(field, ProtoWireType::kVarint);
  RawVarint(value);
}

void ProtoWriter::Fixed64(int field, uint64_t value) {
  Tag(field, ProtoWireType::kFixed64);
  AppendLittleEndian(out_, value, 8);
}

void ProtoWriter::Double(int field, double value) { Fixed64(field, std::bit_cast<uint64_t>(value)); }

void ProtoWriter::LengthDelimited(int field, std::string_view value) {
  Tag(field, ProtoWireType::kLengthDelimited);
  RawVarint(value.size());
  out_.append(value);
}

Result<std::vector<ProtoField>> ParseProtoWire(std::string_view in) {
  std::vector<ProtoField> fields;
  while (!in.empty()) {
    auto tag = ReadVarint(in);
    if (!tag) return Fail(Wrap(tag.error(), "field tag"));
    ProtoField f;
    const uint64_t number = *tag >> 3;
    // Checked while still 64 bits wide, so the cast to int below cannot change the number.
    if (number == 0 || number > kMaxFieldNumber) return Fail(fmt::format("invalid field number {}", number));
    f.number = static_cast<int>(number);
    switch (*tag & 7) {
      case 0: {
        f.type = ProtoWireType::kVarint;
        auto v = ReadVarint(in);
        if (!v) return Fail(Wrap(v.error(), fmt::format("field {}", f.number)));
        f.number_value = *v;
        break;
      }
      case 1:
      case 5: {
        f.type = (*tag & 7) == 1 ? ProtoWireType::kFixed64 : ProtoWireType::kFixed32;
        const int size = f.type == ProtoWireType::kFixed64 ? 8 : 4;
        if (in.size() < static_cast<size_t>(size)) return Fail(fmt::format("field {}: truncated fixed value", f.number));
        f.number_value = ReadLittleEndian(in, size);
        in.remove_prefix(size);
        break;
      }
      case 2: {
        f.type = ProtoWireType::kLengthDelimited;
        auto len = ReadVarint(in);
        if (!len) return Fail(Wrap(len.error(), fmt::format("field {} length", f.number)));
        // Compared as 64-bit values before narrowing to size_t; remove_prefix beyond the end would
        // be undefined.
        if (*len > in.size()) return Fail(fmt::format("field {}: length {} beyond the message", f.number, *len));
        f.bytes = in.substr(0, static_cast<size_t>(*len));
        in.remove_prefix(static_cast<size_t>(*len));
        break;
      }
      default:
        return Fail(fmt::format("field {}: unsupported wire type {}", f.number, *tag & 7));
    }
    // Repeated field numbers stay separate entries; nothing is merged.
    fields.push_back(f);
  }
  return fields;
}

}  // namespace pellora::runner
