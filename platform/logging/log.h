// The server's structured logger: a message plus snake_case attributes, written as text or JSON
// at level debug, info, warn or error, and a limiter for repeated warnings.
//
//   log->Warn("slow disk", {logging::Str("op", "write"), logging::Int("bytes", n),
//                           logging::Dur("took", elapsed)});
//
// Text lines read `time=2026-12-17T05:30:00.123Z level=WARN msg="slow disk" op=write ...`;
// JSON lines are one object per line with the same keys. Values holding blanks, quotes, '=' or
// control characters, and empty values, are quoted in text lines.
//
// Thread-safety: loggers are safe for concurrent use; one line is written with one call of the
// sink, under the logger's mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::logging {

enum class Level : int8_t { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// One attribute. Its value is rendered once, when the attribute is made, so that the logger
// never reaches into the caller's objects. `text` marks texts (JSON strings), as
// opposed to numbers and flags.
struct Attr {
  std::string key;
  std::string value;
  bool text = true;
};

Attr Str(std::string_view key, std::string_view value);
Attr Int(std::string_view key, int64_t value);
Attr Uint(std::string_view key, uint64_t value);
Attr Float(std::string_view key, double value);
Attr Bool(std::string_view key, bool value);
// The duration text ("1.5ms", "2m30s").
Attr Dur(std::string_view key, std::chrono::nanoseconds value);
// The error's message under the key "err".
Attr Err(const Error& err);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Log(Level level, std::string_view msg, std::span<const Attr> attrs) = 0;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kDebug, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kError, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
};

enum class Format : uint8_t { kText, kJSON };

struct WriterOptions {
  Format format = Format::kText;
  // Lines below this level are dropped.
  Level min_level = Level::kInfo;
  // Receives each line, newline included. Called under the logger's mutex.
  std::function<void(std::string_view line)> sink = {};
  // Wall-clock time of a line; the system clock when absent.
  std::function<std::chrono::system_clock::time_point()> now = {};
};

// A logger that writes lines to a sink.
std::shared_ptr<Logger> NewWriter(WriterOptions opts);
// A text or JSON logger on a file descriptor (standard error: 2). The descriptor is not owned.
std::shared_ptr<Logger> NewFdWriter(int fd, Format format, Level min_level);

// Keeps every line, at every level, for tests to inspect.
class Recorder final : public Logger {
 public:
  struct Entry {
    Level level;
    std::string msg;
    std::vector<Attr> attrs;
    // The value of the attribute, or "" when the line has none of that key.
    std::string Get(std::string_view key) const;
    bool Has(std::string_view key) const;
  };

  bool Enabled(Level) const override { return true; }
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) override;
  std::vector<Entry> Entries() const;
  // The entries with this message.
  std::vector<Entry> With(std::string_view msg) const;
  size_t Count(std::string_view msg) const { return With(msg).size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// At most `limit` events in each second of the clock: the first `limit` in a second pass, the
// rest of that second are dropped, and the count starts over in the next second. Lock-free; two
// threads crossing into a new second at once may both restart the count, which lets at most a
// few more lines through, never fewer.
class PerSecondLimit {
 public:
  explicit PerSecondLimit(int32_t limit) : limit_(limit) {}
  PerSecondLimit(const PerSecondLimit&) = delete;
  PerSecondLimit& operator=(const PerSecondLimit&) = delete;

  // unix_second: the whole seconds of the current time.
  bool Allow(int64_t unix_second);

 private:
  const int32_t limit_;
  std::atomic<int64_t> second_{0};
  std::atomic<int32_t> logged_{0};
};

}  // namespace platform::logging
