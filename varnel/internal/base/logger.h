// How the engine logs. The printf-style entry points format the message and hand the text
// to the implementation's Log* operation; the storage layer supplies its own logger.
//
// Implementations must be safe for concurrent use: the engine logs from many threads.
#pragma once

#include <string_view>

#include "varnel/internal/base/context.h"

namespace varnel::base {

// Reports a condition under which the process cannot go on.
class Fataler {
 public:
  virtual ~Fataler() = default;
  // Does not return: an implementation's LogFatal that returns is followed by a panic.
  [[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void LogFatal(std::string_view msg) = 0;
};

class Logger : public Fataler {
 public:
  void Errorf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Infof(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void LogError(std::string_view msg) = 0;
  virtual void LogInfo(std::string_view msg) = 0;
};

class LoggerAndTracer : public Logger {
 public:
  // A trace event of the operation running under ctx.
  void Eventf(const Context* ctx, const char* format, ...) __attribute__((format(printf, 3, 4)));
  virtual void LogEvent(const Context* ctx, std::string_view msg) = 0;
  virtual bool IsTracingEnabled(const Context* ctx) = 0;
};

// One line per message on the process's standard error, with a date and time in front;
// LogFatal then ends the process with exit status 1, running no exit handlers.
Logger* DefaultLogger();

class NoopLoggerAndTracer final : public LoggerAndTracer {
 public:
  void LogFatal(std::string_view) override {}
  void LogError(std::string_view) override {}
  void LogInfo(std::string_view) override {}
  void LogEvent(const Context*, std::string_view) override {}
  bool IsTracingEnabled(const Context*) override { return false; }
};

// A Logger's messages with tracing off. REQUIRES: logger outlives this object.
class LoggerWithNoopTracer final : public LoggerAndTracer {
 public:
  explicit LoggerWithNoopTracer(Logger* logger) : logger_(logger) {}
  void LogFatal(std::string_view msg) override { logger_->LogFatal(msg); }
  void LogError(std::string_view msg) override { logger_->LogError(msg); }
  void LogInfo(std::string_view msg) override { logger_->LogInfo(msg); }
  void LogEvent(const Context*, std::string_view) override {}
  bool IsTracingEnabled(const Context*) override { return false; }

 private:
  Logger* logger_;
};

}  // namespace varnel::base
