/*
 * Compares whole log lines against exact strings and walks the per-second limiter across a second
 * boundary. Each logger test builds its logger through one helper that fixes the clock and appends
 * the output to a local string, so the results do not depend on when the test runs. The limiter
 * takes the second as an argument and needs no clock.
 */
#include "platform/logging/log.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::logging {
namespace {

// The sink keeps the pointer, so out must outlive the logger.
std::shared_ptr<Logger> Capture(Format format, Level min, std::string* out) {
  WriterOptions opts{.format = format, .min_level = min};
  opts.sink = [out](std::string_view line) { out->append(line); };
  // 1500 ms after the epoch prints as 00:00:01.500Z.
  opts.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1500)); };
  return NewWriter(std::move(opts));
}

TEST(Writer, TextQuotesOnlyWhatNeedsIt) {
  std::string out;
  auto log = Capture(Format::kText, Level::kInfo, &out);
  log->Warn("slow disk",
            {Str("op", "write"), Str("file", "a b"), Str("empty", ""), Int("bytes", -3),
             Dur("took", std::chrono::microseconds(1500)), Str("eq", "k=v")});
  EXPECT_EQ(out,
            "time=1970-01-01T00:00:01.500Z level=WARN msg=\"slow disk\" op=write file=\"a b\" "
            "empty=\"\" bytes=-3 took=1.5ms eq=\"k=v\"\n");
}

TEST(Writer, JSONKeepsNumbersBareAndEscapesTexts) {
  std::string out;
  auto log = Capture(Format::kJSON, Level::kDebug, &out);
  // The newline inside the message must come out escaped, or the record would span two lines.
  log->Debug("a \"b\"\n", {Uint("n", 7), Bool("ok", true), Str("s", "x\ty")});
  EXPECT_EQ(out,
            "{\"time\":\"1970-01-01T00:00:01.500Z\",\"level\":\"DEBUG\",\"msg\":\"a "
            "\\\"b\\\"\\n\",\"n\":7,\"ok\":true,\"s\":\"x\\ty\"}\n");
}

TEST(Writer, DropsLinesBelowItsLevel) {
  std::string out;
  auto log = Capture(Format::kText, Level::kWarn, &out);
  log->Info("quiet");
  log->Debug("quieter");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(log->Enabled(Level::kInfo));
  log->Error("loud", {Err(errors::New("boom"))});
  EXPECT_EQ(out, "time=1970-01-01T00:00:01.500Z level=ERROR msg=loud err=boom\n");
}

TEST(PerSecondLimit, TenPassTheEleventhIsDroppedAndTheNextSecondStartsOver) {
  PerSecondLimit limit(10);
  for (int i = 0; i < 10; i++) EXPECT_TRUE(limit.Allow(100)) << i;
  EXPECT_FALSE(limit.Allow(100));
  EXPECT_FALSE(limit.Allow(100));
  EXPECT_TRUE(limit.Allow(101));
  // Starts at 1 because the call above already used one of this second's ten places.
  for (int i = 1; i < 10; i++) EXPECT_TRUE(limit.Allow(101)) << i;
  EXPECT_FALSE(limit.Allow(101));
}

}  // namespace
}  // namespace platform::logging
