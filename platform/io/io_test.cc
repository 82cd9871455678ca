/*
 * Checks that buffering changes the sizes of reads and writes but not the bytes or their order.
 * One helper caps how much each read returns and the other records each write it receives. A
 * generated byte sequence gives both tests data to compare at the end.
 */
#include "platform/io/io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testutil/testutil.h"

namespace platform::io {
namespace {

// Hands out at most `max` bytes per read, as pipes and decoders do.
class TrickleReader final : public Reader {
 public:
  TrickleReader(std::string_view data, size_t max) : inner_(data), max_(max) {}
  Result<size_t> Read(std::span<char> buf) override {
    return inner_.Read(buf.first(std::min(buf.size(), max_)));
  }

 private:
  StringReader inner_;
  size_t max_;
};

class CountingWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    writes.push_back(data.size());
    out.append(data);
    return Error();
  }
  std::vector<size_t> writes;
  std::string out;
};

// The product alone repeats every 256 bytes; the quotient breaks that, so misplaced blocks show
// up: byte 0 is 0, but byte 256 is 1792 + 1, which is 1 after the cast.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST(BufferedWriter, GathersSmallWritesAndPassesLargeOnes) {
  CountingWriter sink;
  BufferedWriter w(sink, 16);
  std::string data = Pattern(100);
  ASSERT_OK(w.Write(data.substr(0, 10)));
  ASSERT_OK(w.Write(data.substr(10, 5)));
  EXPECT_TRUE(sink.writes.empty());
  ASSERT_OK(w.Write(data.substr(15, 40)));  // flushes 15, then 40 straight through
  ASSERT_OK(w.Write(data.substr(55, 45)));
  ASSERT_OK(w.Flush());
  ASSERT_OK(w.Flush());
  EXPECT_EQ(sink.out, data);
  EXPECT_EQ(sink.writes, (std::vector<size_t>{15, 40, 45}));
}

TEST(BufferedReader, ReadFullAcrossShortReads) {
  std::string data = Pattern(1000);
  for (size_t trickle : {1, 7, 5000}) {
    // Size 1 sends each read past the buffer, while 4096 exceeds the 1001 bytes requested and
    // sends each through it.
    for (size_t bufsize : {1, 64, 4096}) {
      TrickleReader src(data, trickle);
      BufferedReader r(src, bufsize);
      // One byte more than the data, so ReadFull has to meet the end and return a short count.
      std::string got(1001, '\0');
      auto n = ReadFull(r, got);
      ASSERT_OK(n);
      EXPECT_EQ(*n, 1000u) << trickle << " " << bufsize;
      got.resize(*n);
      EXPECT_EQ(got, data);
      char c;
      auto end = r.Read(std::span<char>(&c, 1));
      ASSERT_OK(end);
      EXPECT_EQ(*end, 0u);
    }
  }
}

}  // namespace
}  // namespace platform::io
