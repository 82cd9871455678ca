/*
 * Checks the footer code and the format helpers against in-memory files, damaged bytes and tables
 * built by the LevelDB library. Most cases start from Sample, which FileWith encodes behind filler
 * bytes; ReadFile then runs the whole read path over a MemReadable, while others call ParseFooter
 * directly. ErrorText reduces a result to "ok" or its message, so tables of cases can compare
 * plain strings. The expected messages depend on the order of the parser's checks: magic, version,
 * length, checksum type, checksum, handles.
 */
#include "varnel/sstable/footer.h"

#include <gtest/gtest.h>
#include <leveldb/env.h>
#include <leveldb/options.h>
#include <leveldb/table_builder.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"

namespace varnel::sstable {
namespace {

using block::ChecksumType;
using block::Handle;

// Serves reads from a string it owns. It gives out no read handle, and ReadFile passes a null one
// as well, so reads go through ReadAt.
class MemReadable : public objstorage::Readable {
 public:
  explicit MemReadable(std::string data) : data_(std::move(data)) {}
  platform::Error Close() override { return {}; }
  platform::Error ReadAt(base::Context*, std::span<char> p, int64_t offset) override {
    // The sign is tested first because the sum is unsigned. A range past the end fails as a whole
    // rather than returning fewer bytes.
    if (offset < 0 || offset + p.size() > data_.size()) return platform::errors::New("short read");
    std::memcpy(p.data(), data_.data() + offset, p.size());
    return {};
  }
  int64_t Size() const override { return data_.size(); }
  std::unique_ptr<objstorage::ReadHandle> NewReadHandle(objstorage::ReadBeforeSize) override {
    return nullptr;
  }

 private:
  std::string data_;
};

constexpr TableFormat kAllFormats[] = {
    TableFormat::kLevelDB,  TableFormat::kRocksDBv2, TableFormat::kVarnelV1,
    TableFormat::kVarnelV2, TableFormat::kVarnelV3,  TableFormat::kVarnelV4,
    TableFormat::kVarnelV5, TableFormat::kVarnelV6,  TableFormat::kVarnelV7};

// A file of file_size bytes ending in the footer f.
std::string FileWith(const Footer& f, size_t file_size) {
  char buf[120];
  std::string_view footer = f.Encode(buf);
  // file_size must be at least the footer's length, or this unsigned subtraction wraps to a huge
  // count.
  std::string file(file_size - footer.size(), 'x');
  file.append(footer);
  return file;
}

// The handles end at 1200 and 1505, so only a file of at least 1505 bytes can parse with them. The
// attributes have their top bit set, which exercises the sign handling of the byte-wise decoding.
Footer Sample(TableFormat format, ChecksumType t = ChecksumType::kCRC32c) {
  Footer f;
  f.format = format;
  f.checksum = t;
  f.attributes = 0x8000a5c3;
  f.metaindex_bh = {1000, 200};
  f.index_bh = {1205, 300};
  return f;
}

platform::Result<Footer> ReadFile(const std::string& file, uint64_t num = 123) {
  MemReadable r(file);
  return ReadFooter(nullptr, &r, nullptr, base::DiskFileNum{num});
}

std::string ErrorText(const platform::Result<Footer>& f) {
  if (f) return "ok";
  // Every failure passed through here must also be a corruption error, whatever its text.
  EXPECT_TRUE(base::IsCorruptionError(f.error())) << f.error().Message();
  return f.error().Message();
}

TEST(TableFormat, NamesTuplesAndSizes) {
  EXPECT_EQ(String(TableFormat::kUnspecified), "unspecified");
  EXPECT_EQ(String(TableFormat::kRocksDBv2), "(RocksDB,v2)");
  EXPECT_EQ(String(TableFormat::kVarnelV7), "(Varnel,v7)");
  EXPECT_EQ(FooterSize(TableFormat::kUnspecified), 0u);
  for (TableFormat f : kAllFormats) {
    const FormatTuple t = AsTuple(f);
    // For LevelDB this passes version 0, which the parser does not look at.
    EXPECT_EQ(ParseTableFormat(t.magic, t.version).value(), f) << String(f);
    EXPECT_EQ(BlockColumnar(f), f >= TableFormat::kVarnelV5);
  }
  EXPECT_EQ(FooterSize(TableFormat::kVarnelV5), 53u);
  EXPECT_EQ(FooterSize(TableFormat::kVarnelV6), 57u);
  EXPECT_EQ(AsTuple(TableFormat::kVarnelV4).version, 4u);
  EXPECT_EQ(kVarnelMagic, "🧱🧱");
  // 10 is one above kTableFormatMax, the first value without a name.
  EXPECT_THROW((void)String(static_cast<TableFormat>(10)), platform::Panic);
  EXPECT_THROW((void)AsTuple(TableFormat::kUnspecified), platform::Panic);
  char buf[120];
  EXPECT_THROW((void)Footer{}.Encode(buf), platform::Panic);
  Footer bad = Sample(TableFormat::kVarnelV7);
  // 4 is one above kXXHash64, the last type Encode accepts.
  bad.checksum = static_cast<ChecksumType>(4);
  EXPECT_THROW((void)bad.Encode(buf), platform::Panic);
}

TEST(Footer, RoundTripsEveryFormat) {
  for (TableFormat format : kAllFormats) {
    for (ChecksumType t : {ChecksumType::kCRC32c, ChecksumType::kXXHash64}) {
      // LevelDB's footer has no type byte, so another checksum type would be lost and read back as
      // CRC-32C.
      if (format == TableFormat::kLevelDB && t != ChecksumType::kCRC32c) continue;
      const Footer want = Sample(format, t);
      const std::string file = FileWith(want, 4096);
      platform::Result<Footer> got = ReadFile(file);
      ASSERT_OK(got) << String(format);
      EXPECT_EQ(got->format, format);
      EXPECT_EQ(got->checksum, t);
      EXPECT_EQ(got->metaindex_bh, want.metaindex_bh);
      EXPECT_EQ(got->index_bh, want.index_bh);
      // Sample sets attributes for every format, but only (Varnel,v7) stores them; the others must
      // come back as 0.
      EXPECT_EQ(got->attributes, format == TableFormat::kVarnelV7 ? want.attributes : 0u);
      EXPECT_EQ(got->footer_bh, (Handle{4096 - FooterSize(format), FooterSize(format)}));
      // The magic and version sit where a peer expects them.
      EXPECT_EQ(file.substr(file.size() - 8), AsTuple(format).magic);
    }
  }
}

TEST(Footer, MalformedFootersAndFiles) {
  auto varnel_tail = [](size_t size, uint32_t version, std::string_view magic = kVarnelMagic) {
    // Zeros, then version and magic: just enough to reach the version and length checks. The size
    // must be at least 12.
    std::string file(size - 12, '\0');
    for (int i = 0; i < 4; i++) file.push_back(static_cast<char>(version >> (8 * i)));
    file.append(magic);
    return file;
  };
  Footer tiny = Sample(TableFormat::kLevelDB);
  // Sample's handles would lie outside a 48-byte file. Empty handles at offset 0 fit any file.
  tiny.metaindex_bh = {0, 0};
  tiny.index_bh = {0, 0};
  std::string leveldb_any_version = FileWith(tiny, 48);
  // Byte 36 is 48 - 8 - 4, where other formats keep the version. Here it is padding, since the
  // four one-byte varints of the handles end at byte 4.
  leveldb_any_version[36] = '\x7f';
  std::string zero_type = FileWith(Sample(TableFormat::kVarnelV4), 100);
  // Byte 47 is the type byte: both formats used here have 53-byte footers, and 100 - 53 = 47.
  zero_type[47] = 0;
  std::string xxhash_type = FileWith(Sample(TableFormat::kRocksDBv2), 100);
  xxhash_type[47] = 2;
  const struct {
    std::string name, file, want;
    uint64_t num = 123;
  } cases[] = {
      {"47 bytes", std::string(47, 'x'),
       "varnel/table: invalid table 000007 (file size is too small)", 7},
      {"48-byte LevelDB table", FileWith(tiny, 48), "ok"},
      {"LevelDB ignores the version", leveldb_any_version, "ok"},
      {"50 bytes of varnel", varnel_tail(50, 7),
       "varnel/table: invalid table 000123: (footer too short): 50"},
      {"57 bytes of (Varnel,v7)", varnel_tail(57, 7),
       "varnel/table: invalid table 000123: (footer too short): 57"},
      {"varnel version 8", varnel_tail(100, 8),
       "varnel/table: invalid table 000123: (unsupported varnel format version 8)"},
      {"varnel version 0", varnel_tail(100, 0),
       "varnel/table: invalid table 000123: (unsupported varnel format version 0)"},
      {"rocksdb version 1", varnel_tail(100, 1, kRocksDBMagic),
       "varnel/table: invalid table 000123: (unsupported rocksdb format version 1)"},
      {"bad magic", varnel_tail(100, 2, std::string_view("\x01\x02\x03\x04\x05\x06\x07\xff", 8)),
       "varnel/table: invalid table 000123: (bad magic number: 0x01020304050607ff)"},
      {"checksum type 0", zero_type,
       "varnel/table: invalid table 000123: (unsupported checksum type 0)"},
      {"checksum type 2", xxhash_type,
       "varnel/table: invalid table 000123: (unsupported checksum type 2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(ReadFile(c.file, c.num)), c.want) << c.name;
  }
}

// Flips bits in each footer byte in turn and expects the error of the first check that notices.
// Sample's handles lie outside this 1000-byte file, so a checksum mismatch must be reported before
// the handles are checked.
TEST(Footer, ChecksumCoversEveryByteButItself) {
  for (TableFormat format : {TableFormat::kVarnelV6, TableFormat::kVarnelV7}) {
    const size_t size = FooterSize(format);
    const std::string file = FileWith(Sample(format), 1000);
    const size_t base = file.size() - size;
    auto parse = [&](const std::string& f) {
      return ErrorText(ParseFooter(std::string_view(f).substr(base), base, f.size()));
    };
    for (size_t i = 0; i < size; i++) {
      for (uint8_t delta : {1, 2, 0x80}) {
        std::string damaged = file;
        damaged[base + i] ^= delta;
        const std::string got = parse(damaged);
        SCOPED_TRACE(std::string(String(format)) + " byte " + std::to_string(i) + " ^ " +
                     std::to_string(delta));
        if (i == 0) {
          // The type byte is 1, so the three flips give 0, 3 and 129. Only 3 is another supported
          // type, and there the checksum alone catches the change.
          const int t = static_cast<uint8_t>(damaged[base]);
          EXPECT_EQ(got, t == 1 || t == 3
                             ? "(footer corrupted, checksum mismatch)"
                             : "(unsupported checksum type " + std::to_string(t) + ")");
        } else if (i < size - 12) {
          EXPECT_EQ(got, "(footer corrupted, checksum mismatch)");
        } else if (i >= size - 8) {
          EXPECT_EQ(got.rfind("(bad magic number: 0x", 0), 0u) << got;
        } else {
          // Example: in (Varnel,v6), 6 ^ 2 makes version 4, whose 53-byte footer starts at byte 4.
          // That byte is 1, a valid type, and version 4 has no checksum; the next handle's offset,
          // 1205, then fails against the 1000-byte file.
          EXPECT_NE(got, "ok");  // the version names another format or none
        }
      }
    }
  }
}

// Tests both sides of the limit: 900 + 100 ends exactly at 1000 and passes, 901 + 100 does not.
// The last case has a length of 2^64 - 1, so offset + length would wrap to 0. Encode computes a
// matching checksum, which lets the later formats reach the handle check as well.
TEST(Footer, HandlesMustLieInTheFile) {
  const struct {
    Handle metaindex, index;
    uint64_t file_size;
    std::string want;
  } cases[] = {
      {{900, 100}, {0, 10}, 1000, "ok"},
      {{901, 100}, {0, 10}, 1000, "(bad metaindex block handle)"},
      {{0, 10}, {500, 500}, 1000, "ok"},
      {{0, 10}, {500, 501}, 1000, "(bad index block handle)"},
      {{1, ~uint64_t{0}}, {0, 10}, 1000, "(bad metaindex block handle)"},
  };
  for (TableFormat format : kAllFormats) {
    for (const auto& c : cases) {
      Footer f = Sample(format);
      f.metaindex_bh = c.metaindex;
      f.index_bh = c.index;
      char buf[120];
      const std::string_view footer = f.Encode(buf);
      // Only the footer is in memory; its offset and the file size are plain numbers, so no
      // 1000-byte file is needed.
      EXPECT_EQ(ErrorText(ParseFooter(footer, c.file_size - footer.size(), c.file_size)), c.want)
          << String(format) << " " << c.metaindex.String() << " " << c.index.String();
    }
  }
  // A varint running past the footer.
  std::string footer(48, '\xff');
  // Each 0xff byte says that another varint byte follows, so the first number never ends.
  footer.replace(40, 8, kLevelDBMagic);
  EXPECT_EQ(ErrorText(ParseFooter(footer, 0, 48)), "(bad metaindex block handle)");
}

// A table written by the peer library's builder passes our footer reader, and its handles frame
// the meta-index and index blocks just ahead of the footer.
TEST(Footer, ReadsLevelDBTables) {
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string path = testing::TempDir() + "/footer_test_" + std::to_string(getpid()) + ".ldb";
  leveldb::Env* env = leveldb::Env::Default();
  // Covers an empty table, a single entry and, with 1024-byte blocks, a table of many data blocks.
  for (int keys : {0, 1, 5000}) {
    leveldb::WritableFile* w = nullptr;
    ASSERT_TRUE(env->NewWritableFile(path, &w).ok());
    leveldb::Options opts;
    opts.block_size = 1024;
    {
      leveldb::TableBuilder b(opts, w);
      char k[16];
      for (int i = 0; i < keys; i++) {
        // Zero padding makes text order match number order; the builder requires ascending keys.
        snprintf(k, sizeof k, "key%08d", i);
        b.Add(k, std::string(i % 50, 'v'));
      }
      ASSERT_TRUE(b.Finish().ok());
    }
    // Close writes out what the file object still buffers, so it must come before the file is read
    // back.
    ASSERT_TRUE(w->Close().ok());
    delete w;
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    platform::Result<Footer> f = ReadFile(file);
    ASSERT_OK(f);
    EXPECT_EQ(f->format, TableFormat::kLevelDB);
    EXPECT_EQ(f->checksum, ChecksumType::kCRC32c);
    EXPECT_EQ(f->footer_bh, (Handle{file.size() - 48, 48}));
    // The file must end with meta-index block, trailer, index block, trailer and footer, with no
    // gaps. A handle's length leaves out the trailer, hence the added kTrailerLen.
    EXPECT_EQ(f->metaindex_bh.offset + f->metaindex_bh.length + block::kTrailerLen,
              f->index_bh.offset);
    EXPECT_EQ(f->index_bh.offset + f->index_bh.length + block::kTrailerLen, file.size() - 48);
    // Our encoder lays out the same bytes for the same handles.
    Footer ours;
    ours.format = TableFormat::kLevelDB;
    ours.metaindex_bh = f->metaindex_bh;
    ours.index_bh = f->index_bh;
    char buf[120];
    // Comparing all 48 bytes also checks that the padding after the handles is zero in both.
    EXPECT_EQ(ours.Encode(buf), std::string_view(file).substr(file.size() - 48));
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace varnel::sstable
