#include "base/url.h"

#include <gtest/gtest.h>

namespace pellora {
namespace {

struct ParseCase {
  std::string in;
  URL want;
  std::string out;  // String(); empty means same as in
};

void ExpectSame(const URL& got, const URL& want, const std::string& in) {
  EXPECT_EQ(got.scheme, want.scheme) << in;
  EXPECT_EQ(got.user_info, want.user_info) << in;
  EXPECT_EQ(got.host, want.host) << in;
  EXPECT_EQ(got.path, want.path) << in;
  EXPECT_EQ(got.raw_path, want.raw_path) << in;
  EXPECT_EQ(got.raw_query, want.raw_query) << in;
  EXPECT_EQ(got.fragment, want.fragment) << in;
  EXPECT_EQ(got.raw_fragment, want.raw_fragment) << in;
  EXPECT_EQ(got.force_query, want.force_query) << in;
  EXPECT_EQ(got.opaque, want.opaque) << in;
}

URL Make(std::string scheme, std::string host, std::string path, std::string raw_path = "",
         std::string raw_query = "") {
  URL u;
  u.scheme = std::move(scheme);
  u.host = std::move(host);
  u.path = std::move(path);
  u.raw_path = std::move(raw_path);
  u.raw_query = std::move(raw_query);
  return u;
}

TEST(ParseURL, SplitsAndWritesBack) {
  std::vector<ParseCase> cases = {
      {"http://www.example.com", Make("http", "www.example.com", ""), ""},
      {"http://www.example.com/", Make("http", "www.example.com", "/"), ""},
      {"HTTPS://Example.COM/a", Make("https", "Example.COM", "/a"), "https://Example.COM/a"},
      {"http://h/file%20one%26two", Make("http", "h", "/file one&two", "/file%20one%26two"), ""},
      {"http://h/a%2Fb%20c/d", Make("http", "h", "/a/b c/d", "/a%2Fb%20c/d"), ""},
      {"http://h/a%20b", Make("http", "h", "/a b"), ""},  // default escaping: no raw form kept
      {"http://h/p?b=2&a=1", Make("http", "h", "/p", "", "b=2&a=1"), ""},
      {"http://[::1]:8080/x", Make("http", "[::1]:8080", "/x"), ""},
      {"http://[fe80::1%25en0]:80/", Make("http", "[fe80::1%en0]:80", "/"), ""},
      {"file:///tmp/x", Make("file", "", "/tmp/x"), ""},
      {"/api/v1/runners?x=1", Make("", "", "/api/v1/runners", "", "x=1"), ""},
      {"relative/path", Make("", "", "relative/path"), ""},
      {"//host.example/p", Make("", "host.example", "/p"), ""},
      {"", Make("", "", ""), ""},
  };
  {
    URL u = Make("http", "h", "/p");
    u.force_query = true;
    cases.push_back({"http://h/p?", u, ""});
  }
  {
    URL u = Make("http", "h", "/p");
    u.fragment = "a b";
    cases.push_back({"http://h/p#a%20b", u, ""});
  }
  {
    URL u = Make("http", "h", "/p");
    u.fragment = "x/y";
    u.raw_fragment = "x%2Fy";
    cases.push_back({"http://h/p#x%2Fy", u, ""});
  }
  {
    URL u = Make("http", "example.com:8443", "/");
    u.user_info = "user:p%40ss";
    cases.push_back({"http://user:p%40ss@example.com:8443/", u, ""});
  }
  {
    URL u = Make("mailto", "", "");
    u.opaque = "ops@example.com";
    cases.push_back({"mailto:ops@example.com", u, ""});
  }
  {
    URL u = Make("http", "", "/p");
    cases.push_back({"http:/p", u, ""});
  }
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Text();
    ExpectSame(*u, c.want, c.in);
    EXPECT_EQ(u->String(), c.out.empty() ? c.in : c.out) << c.in;
  }
}

TEST(ParseURL, HostPortAndRequestURI) {
  const struct {
    const char* in;
    const char* hostname;
    const char* port;
    const char* request_uri;
  } cases[] = {
      {"http://h", "h", "", "/"},
      {"http://h:8080/a?b=c", "h", "8080", "/a?b=c"},
      {"http://[::1]:5555/ready", "::1", "5555", "/ready"},
      {"http://[::1]/", "::1", "", "/"},
      {"http://h:/x", "h", "", "/x"},
      {"http://h/a%2Fb?", "h", "", "/a%2Fb?"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->RequestURI(), c.request_uri) << c.in;
  }
}

TEST(ParseURL, RejectsMalformed) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://h:abc/", R"(parse "http://h:abc/": invalid port ":abc" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/p#%x", R"(parse "http://h/p#%x": invalid URL escape "%x")"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
      {"1:2/x", R"(parse "1:2/x": first path segment in URL cannot contain colon)"},
      {"http://us{er@h/", R"(parse "http://us{er@h/": net/url: invalid userinfo)"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().Text(), c.want);
  }
}

TEST(Escape, PathSegmentAndQuery) {
  const struct {
    std::string in;
    const char* path;
    const char* query;
  } cases[] = {
      {"", "", ""},
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a/b c", "a%2Fb%20c", "a%2Fb+c"},
      {"10%", "10%25", "10%25"},
      {"a+b=c&d:e@f$g", "a+b=c&d:e@f$g", "a%2Bb%3Dc%26d%3Ae%40f%24g"},
      {"a;b,c?d#e", "a%3Bb%2Cc%3Fd%23e", "a%3Bb%2Cc%3Fd%23e"},
      {"\u00e9\n", "%C3%A9%0A", "%C3%A9%0A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathUnescape(c.path).value_or("<error>"), c.in);
    EXPECT_EQ(QueryUnescape(c.query).value_or("<error>"), c.in);
  }
}

TEST(Escape, UnescapeDiffersOnPlusAndReportsBadEscapes) {
  EXPECT_EQ(PathUnescape("a%2Fb+c").value(), "a/b+c");
  EXPECT_EQ(QueryUnescape("a%2fb+c").value(), "a/b c");
  const struct {
    const char* in;
    const char* want;
  } bad[] = {
      {"%zz", R"(invalid URL escape "%zz")"},
      {"%", R"(invalid URL escape "%")"},
      {"%4", R"(invalid URL escape "%4")"},
      {"abc%f", R"(invalid URL escape "%f")"},
      {"%zzzzz", R"(invalid URL escape "%zz")"},
  };
  for (const auto& c : bad) {
    auto p = PathUnescape(c.in);
    ASSERT_FALSE(p.has_value()) << c.in;
    EXPECT_EQ(p.error().Text(), c.want);
    auto q = QueryUnescape(c.in);
    ASSERT_FALSE(q.has_value()) << c.in;
    EXPECT_EQ(q.error().Text(), c.want);
  }
}

TEST(Query, ParseAndEncode) {
  auto q = ParseQuery("b=2&a=1&&a=3&flag&sp=x+y%21");
  ASSERT_TRUE(q.has_value());
  const QueryValues want = {{"a", {"1", "3"}}, {"b", {"2"}}, {"flag", {""}}, {"sp", {"x y!"}}};
  EXPECT_EQ(*q, want);
  EXPECT_EQ(EncodeQuery(*q), "a=1&a=3&b=2&flag=&sp=x+y%21");
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"k y", {"v&w", "="}}, {"B", {"1"}}}), "B=1&k+y=v%26w&k+y=%3D");

  auto bad = ParseQuery("x=%zz&y=1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), R"(invalid URL escape "%zz")");
  auto semi = ParseQuery("a=1;b=2");
  ASSERT_FALSE(semi.has_value());
  EXPECT_EQ(semi.error().Text(), "invalid semicolon separator in query");

  // The lenient reading keeps the good pairs.
  QueryValues partial;
  EXPECT_FALSE(ParseQueryInto("x=%zz&y=1", partial).has_value());
  EXPECT_EQ(partial, (QueryValues{{"y", {"1"}}}));
}

// Composing control-plane endpoints: ids go in as one escaped path segment, and a query
// parameter is replaced with the query re-encoded in key order.
TEST(URLComposition, EscapedSegmentsSurviveAndQueryIsResorted) {
  const std::string id = "team/a b?c";
  const std::string composed = "http://cp.example:8080/api/runners/" + PathEscape(id) + "/lease";
  EXPECT_EQ(composed, "http://cp.example:8080/api/runners/team%2Fa%20b%3Fc/lease");
  auto u = ParseURL(composed);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->path, "/api/runners/team/a b?c/lease");
  EXPECT_EQ(u->String(), composed);
  EXPECT_EQ(u->RequestURI(), "/api/runners/team%2Fa%20b%3Fc/lease");

  auto p = ParseURL("http://cp.example/api/poll?z=1&leaseSeconds=5&a=x%2By");
  ASSERT_TRUE(p.has_value());
  QueryValues q = p->Query();
  q["leaseSeconds"] = {"120"};
  p->raw_query = EncodeQuery(q);
  EXPECT_EQ(p->String(), "http://cp.example/api/poll?a=x%2By&leaseSeconds=120&z=1");
}

TEST(URLComposition, EditedPathIsEscapedAgain) {
  auto u = ParseURL("http://h/a%2Fb");
  ASSERT_TRUE(u.has_value());
  // A raw form that no longer matches the path is ignored.
  u->path = "/other path";
  EXPECT_EQ(u->EscapedPath(), "/other%20path");
  EXPECT_EQ(u->String(), "http://h/other%20path");
  URL rel;
  rel.path = "a:b";
  EXPECT_EQ(rel.String(), "./a:b");
}

TEST(RedactedURL, HidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:s3cret@cp.example.com/api", "https://user:xxxxx@cp.example.com/api"},
      {"https://user@cp.example.com", "https://user@cp.example.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactedURL(in), want) << in;
}

}  // namespace
}  // namespace pellora
