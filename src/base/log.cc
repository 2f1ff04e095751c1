/*
 * Renders log records as JSON lines and hands each finished line to a writer. A call passes the
 * level check, takes the time from the logger's clock, is formatted into one string, and only then
 * reaches the writer, so no writer lock is held while formatting. Attributes bound to a logger are
 * rendered once, when it is derived, and pasted into its later lines. Writers to standard output
 * share one mutex. The process default is an atomic pointer that readers load without locking,
 * while replacements are serialised.
 */
#include "base/log.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>

#include "base/text.h"
#include "base/utf8.h"

namespace pellora {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII other than '"' and '\\' goes through unchanged.
struct SafeTable {
  // Has entries for ASCII only, so a byte must be known to be below 0x80 before it is used as an
  // index.
  bool safe[128];
  constexpr SafeTable() : safe{} {
    // Bytes below 0x20 keep their initial false. 0x7f falls inside the range and is copied
    // unescaped, which JSON permits.
    for (int c = 0x20; c < 0x80; ++c) safe[c] = c != '"' && c != '\\';
  }
};
constexpr SafeTable kSafe;

// JSON string body (no quotes): control bytes escaped, invalid UTF-8 as \ufffd, U+2028/U+2029
// escaped; <, > and & stay literal.
void AppendEscaped(std::string& out, std::string_view s) {
  // start is the first byte not yet copied. Plain runs are appended in one piece when an escape
  // interrupts them: for a"b, the quote at index 1 flushes "a", writes \" and sets start to 2, and
  // the final append adds "b".
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafe.safe[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      out.push_back('\\');
      switch (b) {
        case '\\': case '"': out.push_back(static_cast<char>(b)); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default:
          out.append("u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    const auto r = utf8::Decode(s, i);
    // The size test tells a byte that does not decode from a genuine U+FFFD in the text, which
    // takes three bytes and is copied as it is. Stepping by one byte gives each bad byte its own
    // replacement.
    if (r.r == utf8::kRuneError && r.size == 1) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    if (r.r == 0x2028 || r.r == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(r.r == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.data() + start, s.size() - start);
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendEscaped(out, s);
  out.push_back('"');
}

template <class T>
void AppendInt(std::string& out, T v) {
  // The longest values, such as -9223372036854775808, take 20 characters, so to_chars cannot run
  // out of room and its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The number form of encoding/json: shortest round-trip text, exponent only for very small or
// very large magnitudes, "e-07" written as "e-7".
void AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out.append("\"NaN\"");
    return;
  }
  if (std::isinf(f)) {
    out.append(f > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  char buf[64];
  const double abs = std::fabs(f);
  // Zero is excluded because it is below 1e-6 and would otherwise be written with an exponent. The
  // limits also bound the fixed form, which would not fit in buf for values like 1e300.
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  char* end = res.ptr;
  if (exp) {
    const size_t n = static_cast<size_t>(end - buf);
    // to_chars writes at least two exponent digits. "1.5e-07" has 'e', '-', '0' at the fourth,
    // third and second place from the end, so the 7 moves over the 0 and the text shrinks to
    // "1.5e-7". Positive exponents start at 21 and need no such step.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --end;
    }
  }
  out.append(buf, end);
}

void AppendValue(std::string& out, const LogValue& v) {
  // Has an exact overload for each LogValue alternative. This matters because bool, the integers
  // and double convert into one another, so a missing overload could pick another form or become
  // ambiguous.
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out.append("null"); }
    void operator()(bool b) const { out.append(b ? "true" : "false"); }
    void operator()(int64_t i) const { AppendInt(out, i); }
    void operator()(uint64_t u) const { AppendInt(out, u); }
    void operator()(double d) const { AppendFloat(out, d); }
    void operator()(const std::string& s) const { AppendString(out, s); }
    void operator()(Duration d) const { AppendString(out, FormatDuration(d)); }
    void operator()(SysTime t) const { AppendString(out, FormatRFC3339Nano(t)); }
    void operator()(const nlohmann::ordered_json& j) const {
      try {
        // dump() returns the complete text before anything is appended, so the "null" fallback
        // never follows half a value.
        out.append(j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
      } catch (const std::exception&) {
        out.append("null");
      }
    }
  };
  std::visit(Visitor{out}, v);
}

void AppendAttr(std::string& out, const LogAttr& a) {
  // The leading comma is unconditional because attributes always follow "msg". It also lets
  // rendered attributes be joined by plain concatenation.
  out.push_back(',');
  AppendString(out, a.key);
  out.push_back(':');
  AppendValue(out, a.value);
}

void AppendLevel(std::string& out, LogLevel level) {
  const int l = static_cast<int>(level);
  const char* base = "ERROR";
  // Levels between the named ones print as the nearest name below plus the distance: 6 gives
  // WARN+2. Below kDebug the distance is negative and brings its own sign, so -6 gives DEBUG-2.
  int delta = l - static_cast<int>(LogLevel::kError);
  if (l < static_cast<int>(LogLevel::kInfo)) {
    base = "DEBUG";
    delta = l - static_cast<int>(LogLevel::kDebug);
  } else if (l < static_cast<int>(LogLevel::kWarn)) {
    base = "INFO";
    delta = l - static_cast<int>(LogLevel::kInfo);
  } else if (l < static_cast<int>(LogLevel::kError)) {
    base = "WARN";
    delta = l - static_cast<int>(LogLevel::kWarn);
  }
  out.append(base);
  if (delta > 0) out.push_back('+');
  if (delta != 0) AppendInt(out, delta);
}

// Lines from all writers to standard output go out one at a time.
std::mutex& StdoutMutex() {
  static std::mutex mu;
  return mu;
}

// Writes everything, retrying after interrupts and short writes; a hard error drops the rest.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // For a non-blocking descriptor, waits up to one second for room. A timeout or failed poll
      // falls through to the return, so a stuck reader cannot hold the caller forever at this
      // point.
      if (::poll(&p, 1, 1000) > 0) continue;
    }
    return;
  }
}

class StdoutWriter final : public LogWriter {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(StdoutMutex());
    WriteAll(STDOUT_FILENO, line);
  }
};

class TeeWriter final : public LogWriter {
 public:
  explicit TeeWriter(int fd) : fd_(fd) {}
  ~TeeWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void Write(std::string_view line) override {
    {
      // The inner block releases the shared mutex before the second write, so a slow descriptor
      // does not hold up other writers to standard output. In return, lines from different threads
      // may land in a different order in the two outputs.
      std::lock_guard lock(StdoutMutex());
      WriteAll(STDOUT_FILENO, line);
    }
    std::lock_guard lock(mu_);
    WriteAll(fd_, line);
  }

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace

std::string_view LevelName(LogLevel l) {
  const int v = static_cast<int>(l);
  // Unlike AppendLevel, gives no distance: level 2 is plain "INFO".
  if (v < static_cast<int>(LogLevel::kInfo)) return "DEBUG";
  if (v < static_cast<int>(LogLevel::kWarn)) return "INFO";
  if (v < static_cast<int>(LogLevel::kError)) return "WARN";
  return "ERROR";
}

std::shared_ptr<LogWriter> StdoutLogWriter() {
  static const std::shared_ptr<LogWriter> w = std::make_shared<StdoutWriter>();
  return w;
}

std::shared_ptr<LogWriter> TeeLogWriter(int fd) { return std::make_shared<TeeWriter>(fd); }

void MemoryLogWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  buf_.append(line);
}

std::vector<std::string> MemoryLogWriter::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < buf_.size()) {
    size_t nl = buf_.find('\n', start);
    // A last piece without a newline still counts as a line; start then passes the end and stops
    // the loop.
    if (nl == std::string::npos) nl = buf_.size();
    out.emplace_back(buf_, start, nl - start);
    start = nl + 1;
  }
  return out;
}

std::string MemoryLogWriter::Text() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void MemoryLogWriter::Clear() {
  std::lock_guard lock(mu_);
  buf_.clear();
}

Logger::Logger() : Logger(StdoutLogWriter()) {}

// A null writer or clock falls back to the default. The clock is held as a raw pointer and must
// outlive this logger and every copy made from it.
Logger::Logger(std::shared_ptr<LogWriter> w, LogLevel min, const Clock* clock)
    : w_(w ? std::move(w) : StdoutLogWriter()), min_(min), clock_(clock ? clock : &SystemClock::Instance()) {}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  LogN(level, msg, attrs.begin(), attrs.size());
}

void Logger::Log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) const {
  LogN(level, msg, attrs.data(), attrs.size());
}

void Logger::LogN(LogLevel level, std::string_view msg, const LogAttr* attrs, size_t n) const {
  if (!Enabled(level)) return;
  const std::string line = Format(clock_->Now(), level, msg, attrs, n);
  w_->Write(line);
}

Logger Logger::With(std::initializer_list<LogAttr> attrs) const { return WithN(attrs.begin(), attrs.size()); }
Logger Logger::With(const std::vector<LogAttr>& attrs) const { return WithN(attrs.data(), attrs.size()); }

Logger Logger::WithN(const LogAttr* attrs, size_t n) const {
  // The copy shares the writer and clock and leaves the original unchanged. Appending to the
  // inherited text puts older attributes first; repeated keys are not merged.
  Logger l = *this;
  for (size_t i = 0; i < n; ++i) AppendAttr(l.with_json_, attrs[i]);
  return l;
}

std::string Logger::Format(SysTime t, LogLevel level, std::string_view msg, const LogAttr* attrs,
                           size_t n) const {
  std::string out;
  out.reserve(128 + msg.size() + with_json_.size() + n * 32);
  out.append("{\"time\":\"");
  AppendRFC3339NanoLocal(out, t);
  out.append("\",\"level\":\"");
  AppendLevel(out, level);
  out.append("\",\"msg\":");
  AppendString(out, msg);
  out.append(with_json_);
  for (size_t i = 0; i < n; ++i) AppendAttr(out, attrs[i]);
  out.append("}\n");
  return out;
}

namespace {

struct DefaultState {
  std::atomic<const Logger*> current{nullptr};
  std::mutex mu;
  // Every logger ever installed stays alive so references handed out earlier never dangle.
  std::vector<std::unique_ptr<const Logger>> retired;
};

DefaultState& Defaults() {
  static DefaultState* s = [] {
    // Never deleted, so the state is still there for code that logs while static objects are being
    // destroyed.
    auto* st = new DefaultState();
    st->retired.push_back(std::make_unique<const Logger>());
    st->current.store(st->retired.back().get(), std::memory_order_release);
    return st;
  }();
  return *s;
}

}  // namespace

const Logger& DefaultLogger() { return *Defaults().current.load(std::memory_order_acquire); }

void SetDefaultLogger(Logger l) {
  DefaultState& s = Defaults();
  std::lock_guard lock(s.mu);
  // The logger is stored before its address is published, and the release store pairs with the
  // acquire load in DefaultLogger(), so a reader sees it fully built. Growing the vector moves
  // only the owning pointers, not the loggers. Each call keeps one more logger for good.
  s.retired.push_back(std::make_unique<const Logger>(std::move(l)));
  s.current.store(s.retired.back().get(), std::memory_order_release);
}

}  // namespace pellora
