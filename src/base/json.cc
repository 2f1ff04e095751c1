/*
 * Parses, reads and writes JSON on top of nlohmann's library. Parse and Dump are templates behind
 * the public functions, so both JSON types behave alike. The field readers share Field, which
 * treats a missing key, a null and a non-object as no value; the JsonOpt readers then report a
 * wrong type as an error, while JsonString, JsonInt and JsonBool fall back to the caller's
 * default. AppendJsonString writes simple strings itself and leaves harder ones to DumpJson.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

namespace pellora {

namespace {

// Collects the first syntax error's message without building anything.
template <class J>
struct ErrorSax : nlohmann::json_sax<J> {
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // Stays empty until parse_error sets it; Parse relies on that to choose its fallback text.
  std::string message;

  // Returning true from a value callback tells the parser to go on; the values themselves are
  // dropped.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false stops the parser, so the message of the first error is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    message = ex.what();
    return false;
  }
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the tag helps nobody.
std::string StripTag(std::string m) {
  if (!m.empty() && m[0] == '[') {
    const size_t end = m.find("] ");
    if (end != std::string::npos) m.erase(0, end + 2);
  }
  return m;
}

// The first pass runs with exceptions off and marks bad input only as discarded, without a reason.
// A second pass through ErrorSax fetches the message, so only failing input pays for it. The catch
// turns whatever is still thrown into an error result.
template <class J>
Result<J> Parse(std::string_view text) {
  try {
    J j = J::parse(text.begin(), text.end(), nullptr, false);
    if (!j.is_discarded()) return j;
    ErrorSax<J> sax;
    J::sax_parse(text.begin(), text.end(), &sax);
    if (sax.message.empty()) sax.message = "malformed input";
    return Fail(Error("invalid JSON: " + StripTag(std::move(sax.message))));
  } catch (const std::exception& e) {
    return Fail(Error("invalid JSON: " + StripTag(e.what())));
  }
}

// The result points into `obj`, so it must not be used after `obj` is changed or destroyed.
const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string TypeName(const Json& v) { return v.is_boolean() ? "boolean" : std::string(v.type_name()); }

// A string read as an integer gives: json: field "n" is a string, not an integer. "an" is for
// array and object on one side and integer on the other.
Error WrongType(std::string_view key, const Json& v, std::string_view want) {
  return Error("json: field \"" + std::string(key) + "\" is " + (v.is_array() || v.is_object() ? "an " : "a ") +
               TypeName(v) + ", not " + (want == "integer" ? "an " : "a ") + std::string(want));
}

std::optional<int64_t> AsInt(const Json& v) {
  // is_number_integer is true for unsigned values too. Those go to the next branch, since read as
  // int64_t a value above its maximum would turn negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // Peers written in JavaScript may send 5.0 for 5.
    const double d = v.get<double>();
    // The bounds are -2^63 and 2^63. The upper one is excluded because 2^63 does not fit int64_t,
    // and its maximum has no exact double. So 5.0 gives 5, while 5.5, NaN and 1e19 give nothing.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

// <, >, & and the two JavaScript line terminators only ever occur inside strings of dumped
// JSON, so a pass over the text is enough. U+2028/U+2029 are escaped always, as
// encoding/json does.
std::string Escape(std::string s, bool html_safe) {
  // Counting the growth first lets text with nothing to escape go back unchanged, and other text
  // be built with one reservation.
  size_t extra = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (html_safe && (c == '<' || c == '>' || c == '&')) extra += 5;
    if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      extra += 3;
    }
  }
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (html_safe && c == '<') {
      out.append("\\u003c");
    } else if (html_safe && c == '>') {
      out.append("\\u003e");
    } else if (html_safe && c == '&') {
      out.append("\\u0026");
    } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out.append(s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
      // Skips the other two bytes of the sequence; the loop itself steps over the first.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <class J>
std::string Dump(const J& j, DumpOptions o) {
  std::string s;
  try {
    // Any negative indent becomes -1, nlohmann's compact form. Invalid UTF-8 is replaced by U+FFFD
    // and does not throw.
    s = j.dump(o.indent < 0 ? -1 : o.indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    s = "null";  // only reachable on allocation failure
  }
  s = Escape(std::move(s), o.html_safe);
  if (o.final_newline) s.push_back('\n');
  return s;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text); }

Result<std::optional<std::string>> JsonOptString(const Json& obj, std::string_view key) {
  const Json* v = Field(obj, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return Fail(WrongType(key, *v, "string"));
  return std::optional<std::string>(v->get_ref<const std::string&>());
}

Result<std::optional<int64_t>> JsonOptInt(const Json& obj, std::string_view key) {
  const Json* v = Field(obj, key);
  if (v == nullptr) return std::optional<int64_t>();
  // Separates two failures: a string gets the type message, while a number such as 1.5 or 2^63
  // gets the range message below.
  if (!v->is_number()) return Fail(WrongType(key, *v, "integer"));
  auto i = AsInt(*v);
  if (!i) return Fail(Error("json: field \"" + std::string(key) + "\" is not an integer in range"));
  return std::optional<int64_t>(*i);
}

Result<std::optional<bool>> JsonOptBool(const Json& obj, std::string_view key) {
  const Json* v = Field(obj, key);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_boolean()) return Fail(WrongType(key, *v, "boolean"));
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<double>> JsonOptNumber(const Json& obj, std::string_view key) {
  const Json* v = Field(obj, key);
  if (v == nullptr) return std::optional<double>();
  if (!v->is_number()) return Fail(WrongType(key, *v, "number"));
  // Integers count as numbers here; beyond 2^53 the double may be rounded.
  return std::optional<double>(v->get<double>());
}

std::string JsonString(const Json& obj, std::string_view key, std::string def) {
  const Json* v = Field(obj, key);
  if (v == nullptr || !v->is_string()) return def;
  return v->get<std::string>();
}

int64_t JsonInt(const Json& obj, std::string_view key, int64_t def) {
  const Json* v = Field(obj, key);
  if (v == nullptr) return def;
  // AsInt gives nothing for non-numbers as well, so the string "5" and the number 5.5 both yield
  // `def`.
  return AsInt(*v).value_or(def);
}

bool JsonBool(const Json& obj, std::string_view key, bool def) {
  const Json* v = Field(obj, key);
  if (v == nullptr || !v->is_boolean()) return def;
  return v->get<bool>();
}

void AppendJsonString(std::string& out, std::string_view s) {
  const size_t start = out.size();
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Such bytes need no escape and stay in the current run, which is copied in one piece later.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
    if (c == '"' || c == '\\' || c == '\t') {
      out.append(s.substr(run, i - run));
      out.push_back('\\');
      out.push_back(c == '\t' ? 't' : static_cast<char>(c));
      // The run restarts behind the escaped byte: for a"b the pieces are a, then \", then b.
      run = i + 1;
      continue;
    }
    // Control bytes and UTF-8 (valid or not): the general encoder's exact output.
    out.resize(start);
    // DumpJson encodes all of `s` with its own quotes, which is why the partial output, opening
    // quote included, was cut off first.
    out.append(DumpJson(OrderedJson(std::string(s))));
    return;
  }
  // Copies what follows the last escape. For an empty `s` that is nothing, and the result is two
  // quotes.
  out.append(s.substr(run));
  out.push_back('"');
}

std::string DumpJson(const OrderedJson& j, DumpOptions o) { return Dump(j, o); }
std::string DumpJson(const Json& j, DumpOptions o) { return Dump(j, o); }

}  // namespace pellora
