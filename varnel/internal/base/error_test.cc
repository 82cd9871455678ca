/*
 * Checks that the corruption mark survives wrapping without altering an error's text, and that
 * loggers format messages and pass them on. Recorder serves as the logger underneath, keeping each
 * message with a letter for the call that delivered it. The fatal path is tested with a logger
 * that returns and with the default one, which ends the process.
 */
#include "varnel/internal/base/error.h"

#include <gtest/gtest.h>

#include "varnel/internal/base/logger.h"

namespace varnel::base {
namespace {

namespace errors = platform::errors;

TEST(Errors, CorruptionMark) {
  platform::Error plain = errors::New("bad block");
  platform::Error marked = MarkCorruptionError(plain);
  EXPECT_EQ(marked.Message(), "bad block");
  EXPECT_TRUE(IsCorruptionError(marked));
  // Marking yields a separate value; the error passed in stays unmarked.
  EXPECT_FALSE(IsCorruptionError(plain));
  EXPECT_EQ(MarkCorruptionError(marked), marked);

  platform::Error c = CorruptionErrorf("block %d checksum", 7);
  EXPECT_EQ(c.Message(), "block 7 checksum");
  platform::Error wrapped = errors::Wrap(c, "reading table 000005");
  EXPECT_TRUE(IsCorruptionError(wrapped));
  EXPECT_EQ(wrapped.Message(), "reading table 000005: block 7 checksum");
  EXPECT_FALSE(IsCorruptionError(ErrNotFound()));
  EXPECT_EQ(ErrNotFound().Message(), "varnel: not found");
}

struct Recorder : LoggerAndTracer {
  std::vector<std::string> lines;
  void LogFatal(std::string_view m) override { lines.push_back("F:" + std::string(m)); }
  void LogError(std::string_view m) override { lines.push_back("E:" + std::string(m)); }
  void LogInfo(std::string_view m) override { lines.push_back("I:" + std::string(m)); }
  void LogEvent(const Context*, std::string_view m) override {
    lines.push_back("V:" + std::string(m));
  }
  bool IsTracingEnabled(const Context*) override { return true; }
};

TEST(Loggers, FormatAndForward) {
  Recorder r;
  LoggerWithNoopTracer l(&r);
  l.Infof("a %d", 1);
  l.Errorf("b %s", "x");
  l.Eventf(nullptr, "dropped");
  // Recorder itself answers true, so false shows that the wrapper does not ask it.
  EXPECT_FALSE(l.IsTracingEnabled(nullptr));
  // A fatal report that returns still does not return to the caller.
  EXPECT_THROW(l.Fatalf("c"), platform::Panic);
  // "F:c" is present although Fatalf threw, so the message reached the logger first; the event is
  // absent.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"I:a 1", "E:b x", "F:c"}));

  NoopLoggerAndTracer noop;
  noop.Infof("nothing");
  EXPECT_FALSE(noop.IsTracingEnabled(nullptr));
}

TEST(Loggers, DefaultFatalExits) {
  // The statement exits, so it runs in a child process whose stderr is matched.
  EXPECT_EXIT(DefaultLogger()->Fatalf("boom %d", 3), testing::ExitedWithCode(1), "boom 3");
}

}  // namespace
}  // namespace varnel::base
