/*
 * Runs WriteStage over a sink that fills up and ReadAhead over a source that returns uneven
 * pieces, and compares the bytes that come out with those that went in. Both fakes fail with a
 * fixed text, so a test can tell that the error it receives is the one raised underneath. The data
 * is a patterned string of up to several megabytes, cut at sizes that do not line up with round
 * buffer sizes. Sinks and sources are declared before the stage that refers to them, so they are
 * destroyed after it.
 */
#include "internal/backup/stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/testutil/testutil.h"

namespace korvane::backup {
namespace {

namespace io = platform::io;
namespace errors = platform::errors;

// The i / 7919 term shifts the 251-byte pattern at each multiple of 7919, so a lost, repeated or
// swapped piece shows up in a comparison. The first bytes are 0, 131 and 11 (262 % 251).
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 7919) % 251);
  return s;
}

// Accepts limit bytes, then fails every write.
class FailingWriter final : public io::Writer {
 public:
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  Error Write(std::string_view data) override {
    // A write that would cross the limit is refused whole, so got can end short of limit.
    if (got.size() + data.size() > limit_) return errors::New("disk full");
    got.append(data);
    return Error();
  }
  std::string got;

 private:
  size_t limit_;
};

// Hands out data in pieces of odd sizes, then fails (or ends) once it is all read.
class PieceReader final : public io::Reader {
 public:
  PieceReader(std::string data, bool fail) : data_(std::move(data)), fail_(fail) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (fail_) return platform::Unexpected(errors::New("bad sector"));
      return size_t{0};
    }
    // The wanted sizes run 1, 7920, 15839 and so on, clipped to the buffer and to what is left.
    // The leading 1 keeps a piece from being empty before the end, where 0 would read as end of
    // data.
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{1} + (reads_++ * 7919) % 70000});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  bool fail_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

// What a writer that fails after `limit` bytes holds once a stage over it is closed: all of
// `data`, or a prefix of it and the writer's error.
void ExpectAllOrAPrefixBeforeDiskFull(const Error& err, const FailingWriter& dst,
                                      const std::string& data, size_t limit) {
  if (limit == data.size()) {
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(dst.got, data);
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "disk full");
    // The length is left open, since it depends on how the stage groups its writes.
    EXPECT_EQ(dst.got, data.substr(0, dst.got.size()));
  }
}

TEST(WriteStage, PassesEverythingOnInOrderAndReportsTheFirstFailure) {
  const std::string data = Bytes(5 << 20);
  // The three limits cover no failure, one partway through and one at the first byte.
  for (size_t limit : {data.size(), size_t{3 << 20}, size_t{0}}) {
    SCOPED_TRACE(limit);
    FailingWriter dst(limit);
    Error err;
    {
      WriteStage stage(dst);
      for (size_t at = 0; at < data.size() && !err; at += 100003) {
        err = stage.Write(std::string_view(data).substr(at, 100003));
      }
      Error closed = stage.Close();
      // The sink's failure may surface in a Write or not until Close, so Close's error counts when
      // no Write failed.
      if (!err) err = closed;
      // Once failed, it stays failed.
      if (err) {
        EXPECT_TRUE(stage.Close());
      }
    }
    ExpectAllOrAPrefixBeforeDiskFull(err, dst, data, limit);
  }
}

// A reader of several streams through one stage relies on this: after Flush, dst holds every
// byte given so far, however it was given, and the stage goes on.
TEST(WriteStage, FlushHandsOverEverythingGivenSoFar) {
  const std::string data = Bytes((7 << 20) / 2);
  for (size_t limit : {data.size(), size_t{2 << 20}}) {
    SCOPED_TRACE(limit);
    FailingWriter dst(limit);
    WriteStage stage(dst);
    Error err;
    size_t at = 0;
    for (int i = 0; at < data.size() && !err; i++) {
      // Sizes grow by 7919 a round from 1, while the parity of i picks Write or Space with Commit.
      // Flushing at multiples of 3 therefore follows both ways, as at i = 0 and i = 3.
      const size_t piece = std::min(data.size() - at, size_t{1} + (i * 7919) % 900000);
      if (i % 2 == 0) {
        err = stage.Write(std::string_view(data).substr(at, piece));
        at += piece;
      } else {
        std::span<char> room = stage.Space();
        ASSERT_FALSE(room.empty());
        // Space may offer less than the piece; at moves by n, so the next round picks up the rest.
        const size_t n = std::min(piece, room.size());
        std::copy_n(data.data() + at, n, room.data());
        err = stage.Commit(n);
        at += n;
      }
      if (!err && i % 3 == 0) {
        err = stage.Flush();
        if (!err) {
          ASSERT_EQ(dst.got.size(), at);
        }
      }
    }
    Error closed = stage.Close();
    if (!err) err = closed;
    ExpectAllOrAPrefixBeforeDiskFull(err, dst, data, limit);
  }
}

TEST(WriteStage, DestroyedUnclosedItStopsWithoutWriting) {
  // The limit is far above the 100 bytes written, so an empty got cannot come from a refused
  // write.
  FailingWriter dst(64 << 20);
  {
    WriteStage stage(dst);
    ASSERT_FALSE(stage.Write(Bytes(100)));
  }
  EXPECT_EQ(dst.got, "");
}

TEST(ReadAhead, HandsOutTheBytesInOrderThenTheFailure) {
  const std::string data = Bytes((3 << 20) + 12345);
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    PieceReader src(data, fail);
    ReadAhead ahead(src);
    std::string got;
    std::string buf(50000, '\0');
    Error err;
    // The bound ends the test if the reader never reports an end; 3158073 bytes need at least 64
    // reads of 50000.
    for (int i = 0; i < 10000; i++) {
      auto n = ahead.Read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, data);
    if (fail) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "bad sector");
      // The end is lasting: a further Read fails again, or gives 0 again in the other case.
      EXPECT_FALSE(ahead.Read(buf));
    } else {
      EXPECT_FALSE(err);
      auto again = ahead.Read(buf);
      ASSERT_OK(again);
      EXPECT_EQ(*again, 0u);
    }
  }
}

TEST(ReadAhead, StopsWhenDestroyedBeforeTheEnd) {
  // One 10-byte read leaves nearly all of the 32 MiB unread, so the destructor has to finish with
  // the source far from its end.
  PieceReader src(Bytes(32 << 20), false);
  ReadAhead ahead(src);
  std::string buf(10, '\0');
  ASSERT_OK(ahead.Read(buf));
}

}  // namespace
}  // namespace korvane::backup
