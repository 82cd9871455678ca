/*
 * Renders log calls into text or JSON lines, keeps them in memory, or counts them against a limit.
 * Attribute makers turn each value into a string up front and set a flag that tells the JSON
 * branch whether to quote it. The line logger filters by level, builds the whole line in a local
 * string and takes its mutex only for the sink call. The recorder skips rendering and guards its
 * list with a mutex of its own.
 */
#include "platform/logging/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/text/text.h"

namespace platform::logging {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as a cast number.
  return "INFO";
}

Attr Str(std::string_view key, std::string_view value) {
  return {std::string(key), std::string(value), true};
}
Attr Int(std::string_view key, int64_t value) {
  return {std::string(key), std::to_string(value), false};
}
Attr Uint(std::string_view key, uint64_t value) {
  return {std::string(key), std::to_string(value), false};
}
Attr Float(std::string_view key, double value) {
  return {std::string(key), text::FormatFloat(value), false};
}
Attr Bool(std::string_view key, bool value) {
  return {std::string(key), value ? "true" : "false", false};
}
Attr Dur(std::string_view key, std::chrono::nanoseconds value) {
  return {std::string(key), text::FormatDuration(value.count()), true};
}
Attr Err(const Error& err) { return {"err", err.Message(), true}; }

namespace {

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  // Bytes are taken as unsigned, since a signed char would put those of non-ASCII letters below '
  // ' and force quotes on valid UTF-8.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return !text::ValidUTF8(s);
}

class Writer final : public Logger {
 public:
  explicit Writer(WriterOptions opts) : opts_(std::move(opts)) {}

  bool Enabled(Level level) const override { return level >= opts_.min_level; }

  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) override {
    if (!Enabled(level)) return;
    auto now = opts_.now ? opts_.now() : std::chrono::system_clock::now();
    int64_t millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::string line;
    line.reserve(128);
    if (opts_.format == Format::kJSON) {
      line += "{\"time\":";
      text::AppendJSONString(line, text::FormatRFC3339Millis(millis), /*html_safe=*/false);
      line += ",\"level\":";
      text::AppendJSONString(line, LevelName(level), /*html_safe=*/false);
      line += ",\"msg\":";
      text::AppendJSONString(line, msg, /*html_safe=*/false);
      for (const Attr& a : attrs) {
        line += ',';
        text::AppendJSONString(line, a.key, /*html_safe=*/false);
        line += ':';
        if (a.text) {
          text::AppendJSONString(line, a.value, /*html_safe=*/false);
        } else {
          line += a.value;
        }
      }
      line += "}\n";
    } else {
      line += "time=";
      line += text::FormatRFC3339Millis(millis);
      line += " level=";
      line += LevelName(level);
      line += " msg=";
      line += NeedsQuotes(msg) ? text::Quote(msg) : std::string(msg);
      for (const Attr& a : attrs) {
        line += ' ';
        line += a.key;
        line += '=';
        line += NeedsQuotes(a.value) ? text::Quote(a.value) : a.value;
      }
      line += '\n';
    }
    // Lines are built before the lock, so two threads may reach the sink in another order than
    // their timestamps.
    std::lock_guard<std::mutex> lock(mu_);
    if (opts_.sink) opts_.sink(line);
  }

 private:
  const WriterOptions opts_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Logger> NewWriter(WriterOptions opts) {
  return std::make_shared<Writer>(std::move(opts));
}

std::shared_ptr<Logger> NewFdWriter(int fd, Format format, Level min_level) {
  WriterOptions opts{.format = format, .min_level = min_level};
  // The descriptor is captured by value and must stay open as long as the logger is used.
  opts.sink = [fd](std::string_view line) {
    while (!line.empty()) {
      // A write may take only part of the line: if 40 of 100 bytes go out, the loop goes on with
      // the other 60.
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a log line that cannot be written is dropped
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
  return NewWriter(std::move(opts));
}

std::string Recorder::Entry::Get(std::string_view key) const {
  // With duplicate keys the first one wins.
  for (const Attr& a : attrs) {
    if (a.key == key) return a.value;
  }
  return "";
}

bool Recorder::Entry::Has(std::string_view key) const {
  for (const Attr& a : attrs) {
    if (a.key == key) return true;
  }
  return false;
}

void Recorder::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::lock_guard<std::mutex> lock(mu_);
  // Copies the message and attributes, because the views may point at temporaries that end with
  // the caller's statement.
  entries_.push_back({level, std::string(msg), {attrs.begin(), attrs.end()}});
}

std::vector<Recorder::Entry> Recorder::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

std::vector<Recorder::Entry> Recorder::With(std::string_view msg) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Entry> out;
  for (const Entry& e : entries_) {
    if (e.msg == msg) out.push_back(e);
  }
  return out;
}

bool PerSecondLimit::Allow(int64_t unix_second) {
  // Relaxed orderings suffice: the counters guard no other data, and a lost race only moves
  // one line across the limit.
  if (second_.exchange(unix_second, std::memory_order_relaxed) != unix_second) {
    logged_.store(0, std::memory_order_relaxed);
  }
  // fetch_add returns the count before this call: with a limit of 10 the tenth call gets 9 and
  // passes, the eleventh gets 10 and fails. Refused calls are counted too.
  return logged_.fetch_add(1, std::memory_order_relaxed) + 1 <= limit_;
}

}  // namespace platform::logging
