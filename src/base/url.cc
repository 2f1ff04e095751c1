/*
 * Splits URL text into parts and puts them together again, with percent-encoding rules that depend
 * on the part. ParseURL cuts off the fragment, then ParseNoFragment takes scheme, query, authority
 * and path in that order. Path and fragment are stored decoded, with the raw text beside them when
 * plain escaping would not rebuild it; writing uses the raw text if it still decodes to the stored
 * value. The query stays raw in the URL and is decoded on request by the functions at the end.
 */
#include "base/url.h"

#include "base/text.h"

namespace pellora {

namespace {

// The URL part being handled: decides which bytes ShouldEscape lets stand, which ones Unescape
// refuses, and whether '+' means a blank.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked c with IsHex.
unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// Returns false for bytes that may stand as they are. Bytes from 0x80 up, '%' and '#' come out
// true in every mode, so a literal '%' is written as %25.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    // These characters are escaped where they could be read as delimiters: ':' in user info, where
    // it ends the name, and '/' in a single path segment, but neither in a whole path. The host
    // modes arrive here with '/', '?' and '@', which fall through and are escaped.
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Without the unsigned cast, a byte such as 0xC3 could be negative and give a table index
    // below zero.
    const auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return Error("invalid URL escape " + Quote(s)); }

// Works in two passes: the first checks the whole text and stops at the first bad spot, so the
// second can read two hex digits after a '%' without looking. For "a%4" the error quotes "%4", as
// substr clips at the end.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      // A host may only percent-encode non-ASCII bytes, save %25 before an IPv6 zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      if (mode == Mode::kZone) {
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // In a zone, an escape may stand for '%', a blank or a byte that a host may hold
        // unescaped: %41 passes as 'A', while %2F and bytes from 0x80 up fail.
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return Fail(EscapeError(s.substr(i, 3)));
        }
      }
      i += 3;
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return Fail(Error("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 3;
    } else {
      out.push_back(c == '+' && mode == Mode::kQueryComponent ? ' ' : c);
      ++i;
    }
  }
  return out;
}

// Tells whether raw text may be written out unchanged. It admits characters that Escape would
// encode, such as '!' in a path, so /a!b keeps its form. '%' passes here because RawMatches has
// Unescape check the digits afterwards.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Accepts empty text, or ':' followed by digits or by nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Runs on the text before decoding. '@' is allowed because ParseAuthority splits at the last one,
// leaving earlier ones in the user info.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The port is checked before decoding and stays in the returned host; SplitHostPort separates it
// later.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(Error("missing ']' in host"));
    const std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Error("invalid port " + Quote(colon_port) + " after host"));
    }
    // A zone has its own escape rules, so the host is decoded in three pieces: [fe80::1%25en0]:80
    // splits into "[fe80::1", "%25en0" and "]:80", and the result is [fe80::1%en0]:80.
    const size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return Fail(h1.error());
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return Fail(h2.error());
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return Fail(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Error("invalid port " + Quote(colon_port) + " after host"));
    }
  }
  return Unescape(host, Mode::kHost);
}

// A failure may leave u.host already set, so the caller must drop u, as ParseNoFragment does.
Status ParseAuthority(std::string_view authority, URL& u) {
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail(Error("net/url: invalid userinfo"));
  // Both halves must decode even though the raw form is what is kept.
  const size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return Fail(name.error());
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return Fail(pass.error());
  }
  u.user_info = std::string(userinfo);
  // Marks user info that is present but empty, so "//@h" keeps its '@' in String.
  u.has_user = true;
  return {};
}

// Both views point into the text given to GetScheme; an empty scheme means none was found.
struct SchemeSplit {
  std::string_view scheme, rest;
};

// A scheme starts with a letter and runs to the first ':'. If another character interrupts it, as
// in "/a:b", or it starts with a digit, the whole text is returned as the rest.
Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

Result<URL> ParseNoFragment(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail(Error("net/url: invalid control character in URL"));
    }
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = GetScheme(raw);
  if (!split) return Fail(split.error());
  u.scheme = ToLower(split->scheme);
  std::string_view rest = split->rest;
  const size_t q = rest.find('?');
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // Text such as localhost:80 ends here too, with scheme localhost and opaque 80.
    if (!u.scheme.empty()) {
      // Rootless, as in mailto:user@example.com.
      u.opaque = std::string(rest);
      return u;
    }
    // "cache_object:foo/bar" is a malformed scheme, not a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail(Error("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, u); !st) return Fail(st.error());
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  // /a%2Fb decodes to /a/b, which Escape would write as /a/b, so raw_path is needed to keep the
  // encoded slash.
  if (Escape(u.path, Mode::kPath) != rest) u.raw_path = std::string(rest);
  return u;
}

// Rejects a raw text that no longer belongs to the decoded one, for instance after a caller
// changed path but not raw_path. The decoded text is then escaped afresh.
bool RawMatches(const std::string& decoded, const std::string& raw, Mode mode) {
  if (raw.empty() || !ValidEncoded(raw, mode)) return false;
  auto p = Unescape(raw, mode);
  return p && *p == decoded;
}

// The views point into host_port, which must outlive them. In [::1] the last colon is followed by
// "1]", which is no port, so just the brackets go; [::1]:80 gives ::1 and 80.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port, port;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string URL::Hostname() const { return std::string(SplitHostPort(host).first); }
std::string URL::Port() const { return std::string(SplitHostPort(host).second); }

std::string URL::EscapedPath() const {
  if (RawMatches(path, raw_path, Mode::kPath)) return raw_path;
  // Escape would turn the star into %2A.
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (RawMatches(fragment, raw_fragment, Mode::kFragment)) return raw_fragment;
  return Escape(fragment, Mode::kFragment);
}

// The fragment is left out, and an empty path becomes "/", so //h?x=1 gives /?x=1. ParseURL does
// not produce an opaque that starts with "//"; that branch serves values set by a caller.
std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    const bool user = has_user || !user_info.empty();
    if (!scheme.empty() || !host.empty() || user) {
      // omit_host counts just while host and user are both absent, so a host set after parsing is
      // still written.
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += user_info;
          out += '@';
        }
        // The '%' before a decoded zone becomes %25 again here.
        if (!host.empty()) out += Escape(host, Mode::kHost);
      }
    }
    const std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // "this:that" as a first segment would read as a scheme.
      if (std::string_view(p).substr(0, p.find('/')).find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

QueryValues URL::Query() const {
  QueryValues v;
  // Malformed pairs are left out; the valid ones are the answer.
  (void)ParseQueryInto(raw_query, v);
  return v;
}

Result<URL> ParseURL(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view u = raw.substr(0, hash);
  auto url = ParseNoFragment(u);
  if (!url) return Fail(Error("parse " + Quote(u) + ": " + url.error().Text(), url.error()));
  if (hash == std::string_view::npos) return url;
  const std::string_view frag = raw.substr(hash + 1);
  // An empty fragment is not recorded, so "/a#" comes back from String as "/a".
  if (frag.empty()) return url;
  auto f = Unescape(frag, Mode::kFragment);
  if (!f) return Fail(Error("parse " + Quote(raw) + ": " + f.error().Text(), f.error()));
  url->fragment = std::move(*f);
  if (Escape(url->fragment, Mode::kFragment) != frag) url->raw_fragment = std::string(frag);
  return url;
}

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

// Adds to m without clearing it. A bad pair is skipped, reading goes on, and the first error is
// returned at the end: a=1&b=%zz&a=2 gives a the values 1 and 2, and the error names %zz.
Status ParseQueryInto(std::string_view query, QueryValues& m) {
  std::optional<Error> first;
  while (!query.empty()) {
    std::string_view key = query;
    if (const size_t amp = query.find('&'); amp != std::string_view::npos) {
      key = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    if (key.find(';') != std::string_view::npos) {
      if (!first) first = Error("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    if (const size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    // Decoding comes after the splitting, so %26 and %3D are data and not separators.
    auto k = QueryUnescape(key);
    if (!k) {
      if (!first) first = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!first) first = v.error();
      continue;
    }
    m[std::move(*k)].push_back(std::move(*v));
  }
  if (first) return Fail(std::move(*first));
  return {};
}

// Stricter than URL::Query: one bad pair fails the call and the pairs already read are dropped.
Result<QueryValues> ParseQuery(std::string_view raw_query) {
  QueryValues m;
  if (auto st = ParseQueryInto(raw_query, m); !st) return Fail(st.error());
  return m;
}

// A key is repeated for its values, and one with an empty list writes nothing: a with "1" and "b
// c" gives a=1&a=b+c.
std::string EncodeQuery(const QueryValues& v) {
  std::string out;
  for (const auto& [k, vs] : v) {
    const std::string key = QueryEscape(k);
    for (const auto& val : vs) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(val);
    }
  }
  return out;
}

std::string RedactedURL(std::string_view raw) {
  auto u = ParseURL(raw);
  if (!u) return std::string(raw);
  // user_info is still raw, so a colon inside the name is %3A there and the first ':' marks the
  // start of the password.
  auto colon = u->user_info.find(':');
  if (colon == std::string::npos) return std::string(raw);
  u->user_info = u->user_info.substr(0, colon + 1) + "xxxxx";
  return u->String();
}

}  // namespace pellora
