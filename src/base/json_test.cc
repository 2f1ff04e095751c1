/*
 * Pins down the JSON helpers from both ends: text going in through the parsers and field readers,
 * and text coming out of the writers. The field tests read one shared document from Doc(), so
 * their expected values and error texts make sense only beside that literal. The writer tests
 * compare whole strings, so a change in key order, escaping or indentation fails them.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace pellora {
namespace {

TEST(ParseJson, ReadsValidDocuments) {
  auto j = ParseJson(R"({"b":[1,2],"a":{"x":null}})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["b"][1], 2);
  auto o = ParseOrderedJson(R"({"b":1,"a":2})");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->begin().key(), "b");  // insertion order kept
}

TEST(ParseJson, MalformedInputIsAnErrorNamingThePosition) {
  const std::string cases[] = {"", "{", R"({"a":tru})", "[1,]", "{\"a\":\"\xff\"}", "1 2", "nul"};
  for (const auto& in : cases) {
    auto j = ParseJson(in);
    ASSERT_FALSE(j.has_value()) << in;
    EXPECT_TRUE(j.error().Text().starts_with("invalid JSON: parse error at line 1, column ")) << j.error().Text();
    // nlohmann's own messages start with a bracketed exception id; the error text must not carry
    // it.
    EXPECT_EQ(j.error().Text().find("[json.exception"), std::string::npos) << j.error().Text();
    EXPECT_FALSE(ParseOrderedJson(in).has_value()) << in;
  }
}

TEST(ParseJson, DeepNestingDoesNotCrash) {
  // With 100000 levels, code that recursed once per bracket could exhaust the stack, in parsing or
  // in destroying the value. The closed form must parse and the unclosed one must come back as an
  // ordinary error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto j = ParseJson(deep);
  EXPECT_TRUE(j.has_value());
  auto bad = ParseJson(std::string(100000, '['));
  EXPECT_FALSE(bad.has_value());
}

const Json& Doc() {
  // Parsed once and dereferenced without a check, so the literal must stay valid JSON. "big" is
  // 2^64-1, which fits uint64_t but not int64_t, and "f" is stored as a floating-point number
  // although it has no fraction.
  static const Json doc = *ParseJson(R"({
    "s": "x", "n": 5, "neg": -7, "f": 2.0, "g": 2.5, "b": true, "z": null,
    "big": 18446744073709551615, "arr": [], "o": {}
  })");
  return doc;
}

TEST(JsonFields, StrictReadersTellAbsentFromWrongType) {
  EXPECT_EQ(JsonOptString(Doc(), "s").value(), "x");
  EXPECT_EQ(JsonOptString(Doc(), "missing").value(), std::nullopt);
  EXPECT_EQ(JsonOptString(Doc(), "z").value(), std::nullopt);
  EXPECT_EQ(JsonOptInt(Doc(), "n").value(), 5);
  EXPECT_EQ(JsonOptInt(Doc(), "neg").value(), -7);
  // 2.0 has no fraction, so the integer reader accepts it; 2.5 in "g" is refused in the table
  // below.
  EXPECT_EQ(JsonOptInt(Doc(), "f").value(), 2);
  EXPECT_EQ(JsonOptBool(Doc(), "b").value(), true);
  EXPECT_EQ(JsonOptNumber(Doc(), "g").value(), 2.5);
  EXPECT_EQ(JsonOptNumber(Doc(), "n").value(), 5.0);
  // Not an object at all: every field is absent.
  EXPECT_EQ(JsonOptString(Json::array({1}), "s").value(), std::nullopt);

  enum Kind { kString, kInt, kBool, kNumber };
  auto error_of = [](Kind kind, const char* key) -> std::string {
    switch (kind) {
      case kString: if (auto r = JsonOptString(Doc(), key); !r) return r.error().Text(); break;
      case kInt: if (auto r = JsonOptInt(Doc(), key); !r) return r.error().Text(); break;
      case kBool: if (auto r = JsonOptBool(Doc(), key); !r) return r.error().Text(); break;
      case kNumber: if (auto r = JsonOptNumber(Doc(), key); !r) return r.error().Text(); break;
    }
    // Reached when the reader succeeded. The marker equals none of the expected texts, so an
    // unexpected success fails the comparison.
    return "<no error>";
  };
  const struct {
    Kind kind;
    const char* key;
    const char* want;
  } errors[] = {
      {kString, "n", R"(json: field "n" is a number, not a string)"},
      {kString, "arr", R"(json: field "arr" is an array, not a string)"},
      {kInt, "s", R"(json: field "s" is a string, not an integer)"},
      {kInt, "g", R"(json: field "g" is not an integer in range)"},
      {kInt, "big", R"(json: field "big" is not an integer in range)"},
      {kBool, "n", R"(json: field "n" is a number, not a boolean)"},
      {kNumber, "b", R"(json: field "b" is a boolean, not a number)"},
      {kNumber, "o", R"(json: field "o" is an object, not a number)"},
  };
  for (const auto& e : errors) EXPECT_EQ(error_of(e.kind, e.key), e.want) << e.key;
}

TEST(JsonFields, LenientReadersFallBackToDefault) {
  EXPECT_EQ(JsonString(Doc(), "s"), "x");
  EXPECT_EQ(JsonString(Doc(), "n", "def"), "def");
  EXPECT_EQ(JsonString(Doc(), "missing", "def"), "def");
  EXPECT_EQ(JsonInt(Doc(), "n"), 5);
  EXPECT_EQ(JsonInt(Doc(), "s", 7), 7);
  // A number outside int64_t counts as unusable and gives the default, not a wrapped value such as
  // -1.
  EXPECT_EQ(JsonInt(Doc(), "big", 7), 7);
  EXPECT_EQ(JsonBool(Doc(), "b"), true);
  EXPECT_EQ(JsonBool(Doc(), "n", true), true);
  EXPECT_EQ(JsonBool(Json("text"), "b", true), true);
}

TEST(DumpJson, HtmlSafeEscapesOnlyWhenAsked) {
  // The second key contains "<" to show that keys are escaped like values.
  OrderedJson j = {{"html", "<b>&amp;</b>"}, {"k<", "x"}};
  EXPECT_EQ(DumpJson(j), R"({"html":"<b>&amp;</b>","k<":"x"})");
  EXPECT_EQ(DumpJson(j, {.html_safe = true}),
            R"({"html":"\u003cb\u003e\u0026amp;\u003c/b\u003e","k\u003c":"x"})");
  // Line and paragraph separators are always escaped; other text stays as UTF-8.
  OrderedJson sep = {{"s", "a\u2028b\u2029c \u00e9"}};
  EXPECT_EQ(DumpJson(sep), "{\"s\":\"a\\u2028b\\u2029c \u00e9\"}");
}

TEST(DumpJson, IndentsLikeMarshalIndentWithSortedKeys) {
  // Keys go in as b, a, c, d and y before x, but come out sorted at both levels. Empty containers
  // stay on one line even when indenting.
  Json j = {{"b", Json::array({1, 2})}, {"a", Json::array()}, {"c", Json::object()}, {"d", {{"y", 1}, {"x", "<"}}}};
  const std::string want =
      "{\n"
      "  \"a\": [],\n"
      "  \"b\": [\n"
      "    1,\n"
      "    2\n"
      "  ],\n"
      "  \"c\": {},\n"
      "  \"d\": {\n"
      "    \"x\": \"\\u003c\",\n"
      "    \"y\": 1\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(DumpJson(j, {.indent = 2, .html_safe = true, .final_newline = true}), want);
}

TEST(DumpJson, InvalidUTF8IsReplacedNotThrown) {
  // The literal is split because a hex escape takes as many hex digits as follow, and the "e" of
  // "end" is one. Two bad bytes give two replacement characters.
  OrderedJson j = {{"t", std::string("ok\xff\xfe" "end")}};
  std::string out;
  ASSERT_NO_THROW(out = DumpJson(j));
  EXPECT_EQ(out, "{\"t\":\"ok\ufffd\ufffdend\"}");
  EXPECT_TRUE(ParseJson(out).has_value());
}

TEST(AppendJsonString, SameBytesAsDumpJson) {
  // The entry with a NUL needs its explicit length of 15, since building from a plain literal
  // would stop at the NUL.
  const std::string cases[] = {
      "",
      "plain ascii words 0123 ~!@#$%^*()_+",
      "quote \" backslash \\ tab \t end",
      "<html> & friends",
      std::string("nul \0 and \x01 \x1f \x7f", 15),
      "cr \r lf \n bs \b ff \f",
      "utf-8 caf\xc3\xa9 \xe2\x9c\x93",
      "line separators \xe2\x80\xa8 \xe2\x80\xa9",
      "invalid \xff\xfe and cut \xe2\x9c",
  };
  for (const std::string& c : cases) {
    // Starting from a non-empty string shows that existing content is kept.
    std::string out = "prefix:";
    AppendJsonString(out, c);
    EXPECT_EQ(out, "prefix:" + DumpJson(OrderedJson(c))) << c;
  }
}

}  // namespace
}  // namespace pellora
