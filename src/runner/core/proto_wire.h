#pragma once
// The protocol-buffer wire format, as far as the metrics export needs it: a writer for varints,
// fixed64 values and length-delimited fields, and a reader that splits one message into its
// fields by number and wire type without knowing the schema.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellora::runner {

enum class ProtoWireType : uint8_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Appends fields to one message. Callers write fields in field-number order and leave out proto3
// defaults themselves, which keeps the bytes identical to a generated serialiser's.
class ProtoWriter {
 public:
  void Varint(int field, uint64_t value);
  void Fixed64(int field, uint64_t value);
  void Double(int field, double value);
  // Strings, bytes and embedded messages (another writer's Bytes()).
  void LengthDelimited(int field, std::string_view value);
  // Proto3 string fields: an empty one is not written.
  void NonEmptyString(int field, std::string_view value) {
    if (!value.empty()) LengthDelimited(field, value);
  }

  const std::string& Bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Tag(int field, ProtoWireType type);
  void RawVarint(uint64_t value);

  std::string out_;
};

struct ProtoField {
  int number = 0;
  ProtoWireType type = ProtoWireType::kVarint;
  uint64_t number_value = 0;  // varint, fixed64 and fixed32 fields
  std::string_view bytes;     // length-delimited fields; points into the parsed input
};

// The fields of one message in wire order. Truncated input, a field number of 0, groups and
// unknown wire types are errors.
Result<std::vector<ProtoField>> ParseProtoWire(std::string_view message);

}  // namespace pellora::runner
