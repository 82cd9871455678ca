/*
 * Turns printf-style calls into finished text and hands it to the virtual Log* operation of the
 * logger in use. The default logger behind it writes stamped lines to standard error.
 */
#include "varnel/internal/base/logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/errors/errors.h"

namespace varnel::base {

// A macro and not a helper function, because va_start must run inside the variadic function
// itself. It declares args and msg in the caller's scope, so it fits once per scope.
#define VARNEL_FORMAT_ARGS(msg, format)                      \
  va_list args;                                              \
  va_start(args, format);                                    \
  std::string msg = platform::errors::VFormat(format, args); \
  va_end(args)

void Fataler::Fatalf(const char* format, ...) {
  VARNEL_FORMAT_ARGS(msg, format);
  LogFatal(msg);
  // Reached only when LogFatal returns, as the no-op logger's does; it keeps the [[noreturn]]
  // promise.
  platform::ThrowPanic(std::move(msg));
}

void Logger::Errorf(const char* format, ...) {
  VARNEL_FORMAT_ARGS(msg, format);
  LogError(msg);
}

void Logger::Infof(const char* format, ...) {
  VARNEL_FORMAT_ARGS(msg, format);
  LogInfo(msg);
}

void LoggerAndTracer::Eventf(const Context* ctx, const char* format, ...) {
  VARNEL_FORMAT_ARGS(msg, format);
  LogEvent(ctx, msg);
}

#undef VARNEL_FORMAT_ARGS

namespace {

class StderrLogger final : public Logger {
 public:
  void LogFatal(std::string_view msg) override {
    Write(msg);
    std::fflush(stderr);
    // No exit handlers: other threads may still be running and use what they would destroy.
    std::_Exit(1);
  }
  void LogError(std::string_view msg) override { Write(msg); }
  void LogInfo(std::string_view msg) override { Write(msg); }

 private:
  static void Write(std::string_view msg) {
    std::time_t now = std::time(nullptr);
    std::tm tm;
    // The _r form fills the local tm, where localtime would share one static result between
    // threads.
    localtime_r(&now, &tm);
    char stamp[32];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line(stamp, n);
    line.append(msg);
    // A message that already ends in a newline gets no second one.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // One write keeps concurrent lines whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

}  // namespace

Logger* DefaultLogger() {
  // Never deleted, so code running during static destruction can still log.
  static StderrLogger* const l = new StderrLogger();
  return l;
}

}  // namespace varnel::base
