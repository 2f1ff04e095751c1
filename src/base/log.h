#pragma once
// Structured JSON-lines logging: {"time":..,"level":..,"msg":..,<attrs in call order>}.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace pellora {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LevelName(LogLevel l);  // "DEBUG", "INFO", "WARN", "ERROR"

// One attribute value. Durations render in the compact form (1m30s), errors as
// their text, times as RFC 3339 UTC with nanoseconds, NaN and infinities as the strings
// "NaN", "+Inf", "-Inf".
using LogValue = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Duration,
                              SysTime, nlohmann::ordered_json>;

struct LogAttr {
  std::string key;
  LogValue value;

  LogAttr(std::string k, std::nullptr_t) : key(std::move(k)), value(nullptr) {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  LogAttr(std::string k, long v) : key(std::move(k)), value(int64_t{v}) {}
  LogAttr(std::string k, long long v) : key(std::move(k)), value(int64_t{v}) {}
  LogAttr(std::string k, unsigned v) : key(std::move(k)), value(uint64_t{v}) {}
  LogAttr(std::string k, unsigned long v) : key(std::move(k)), value(uint64_t{v}) {}
  LogAttr(std::string k, unsigned long long v) : key(std::move(k)), value(uint64_t{v}) {}
  LogAttr(std::string k, double v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  LogAttr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  LogAttr(std::string k, Duration v) : key(std::move(k)), value(v) {}
  template <class Rep, class Period>
  LogAttr(std::string k, std::chrono::duration<Rep, Period> v)
      : key(std::move(k)), value(std::chrono::duration_cast<Duration>(v)) {}
  LogAttr(std::string k, SysTime v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const Error& e) : key(std::move(k)), value(e.Text()) {}
  LogAttr(std::string k, nlohmann::ordered_json v) : key(std::move(k)), value(std::move(v)) {}
};

// Where finished lines go. Write gets one complete line including its "\n".
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Write(std::string_view line) = 0;
};

std::shared_ptr<LogWriter> StdoutLogWriter();
// Every write goes to standard output first, then to the file descriptor (which it owns).
std::shared_ptr<LogWriter> TeeLogWriter(int fd);

// Keeps lines in memory; for tests.
class MemoryLogWriter final : public LogWriter {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;  // without the trailing newlines
  std::string Text() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

class Logger {
 public:
  Logger();  // standard output, Info, system clock
  explicit Logger(std::shared_ptr<LogWriter> w, LogLevel min = LogLevel::kInfo,
                  const Clock* clock = &SystemClock::Instance());

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, msg, attrs);
  }
  bool Enabled(LogLevel l) const { return l >= min_; }
  // A logger that puts these attributes before every call's own.
  Logger With(std::initializer_list<LogAttr> attrs) const;

  Logger With(const std::vector<LogAttr>& attrs) const;

  // The rendered line, without writing it (exposed for tests and benchmarks).
  std::string Format(SysTime t, LogLevel level, std::string_view msg, const LogAttr* attrs, size_t n) const;

 private:
  void LogN(LogLevel level, std::string_view msg, const LogAttr* attrs, size_t n) const;
  Logger WithN(const LogAttr* attrs, size_t n) const;

  std::shared_ptr<LogWriter> w_;
  LogLevel min_;
  const Clock* clock_;
  std::string with_json_;  // the With() attributes, already rendered as ,"key":value
};

// Process-wide default logger. The reference stays valid for the life of the process, also
// after SetDefaultLogger (replaced loggers are retired, not destroyed), so any thread may use it.
const Logger& DefaultLogger();
void SetDefaultLogger(Logger l);

}  // namespace pellora
