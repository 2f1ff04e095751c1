#pragma once
// JSON reading without exceptions, and output with fixed key order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace pellora {

using Json = nlohmann::json;                // reading
using OrderedJson = nlohmann::ordered_json;  // writing: keys stay in insertion order

// Never throws; a parse failure is an Error naming the position.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// Field readers for peer input: absent or null gives nullopt/def; a wrong type is an Error
// `json: field "name" is a number, not a string`.
Result<std::optional<std::string>> JsonOptString(const Json& obj, std::string_view key);
Result<std::optional<int64_t>> JsonOptInt(const Json& obj, std::string_view key);
Result<std::optional<bool>> JsonOptBool(const Json& obj, std::string_view key);
Result<std::optional<double>> JsonOptNumber(const Json& obj, std::string_view key);
// Lenient forms for optional decorations: a missing or wrong-typed field gives def.
std::string JsonString(const Json& obj, std::string_view key, std::string def = "");
int64_t JsonInt(const Json& obj, std::string_view key, int64_t def = 0);
bool JsonBool(const Json& obj, std::string_view key, bool def = false);

struct DumpOptions {
  int indent = -1;         // -1: compact; 2: two-space indent
  bool html_safe = false;  // <, > and & as \u003c \u003e \u0026 (U+2028/U+2029 are always escaped)
  bool final_newline = false;
};
// Appends s as a JSON string, byte for byte what DumpJson (compact, not HTML-safe) writes for it,
// without building a JSON value: plain ASCII is copied, anything else goes the DumpJson way.
void AppendJsonString(std::string& out, std::string_view s);

// Invalid UTF-8 is replaced, never thrown on.
std::string DumpJson(const OrderedJson& j, DumpOptions o = {});
std::string DumpJson(const Json& j, DumpOptions o = {});  // keys sorted (nlohmann::json's order)

}  // namespace pellora
