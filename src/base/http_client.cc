/*
 * Runs one HTTP exchange per call of HttpClient::Do on fresh libcurl easy and multi handles, and
 * returns the response or an error that starts with the method and the URL without its query. Do
 * checks the request, turns it into header lines and options, and drives the transfer in a loop on
 * the calling thread. Inside curl_multi_perform libcurl calls the header, write and read
 * callbacks, which share one Transfer with Do: they store headers, body, time of last progress and
 * a reason for aborting, and the loop reads these to apply its limits. The caller's on_headers
 * runs once, ahead of any body data.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/text.h"

namespace pellora {

namespace {

// The characters HTTP allows in a token. Space, colon, control bytes and non-ASCII bytes fail; so
// does NUL, because the string_view does not include the literal's terminator.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty check is needed because all_of is true for an empty range. Do applies this test to the
// method as well.
bool ValidHeaderName(std::string_view n) { return !n.empty() && std::all_of(n.begin(), n.end(), IsTokenChar); }

// A CR or LF would end the header line and turn the rest of the value into a further field; a NUL
// would cut the C string given to curl_slist_append.
bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "GET" -> "Get", as in the usual `Get "url": ...` error texts.
std::string MethodOp(std::string_view m) {
  std::string s(m);
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
  }
  return s;
}

// Makes a message fit after a colon: "Connection refused" becomes "connection refused", while "SSL
// connect error" stays, as a second capital marks an abbreviation.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string ErrnoText(int e) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(e, buf, sizeof buf);
  // Copies the text into a string while buf still exists.
  return LowerFirst(s);
}

struct UrlParts {
  std::string display;  // scheme://host[:port]/path, no user info, query or fragment
  std::string host;
  std::string port;
  bool loopback = false;
};

// Gives "" for a part the URL does not have as well as for an error. The text is allocated by
// libcurl and has to go back through curl_free.
std::string CurlUrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return "";
  std::string s(v);
  curl_free(v);
  return s;
}

// Serves error texts and the proxy decision; libcurl parses the request's URL again for the
// transfer itself. It reports no error: if no URL handle can be had, the parts stay empty and
// loopback stays false.
UrlParts InspectUrl(const std::string& url) {
  UrlParts p;
  CURLU* u = curl_url();
  if (u == nullptr) return p;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    std::string scheme = CurlUrlPart(u, CURLUPART_SCHEME);
    p.host = CurlUrlPart(u, CURLUPART_HOST);
    // With this flag an https URL that names no port yields 443, which the dial error needs. The
    // second query, without the flag, stays empty then, so the display shows a port only where the
    // URL has one.
    p.port = CurlUrlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    std::string explicit_port = CurlUrlPart(u, CURLUPART_PORT);
    std::string path = CurlUrlPart(u, CURLUPART_PATH);
    p.display = scheme + "://" + p.host + (explicit_port.empty() ? "" : ":" + explicit_port) + path;
    std::string h = ToLower(p.host);
    // libcurl returns an IPv6 host in brackets; "[::1]" becomes "::1" for the comparison below.
    if (!h.empty() && h.front() == '[') h = h.substr(1, h.size() - 2);
    p.loopback = h == "localhost" || HasSuffix(h, ".localhost") || h == "::1" || HasPrefix(h, "127.");
  } else {
    // Unparseable: show only what precedes a query, never the whole text.
    p.display = url.substr(0, url.find_first_of("?#"));
    if (auto at = p.display.find('@'); at != std::string::npos) {
      auto scheme_end = p.display.find("://");
      p.display =
          (scheme_end == std::string::npos ? "" : p.display.substr(0, scheme_end + 3)) + p.display.substr(at + 1);
    }
  }
  curl_url_cleanup(u);
  return p;
}

// One exchange's state, shared with the libcurl callbacks.
struct Transfer {
  // Both pointers are borrowed. They stay valid because Do returns only after the transfer has
  // been taken down.
  const HttpRequest* req = nullptr;
  const HttpClientOptions* opts = nullptr;

  // Response parsing: each status line starts a new response; only the last one counts.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // of the response being read
  HttpHeaders headers;                                      // of the final response
  bool in_block = false;                                    // between a status line and its blank line
  bool final_headers = false;                               // the final response's headers are complete
  bool headers_delivered = false;
  bool redirect_skipped = false;  // a followed redirect's body is dropped
  // Runs over the whole exchange: status lines, interim responses, redirects and trailers all add
  // to it, and nothing resets it.
  size_t header_bytes = 0;
  // Stays empty when the request has an on_body callback.
  std::string body;

  // Request body streaming.
  int64_t sent = 0;
  bool upload_done = false;

  std::optional<SteadyTime> header_deadline;
  SteadyTime last_progress{};  // the last byte that went out or came in
  std::optional<Error> abort;  // why a callback stopped the transfer
};

// Can be reached from the header callback, the write callback and the end of Do. The flag is set
// before the call, so an on_headers that throws is not called a second time.
void DeliverHeaders(Transfer* t) {
  if (t->headers_delivered) return;
  t->headers_delivered = true;
  if (t->req->on_headers) t->req->on_headers(t->status, t->headers);
}

// Rethrows to find out the type, so ep must not be null. Values that do not derive from
// std::exception get a fixed text.
std::string ExceptionText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl hands over one complete header line per call. Returning anything but n stops the
// transfer, and t->abort then holds the reason that Do reports. The outer try is needed because an
// exception, from on_headers for example, must not pass through libcurl's C frames.
size_t HeaderCallback(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nitems;
  if (n > 0) t->last_progress = SteadyNow();
  try {
    t->header_bytes += n;
    if (t->header_bytes > t->opts->max_response_header_bytes) {
      t->abort = Errorf("response headers exceed {} bytes", t->opts->max_response_header_bytes);
      return 0;
    }
    std::string_view line(buf, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (HasPrefix(line, "HTTP/")) {
      if (t->final_headers) return n;  // trailers cannot start a response
      t->status = 0;
      // Reads the three characters after the first space: for "HTTP/1.1 404 Not Found" v goes 4,
      // 40, 404. A non-digit among them makes the status 0.
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto code = line.substr(sp + 1, 3);
        int v = 0;
        for (char c : code) {
          if (c < '0' || c > '9') {
            v = 0;
            break;
          }
          v = v * 10 + (c - '0');
        }
        t->status = v;
      }
      t->fields.clear();
      t->in_block = true;
      return n;
    }
    if (!t->in_block) return n;  // trailers after the body
    if (line.empty()) {
      t->in_block = false;
      // An interim response such as 103 ends here. Its fields are dropped when the next status
      // line clears them, and the header limit keeps running.
      if (t->status >= 100 && t->status < 200) return n;  // interim response
      t->header_deadline.reset();
      HttpHeaders h;
      for (auto& [k, v] : t->fields) h.Add(std::move(k), std::move(v));
      t->fields.clear();
      // Without a Location libcurl has nowhere to go, so such a redirect falls through and is
      // delivered as the final response.
      if (t->opts->follow_redirects && IsRedirect(t->status) && h.Has("Location")) {
        t->redirect_skipped = true;
        return n;
      }
      t->redirect_skipped = false;
      t->headers = std::move(h);
      t->final_headers = true;
      DeliverHeaders(t);
      return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->fields.empty()) {
      // Obsolete line folding: continues the previous value.
      t->fields.back().second.append(" ").append(TrimSpace(line));
      return n;
    }
    auto colon = line.find(':');
    // A line without a colon is skipped rather than failing the response. The split is at the
    // first colon, so a value may contain more of them.
    if (colon == std::string_view::npos) return n;
    t->fields.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                           std::string(TrimSpace(line.substr(colon + 1))));
    return n;
  } catch (...) {
    t->abort = Error("response headers: " + ExceptionText(std::current_exception()));
    return 0;
  }
}

// Returning a count other than n stops the transfer with t->abort as the reason. Exceptions from
// on_body or on_headers are caught here, as in HeaderCallback.
size_t WriteCallback(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  if (n > 0) t->last_progress = SteadyNow();
  try {
    if (!t->final_headers) {
      // Claims the redirect's bytes as consumed; returning less would abort the transfer before
      // the next hop.
      if (t->redirect_skipped) return n;
      // A response without a header block (HTTP/0.9 style) still gets its callback first.
      t->final_headers = true;
    }
    DeliverHeaders(t);
    // For an empty chunk 0 equals n, so this is no abort.
    if (n == 0) return 0;
    // A streaming caller gets the data as it arrives. Nothing is kept in t->body, and
    // max_body_bytes does not apply.
    if (t->req->on_body) {
      if (!t->req->on_body(std::string_view(ptr, n))) {
        t->abort = Error("response body aborted");
        return 0;
      }
      return n;
    }
    // Checked before appending, so the stored body stays within the limit: with a limit of 10 and
    // 8 bytes held, a chunk of 3 aborts. The caller gets an error, not a shortened body.
    if (t->body.size() + n > t->opts->max_body_bytes) {
      t->abort = Errorf("response body exceeds {} bytes", t->opts->max_body_bytes);
      return 0;
    }
    t->body.append(ptr, n);
    return n;
  } catch (...) {
    t->abort = Error("response body: " + ExceptionText(std::current_exception()));
    return 0;
  }
}

// Supplies a streamed request body. Returning 0 tells libcurl that the body is complete;
// CURL_READFUNC_ABORT stops the transfer.
size_t ReadCallback(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t cap = size * nitems;
  const int64_t want = t->req->body_size;
  // Asks for no more than what is left of a declared size: with body_size 10 and 8 bytes sent, cap
  // is 2, and on the next call 0, which ends the body without calling the reader again. A negative
  // body_size means the length is unknown and the reader's 0 marks the end.
  if (want >= 0) cap = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), want - t->sent));
  auto finish = [t] {
    t->upload_done = true;
    // The response-header limit counts from the end of the body, not the start of a long upload.
    if (t->opts->response_header_timeout && !t->final_headers) {
      t->header_deadline = SteadyNow() + *t->opts->response_header_timeout;
    }
    return size_t{0};
  };
  if (cap == 0) return finish();
  // The reader returns the number of bytes it stored, 0 at the end of the body, or a negative
  // value to give up.
  int64_t r = 0;
  try {
    r = t->req->body_reader(buf, cap);
  } catch (...) {
    t->abort = Error("read request body: " + ExceptionText(std::current_exception()));
    return CURL_READFUNC_ABORT;
  }
  if (r < 0) {
    t->abort = Error("read request body: aborted");
    return CURL_READFUNC_ABORT;
  }
  if (r == 0) {
    // Ending early would leave the server waiting for the rest of the declared length, so this is
    // an error and not the end of the body.
    if (want >= 0 && t->sent < want) {
      t->abort = Errorf("read request body: body ended after {} of {} bytes", t->sent, want);
      return CURL_READFUNC_ABORT;
    }
    return finish();
  }
  if (static_cast<size_t>(r) > cap) {
    t->abort = Error("read request body: reader returned more bytes than asked for");
    return CURL_READFUNC_ABORT;
  }
  t->sent += r;
  t->last_progress = SteadyNow();
  return static_cast<size_t>(r);
}

// With these deleters the handles and the header list are released on every early return from Do.
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Rounds up, so that a wait of 0.4 ms becomes 1 and the poll does not wake just before its
// deadline. The cap of 2^30 ms, about 12 days, keeps the value within the int that curl_multi_poll
// takes.
long ToMillisCeil(Duration d) {
  if (d <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::min<int64_t>(ms, 1L << 30));
}

// Connections are not reused, but DNS answers and TLS sessions are shared between requests.
class Share {
 public:
  // May return null if libcurl could not create the share; Do then runs the transfer without one.
  // The first call must come after HttpGlobalInit, which Do sees to.
  static CURLSH* Get() {
    // Never destroyed: requests may still run on other threads while statics go away.
    static Share* s = new Share;
    return s->sh_;
  }

 private:
  Share() {
    sh_ = curl_share_init();
    if (sh_ == nullptr) return;
    // The lock functions are in place before any data is marked as shared, since transfers on
    // several threads use the same handle.
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Takes the mutex exclusively even when libcurl asks for shared access, because the unlock
  // callback is not told which kind was taken.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Share*>(p)->mu_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) { static_cast<Share*>(p)->mu_[Slot(data)].unlock(); }
  // DNS answers and TLS sessions have a mutex each, so work on one does not hold up the other. Any
  // other kind of lock, such as the one for the share itself, uses the third.
  static size_t Slot(curl_lock_data d) { return d == CURL_LOCK_DATA_DNS ? 0 : d == CURL_LOCK_DATA_SSL_SESSION ? 1 : 2; }
  CURLSH* sh_ = nullptr;
  std::mutex mu_[3];
};

}  // namespace

void HttpHeaders::Add(std::string name, std::string value) { h_.emplace_back(std::move(name), std::move(value)); }

// Del needs the name before it is moved into Add. Every field of that name goes, whatever its
// case, and the new one is put at the end.
void HttpHeaders::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

// Returns the first of several equal names. An absent field and an empty value both give ""; Has
// tells them apart.
std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : h_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(h_.begin(), h_.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(h_, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// libcurl needs its global set-up before other use. call_once makes concurrent first callers wait
// until it has finished, and later calls do nothing.
void HttpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::HttpClient(HttpClientOptions o) : o_(std::move(o)) { HttpGlobalInit(); }

// Blocks until the exchange ends. An HTTP status such as 404 is a normal result; an error means a
// rejected request, a failed or aborted transfer, a timeout or an ended context. The state of the
// exchange is local, and the client's options are only read.
Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  HttpGlobalInit();
  const UrlParts url = InspectUrl(req.url);
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string prefix = MethodOp(method) + " " + Quote(url.display);
  auto fail = [&](Error e) { return Fail(Wrap(std::move(e), prefix)); };

  // A context that has already ended fails here, before any connection is opened.
  if (auto err = ctx.Err()) return fail(*err);
  // The method goes into the request line as given, so a space or line break in it would change
  // that line.
  if (!ValidHeaderName(method)) return fail(Errorf("invalid method {}", Quote(method)));

  // Header lines first: nothing that libcurl would add on its own initiative.
  std::vector<std::string> lines;
  bool has_ua = false;
  for (const auto& [name, value] : req.headers.All()) {
    if (!ValidHeaderName(name)) return fail(Errorf("invalid header field name {}", Quote(name)));
    if (!ValidHeaderValue(value)) return fail(Errorf("invalid header field value for {}", Quote(name)));
    // The transfer decides the body framing itself.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "User-Agent")) has_ua = true;
    std::string v(TrimSpace(value));
    // In libcurl's syntax "Name;" sends a field with an empty value, while "Name:" with nothing
    // after it would suppress the field.
    lines.push_back(v.empty() ? name + ";" : name + ": " + v);
  }
  const bool streamed = static_cast<bool>(req.body_reader);
  // POST, PUT and PATCH count as having a body even when it is empty, so that a length of 0 is
  // announced.
  const bool has_body = streamed || !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  // A bare "Name:" removes a field libcurl would add by itself: its default Accept, an Expect that
  // waits for a 100 response, and the form Content-Type of a POST.
  if (!req.headers.Has("Accept")) lines.push_back("Accept:");
  if (!req.headers.Has("Expect")) lines.push_back("Expect:");
  if (has_body && !req.headers.Has("Content-Type")) lines.push_back("Content-Type:");

  // Declared before the handles, so they outlive them.
  Transfer t;
  t.req = &req;
  t.opts = &o_;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& l : lines) {
    curl_slist* n = curl_slist_append(list.get(), l.c_str());
    if (n == nullptr) return fail(Error("out of memory"));
    // curl_slist_append returns the head, which changes only for the first entry. Resetting to the
    // same pointer later would free the list still in use. If an append fails, list still owns the
    // earlier entries.
    if (!list) list.reset(n);
  }

  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy || !multi) return fail(Error("cannot create a transfer"));
  CURL* e = easy.get();

  // Keeps libcurl from using signals for timeouts, which would not work with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (curl_easy_setopt(e, CURLOPT_URL, req.url.c_str()) != CURLE_OK) return fail(Error("invalid URL"));
  // Refuses libcurl's other schemes, such as file, both for the request's URL and for redirect
  // targets.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Otherwise a proxy's answer to CONNECT would reach HeaderCallback, which would take its 200 for
  // the final response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Long event streams through NATs and proxies: probe idle connections like other HTTP stacks do.
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (CURLSH* sh = Share::Get()) curl_easy_setopt(e, CURLOPT_SHARE, sh);
  if (url.loopback) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");  // loopback never goes through a proxy
  if (o_.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  // At least 1 ms, because 0 would select libcurl's default connect limit instead of a very short
  // one.
  if (o_.connect_timeout)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, ToMillisCeil(*o_.connect_timeout)));

  // Method and body.
  if (method == "HEAD" && !has_body) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // The POST machinery sends the body for any method; CUSTOMREQUEST below then changes just the
    // word in the request line.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (streamed) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &ReadCallback);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(req.body_size >= 0 ? req.body_size : -1));
    } else {
      // The explicit size lets the body contain NUL bytes. libcurl does not copy POSTFIELDS, so
      // req.body has to stay unchanged until Do returns.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  // A User-Agent in the request wins over the client's, even an empty one.
  if (!has_ua && !o_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o_.user_agent.c_str());

  // Limits: the smaller of the client's and the request's whole-exchange timeout.
  std::optional<Duration> limit = o_.timeout;
  // A request can shorten the client's limit but not extend it: with 30s on the client, 10s gives
  // 10s and 60s still gives 30s.
  if (req.timeout && (!limit || *req.timeout < *limit)) limit = req.timeout;
  const SteadyTime start = SteadyNow();
  std::optional<SteadyTime> overall;
  if (limit) overall = start + *limit;
  if (o_.response_header_timeout) t.header_deadline = start + *o_.response_header_timeout;
  t.last_progress = start;

  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, e) != CURLM_OK) return fail(Error("cannot start a transfer"));
  // Detaches the easy handle on every way out. It is declared after both handles, so it runs
  // before either is cleaned up, as libcurl requires.
  struct Remove {
    CURLM* m;
    CURL* e;
    ~Remove() { curl_multi_remove_handle(m, e); }
  } remove{m, e};
  // Wakes the poll below at once when the context ends; unregistered before the handle goes.
  DoneCallback wake = ctx.OnDone([m] { curl_multi_wakeup(m); });

  auto stall_error = [&] {
    Duration d = *o_.stall_timeout;
    return fail(Error::WithDetail(HttpTimeoutError{.limit = d, .stalled = true},
                                  "timeout: no progress for " + FormatDuration(d)));
  };
  // Dereferences the limit in question, so call it only where that limit is known to be set, as
  // the checks in the loop do. The detail lets callers recognise a timeout without reading the
  // text.
  auto timeout_error = [&](bool awaiting_headers) {
    Duration d = awaiting_headers ? *o_.response_header_timeout : *limit;
    std::string text = awaiting_headers ? "timeout awaiting response headers after " + FormatDuration(d)
                                        : "timeout after " + FormatDuration(d);
    return fail(Error::WithDetail(HttpTimeoutError{d, awaiting_headers}, text));
  };

  CURLcode result = CURLE_OK;
  // Each round lets libcurl work, looks for completion, then checks the context and the limits,
  // and sleeps last. A transfer that completes in the same round as a deadline therefore counts as
  // completed.
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) return fail(Error(curl_multi_strerror(mc)));
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        done = true;
        result = msg->data.result;
      }
    }
    if (done) break;
    if (auto err = ctx.Err()) return fail(*err);
    const SteadyTime now = SteadyNow();
    // A header limit that is over while the headers are still missing wins over the overall one.
    if (t.header_deadline && !t.final_headers && now >= *t.header_deadline) return timeout_error(true);
    if (overall && now >= *overall) return timeout_error(false);
    // The callbacks move last_progress on: with a stall limit of 30s and the last byte at second
    // 12, this fires at second 42.
    if (o_.stall_timeout && now - t.last_progress >= *o_.stall_timeout) return stall_error();
    // The context's end wakes the poll (curl_multi_wakeup) and curl caps the wait by its own
    // timers, so an idle stream sleeps until data, a deadline or a minute: no wake-up a second.
    Duration wait = std::chrono::minutes(1);
    // The checks above have passed, so the remaining times are positive. The nearest one wins: 20s
    // to the overall limit and 5s to the stall limit give a sleep of 5s.
    if (overall) wait = std::min(wait, *overall - now);
    if (t.header_deadline && !t.final_headers) wait = std::min<Duration>(wait, *t.header_deadline - now);
    if (o_.stall_timeout) wait = std::min<Duration>(wait, t.last_progress + *o_.stall_timeout - now);
    mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max(1L, ToMillisCeil(wait))), nullptr);
    if (mc != CURLM_OK) return fail(Error(curl_multi_strerror(mc)));
  }

  if (result != CURLE_OK) {
    // The order picks the most telling cause: the ended context, then the reason a callback left,
    // then libcurl's code, which for a callback's abort would be just a generic read or write
    // error.
    if (auto err = ctx.Err()) return fail(*err);
    if (t.abort) return fail(*t.abort);
    switch (result) {
      case CURLE_COULDNT_CONNECT: {
        long os_errno = 0;
        curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
        char* ip = nullptr;
        long port = 0;
        curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
        curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
        // Prefers the address that was actually tried and falls back to the URL's host if libcurl
        // has none.
        std::string host = (ip != nullptr && *ip != '\0') ? std::string(ip) : url.host;
        // An IPv6 address needs brackets to set it apart from the port: "::1" with port 80 prints
        // as "[::1]:80". A host from the URL may have them already.
        if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
        std::string p = port > 0 ? std::to_string(port) : url.port;
        std::string why = os_errno != 0 ? ErrnoText(static_cast<int>(os_errno)) : std::string(errbuf);
        return fail(Errorf("dial tcp {}:{}: connect: {}", host, p, why));
      }
      case CURLE_OPERATION_TIMEDOUT: {
        // Only the connect limit is left to libcurl.
        Duration d = o_.connect_timeout.value_or(std::chrono::seconds(300));  // libcurl's default
        return fail(Error::WithDetail(HttpTimeoutError{d, true}, "connect timeout after " + FormatDuration(d)));
      }
      default: {
        // errbuf usually has more detail than the fixed text for the code, but libcurl may leave
        // it empty.
        std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
        return fail(Error(LowerFirst(text)));
      }
    }
  }

  if (!t.headers_delivered && t.final_headers) DeliverHeaders(&t);
  if (!t.final_headers) {
    // A followed redirect without a final answer, or a connection closed before any header.
    if (t.status == 0) return fail(Error("empty reply from server"));
    DeliverHeaders(&t);
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  HttpResponse resp;
  // libcurl's code comes first; the status parsed by HeaderCallback fills in when libcurl reports
  // 0.
  resp.status = code != 0 ? static_cast<int>(code) : t.status;
  resp.headers = std::move(t.headers);
  resp.body = std::move(t.body);
  return resp;
}

}  // namespace pellora
