#include "varnel/record/record.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/filenames.h"
#include "varnel/record/test_util.h"

namespace varnel::record {
namespace {

namespace errors = platform::errors;
using testing::AppendChunk;
using testing::Bytes;
using testing::ReadAllRecords;
using testing::StringInput;
using testing::StringOutput;

std::string Payload(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

TEST(MaskedCRC, KnownValue) {
  // Independent of the writer: the standard CRC-32C of "123456789" is 0xe3069283.
  uint32_t c = 0xe3069283u;
  EXPECT_EQ(MaskedCRC(Bytes("123456789")), ((c >> 15) | (c << 17)) + 0xa282ead8u);
}

TEST(Writer, RoundTripsRecordsOfEverySize) {
  const std::vector<size_t> sizes = {
      0,     1,     100, kBlockSize - 7, kBlockSize - 8, kBlockSize, 3 * kBlockSize + 5, 0,
      12345, 65536, 7};
  StringOutput out;
  Writer w(&out);
  std::vector<std::string> want;
  for (size_t i = 0; i < sizes.size(); i++) {
    want.push_back(Payload(sizes[i], static_cast<char>(i)));
    ASSERT_OK(w.WriteRecord(want.back()));
  }
  ASSERT_OK(w.Close());
  EXPECT_EQ(w.Size(), static_cast<int64_t>(out.data().size()));
  for (size_t chunk : {size_t{SIZE_MAX}, size_t{1000}}) {
    StringInput in(out.data(), chunk);
    Reader r(&in, 0);
    for (const auto& rec : want) {
      auto sr = r.Next();
      ASSERT_OK(sr);
      std::string got;
      ASSERT_OK(sr->ReadAll(&got));
      ASSERT_EQ(got, rec);
    }
    auto end = r.Next();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), errors::EOF_());
  }
}

TEST(Writer, BlockBoundaries) {
  // A record of a block less one header ends the block exactly: no padding.
  {
    StringOutput out;
    Writer w(&out);
    auto pos = w.WriteRecord(Payload(kBlockSize - 7, 'a'));
    ASSERT_OK(pos);
    EXPECT_EQ(*pos, kBlockSize);
    ASSERT_OK(w.WriteRecord("x"));
    ASSERT_OK(w.Close());
    std::string d = out.data();
    ASSERT_EQ(d.size(), size_t{kBlockSize + 8});
    EXPECT_EQ(d[kBlockSize + 6], kLegacyFullChunk);
  }
  // Exactly 7 bytes left: an empty first chunk there, the rest in the next block.
  {
    StringOutput out;
    Writer w(&out);
    ASSERT_OK(w.WriteRecord(Payload(kBlockSize - 14, 'a')));
    ASSERT_OK(w.WriteRecord("hello"));
    ASSERT_OK(w.Close());
    std::string d = out.data();
    const uint8_t* first = reinterpret_cast<const uint8_t*>(&d[kBlockSize - 7]);
    EXPECT_EQ(first[6], kLegacyFullChunk + 1);  // first
    EXPECT_EQ(LE16(first + 4), 0);
    EXPECT_EQ(d[kBlockSize + 6], kLegacyFullChunk + 3);  // last
    auto [recs, err] = ReadAllRecords(d, 0);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1], "hello");
    EXPECT_EQ(err, errors::EOF_());
  }
  // 6 bytes left: zero padding, the record starts in the next block.
  {
    StringOutput out;
    Writer w(&out);
    ASSERT_OK(w.WriteRecord(Payload(kBlockSize - 13, 'a')));
    ASSERT_OK(w.WriteRecord("hello"));
    ASSERT_OK(w.Close());
    std::string d = out.data();
    EXPECT_EQ(d.substr(kBlockSize - 6, 6), std::string(6, '\0'));
    EXPECT_EQ(d[kBlockSize + 6], kLegacyFullChunk);
    EXPECT_EQ(d.size(), size_t{kBlockSize + 7 + 5});
  }
  // An empty record is one 7-byte chunk.
  {
    StringOutput out;
    Writer w(&out);
    auto pos = w.WriteRecord("");
    ASSERT_OK(pos);
    EXPECT_EQ(*pos, 7);
    ASSERT_OK(w.Flush());
    EXPECT_EQ(out.data().size(), 7u);
  }
}

TEST(Writer, OffsetsAndStaleness) {
  StringOutput out(1000);
  Writer w(&out);
  EXPECT_EQ(w.LastRecordOffset().error(), ErrNoLastRecord());
  ASSERT_OK(w.WriteRecord("abc"));
  auto pos = w.WriteRecord("de");
  ASSERT_OK(pos);
  EXPECT_EQ(*pos, 10 + 9);  // without the output's starting position
  EXPECT_EQ(*w.LastRecordOffset(), 1000 + 10);

  auto rec = w.Next();
  ASSERT_OK(rec);
  ASSERT_OK(rec->Write("part"));
  ASSERT_OK(w.Flush());
  auto stale = rec->Write("more");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "varnel/record: stale writer");

  ASSERT_OK(w.Close());
  auto after = w.WriteRecord("x");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "varnel/record: closed Writer");
  auto [recs, err] = ReadAllRecords(out.data(), 0);
  EXPECT_EQ(recs, (std::vector<std::string>{"abc", "de", "part"}));
}

TEST(Reader, EndsOfLegacyLogs) {
  StringOutput out;
  Writer w(&out);
  ASSERT_OK(w.WriteRecord(Payload(100, 'a')));
  ASSERT_OK(w.WriteRecord(Payload(2 * kBlockSize, 'b')));
  ASSERT_OK(w.Close());
  const std::string log = out.data();

  struct Case {
    const char* name;
    std::string data;
    size_t records;
    Error err;
  };
  std::vector<Case> cases = {
      {"empty input", "", 0, errors::EOF_()},
      {"whole log", log, 2, errors::EOF_()},
      // Cut inside the second record's middle chunk.
      {"cut in a record", log.substr(0, kBlockSize + 100), 1, ErrUnexpectedEOF()},
      // Cut at the end of the second block: the record's last chunk is missing.
      {"cut at a block end", log.substr(0, 2 * kBlockSize), 1, ErrUnexpectedEOF()},
      // A legacy log can never prove corruption: a damaged chunk is a torn tail.
      {"damaged first chunk",
       [&] {
         std::string d = log;
         d[20] ^= 1;
         return d;
       }(),
       0, ErrUnexpectedEOF()},
  };
  for (const auto& c : cases) {
    auto [recs, err] = ReadAllRecords(c.data, 0);
    EXPECT_EQ(recs.size(), c.records) << c.name;
    EXPECT_EQ(err, c.err) << c.name << ": " << err.Message();
  }
}

// A WAL-sync log of log number 5 built chunk by chunk.
constexpr uint32_t kLog = 5;

TEST(Reader, TornAndRecycledTails) {
  std::string base;
  AppendChunk(&base, kWALSyncFullChunk, kLog, 0, "one");
  AppendChunk(&base, kWALSyncFullChunk, kLog, 0, "two");

  struct Case {
    const char* name;
    std::string tail;
    Error err;
  };
  std::string older;  // chunks of an older log of the recycled file
  AppendChunk(&older, kWALSyncFullChunk, 2, 0, "old");
  // The end-of-log trailer as the writer writes it: checksum 0, length 0, type 5, next log number.
  std::string trailer(kRecyclableHeaderSize, '\0');
  trailer[6] = static_cast<char>(kRecyclableFullChunk);
  PutLE32(reinterpret_cast<uint8_t*>(&trailer[7]), kLog + 1);
  // The next log's number in a header that is otherwise not the trailer's: one flipped bit of
  // an ordinary header, not an end.
  std::string near_trailer;
  AppendChunk(&near_trailer, kRecyclableFullChunk, kLog + 1, 0, "");
  // A valid header and payload of this log but a wrong checksum: torn while writing.
  std::string torn;
  AppendChunk(&torn, kWALSyncFullChunk, kLog, 0, "three");
  torn[0] ^= 0x55;
  std::vector<Case> cases = {
      {"nothing", "", errors::EOF_()},
      {"trailer then recycled chunks", trailer + older + std::string(5000, 'g'), errors::EOF_()},
      {"zeros", std::string(1000, '\0'), ErrUnexpectedEOF()},
      {"garbage", std::string(1000, '\x7f'), ErrUnexpectedEOF()},
      {"older log's chunks", older, ErrUnexpectedEOF()},
      {"next log's number in another header", near_trailer + older, ErrUnexpectedEOF()},
      {"torn chunk", torn, ErrUnexpectedEOF()},
      {"unknown type", std::string("\1\0\0\0\0\0\x0d", 7) + std::string(40, 'x'),
       ErrUnexpectedEOF()},
  };
  for (const auto& c : cases) {
    auto [recs, err] = ReadAllRecords(base + c.tail, kLog);
    EXPECT_EQ(recs, (std::vector<std::string>{"one", "two"})) << c.name;
    EXPECT_EQ(err, c.err) << c.name << ": " << err.Message();
  }
}

TEST(Reader, PaddingAtTheEndOfABlock) {
  // Fill block 0 so that `room` bytes are left, then put a record in block 1.
  for (int room : {6, 10, 11, 18, 19}) {
    std::string d;
    AppendChunk(&d, kWALSyncFullChunk, kLog, 0,
                std::string(kBlockSize - kWALSyncHeaderSize - room, 'a'));
    d.append(room, '\0');
    AppendChunk(&d, kWALSyncFullChunk, kLog, 0, "next");
    auto [recs, err] = ReadAllRecords(d, kLog);
    if (room < kWALSyncHeaderSize) {
      ASSERT_EQ(recs.size(), 2u) << room;
      EXPECT_EQ(recs[1], "next");
      EXPECT_EQ(err, errors::EOF_()) << room;
    } else {
      // Room for a whole header that is zero: a zeroed chunk, not padding. Nothing later proves
      // it synced, so it reads as a torn tail.
      EXPECT_EQ(recs.size(), 1u) << room;
      EXPECT_EQ(err, ErrUnexpectedEOF()) << room;
    }
  }
  // 11 to 18 bytes of room that are not all zero are a zeroed chunk.
  std::string d;
  AppendChunk(&d, kWALSyncFullChunk, kLog, 0, std::string(kBlockSize - 19 - 15, 'a'));
  d.append(14, '\0');
  d.push_back('\1');
  auto [recs, err] = ReadAllRecords(d, kLog);
  EXPECT_EQ(recs.size(), 1u);
  EXPECT_EQ(err, ErrUnexpectedEOF());
}

TEST(Reader, SyncedOffsetProvesCorruption) {
  // Block 0: a record; block 1: a record whose chunk says that the file was synced past block 0.
  auto build = [](uint64_t later_synced_offset) {
    std::string d;
    AppendChunk(&d, kWALSyncFullChunk, kLog, 0, "early");
    AppendChunk(&d, kWALSyncFullChunk, kLog, 0, std::string(kBlockSize - d.size() - 19, 'p'));
    AppendChunk(&d, kWALSyncFullChunk, kLog, later_synced_offset, "late");
    d[kWALSyncHeaderSize + 2] ^= 0x10;  // damage "early"
    return d;
  };
  {
    auto [recs, err] = ReadAllRecords(build(kBlockSize), kLog);
    EXPECT_TRUE(recs.empty());
    EXPECT_TRUE(errors::Is(err, ErrInvalidChunk())) << err.Message();
    // One flipped bit explains the mismatch.
    const auto* detail = errors::FindDetail<base::DetailText>(err);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(
        detail->text,
        ". bit flip found: block num 0. wal offset 19. byte index 15. got: 0x62. want: 0x72.");
  }
  {
    // The damaged chunk starts at 19; a synced offset of 19 does not cover it.
    StringInput in(build(kWALSyncHeaderSize));
    Reader r(&in, kLog);
    auto first = r.Next();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), ErrUnexpectedEOF());
    // The stored error comes back from every later Next.
    auto again = r.Next();
    ASSERT_FALSE(again);
    EXPECT_TRUE(errors::Is(again.error(), ErrInvalidChunk()));
  }
}

TEST(Reader, ZeroedChunkProvenCorrupt) {
  std::string d;
  AppendChunk(&d, kWALSyncFullChunk, kLog, 0, "early");
  size_t hole = d.size();
  AppendChunk(&d, kWALSyncFullChunk, kLog, 0, std::string(kBlockSize - d.size() - 19, 'p'));
  AppendChunk(&d, kWALSyncFullChunk, kLog, kBlockSize, "late");
  std::memset(&d[hole], 0, 100);
  auto [recs, err] = ReadAllRecords(d, kLog);
  EXPECT_EQ(recs, std::vector<std::string>{"early"});
  EXPECT_EQ(err, ErrZeroedChunk());
  EXPECT_TRUE(IsInvalidRecord(err));
}

TEST(Reader, SkipsUnreadRestAndStaleReaders) {
  StringOutput out;
  Writer w(&out);
  ASSERT_OK(w.WriteRecord(Payload(3 * kBlockSize, 'a')));
  ASSERT_OK(w.WriteRecord("second"));
  ASSERT_OK(w.Close());
  StringInput in(out.data());
  Reader r(&in, 0);
  auto first = r.Next();
  ASSERT_OK(first);
  uint8_t buf[10];
  ASSERT_EQ(*first->Read(buf), 10u);
  auto second = r.Next();
  ASSERT_OK(second);
  EXPECT_EQ(first->Read(buf).error().Message(), "varnel/record: stale reader");
  std::string s;
  ASSERT_OK(second->ReadAll(&s));
  EXPECT_EQ(s, "second");
  EXPECT_EQ(r.Offset(), static_cast<int64_t>(out.data().size()));
}

TEST(Reader, RandomRecordsSurviveSmallReads) {
  std::mt19937 rng(7);
  StringOutput out;
  Writer w(&out);
  std::vector<std::string> want;
  for (int i = 0; i < 300; i++) {
    size_t n = rng() % 3 == 0 ? rng() % 70000 : rng() % 200;
    want.push_back(Payload(n, static_cast<char>(rng())));
    ASSERT_OK(w.WriteRecord(want.back()));
  }
  ASSERT_OK(w.Close());
  StringInput in(out.data(), 777);
  Reader r(&in, 0);
  for (const auto& rec : want) {
    auto sr = r.Next();
    ASSERT_OK(sr);
    std::string got;
    uint8_t buf[333];
    for (;;) {
      auto n = sr->Read(buf);
      if (!n) {
        ASSERT_EQ(n.error(), errors::EOF_());
        break;
      }
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    ASSERT_EQ(got, rec);
  }
}

TEST(RotationHelper, RotatesWhenEditsOutgrowASnapshot) {
  RotationHelper h;
  h.Rotate(100);
  h.AddRecord(60);
  EXPECT_FALSE(h.ShouldRotate(200));
  EXPECT_TRUE(h.ShouldRotate(50));  // outgrew the next snapshot
  h.AddRecord(60);
  EXPECT_TRUE(h.ShouldRotate(200));  // outgrew the last snapshot
  h.Rotate(150);
  EXPECT_EQ(h.DebugInfo(), (std::pair<int64_t, int64_t>{150, 60}));
}

}  // namespace
}  // namespace varnel::record
