#pragma once
// URL parsing and serialising with the generic-URI rules the agent needs.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellora {

struct URL {
  std::string scheme;     // lower-cased, without "://"
  std::string user_info;  // raw, without "@"
  std::string host;       // "host" or "host:port" ("[::1]:80" for IPv6)
  std::string path;       // decoded
  std::string raw_path;   // escaped form when it differs from the default escaping of path
  std::string raw_query;  // without "?"
  std::string fragment;   // decoded, without "#"
  bool force_query = false;  // a "?" with nothing after it
  std::string opaque;        // rootless form after "scheme:" ("mailto:a@b" gives "a@b")
  std::string raw_fragment;  // escaped form when it differs from the default escaping of fragment
  bool omit_host = false;    // "scheme:/path": no "//" when written back
  bool has_user = false;     // an "@" was present, even with empty user info

  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;      // "" when none
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  std::string RequestURI() const;  // escaped path (or "/") plus "?query"
  std::string String() const;
  // The decoded query; malformed pairs are skipped.
  std::map<std::string, std::vector<std::string>> Query() const;
};

Result<URL> ParseURL(std::string_view raw);

// The URL text with a password in its user info replaced by "xxxxx", for logs. Text that does
// not parse is returned unchanged.
std::string RedactedURL(std::string_view raw);

// One path segment: everything but unreserved characters and sub-delims that are safe in a
// segment is percent-encoded; "/" becomes %2F.
std::string PathEscape(std::string_view s);
// Query component: space becomes "+".
std::string QueryEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

using QueryValues = std::map<std::string, std::vector<std::string>>;
// Fails with the first malformed pair ("invalid URL escape \"%zz\"", "invalid semicolon
// separator in query").
Result<QueryValues> ParseQuery(std::string_view raw_query);
// Adds every well-formed pair to m and reports the first malformed one, if any.
Status ParseQueryInto(std::string_view raw_query, QueryValues& m);
// "a=1&b=2", keys sorted, values in order.
std::string EncodeQuery(const QueryValues& v);

}  // namespace pellora
