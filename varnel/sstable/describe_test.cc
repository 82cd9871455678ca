/*
 * Checks the layout text by writing small tables in memory, describing them and comparing the
 * result with golden files or searching it for expected pieces. WriteTable turns a Spec into table
 * bytes and DescribeTable opens such bytes and returns the text, so a test can alter the bytes in
 * between. Damage meant for the decoders needs its block checksum recomputed afterwards, or the
 * read would fail first. Errors inside a block are expected in the text, while failures to open
 * the table or get its layout come back separately.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/testutil/source_dir.h"
#include "platform/testutil/testutil.h"
#include "varnel/bloom/bloom.h"
#include "varnel/sstable/blob/handle.h"
#include "varnel/sstable/block/checksum.h"
#include "varnel/sstable/block/compressor.h"
#include "varnel/sstable/reader.h"
#include "varnel/sstable/testutil_test.h"
#include "varnel/sstable/writer.h"

namespace varnel::sstable {
namespace {

using testutil::MemReadable;
using testutil::MemWritable;
using testutil::WritableState;

// The tests fill this by position, so the order of the fields matters: {f, 3, 0, true, true} means
// three keys, the default index size, a filter and spans.
struct Spec {
  TableFormat format;
  int keys = 4;
  int index_block_size = 0;  // small: a two-level index
  bool filter = false;
  bool spans = false;
  bool no_compression = false;
};

std::string WriteTable(const Spec& s) {
  // Static because the options keep a pointer to the policy.
  static bloom::FilterPolicy bloom(10);
  WriterOptions o;
  o.table_format = s.format;
  o.block_size = 64;
  // Every second key is stored as a suffix of the one before: key001 after key000 shares five
  // bytes and stores just "1". The out-of-order test relies on this.
  o.block_restart_interval = 2;
  // Zero selects 1 MiB, far more than the index of these few keys needs, so the index stays at one
  // level.
  o.index_block_size = s.index_block_size > 0 ? s.index_block_size : 1 << 20;
  if (s.filter) o.filter_policy = &bloom;
  if (s.no_compression) o.compression = block::CompressionProfileByName("NoCompression");
  o = o.EnsureDefaults();
  WritableState st;
  Writer w(std::make_unique<MemWritable>(&st), o);
  for (int i = 0; i < s.keys; i++) {
    char k[16];
    snprintf(k, sizeof(k), "key%03d", i);
    // The value is one letter repeated 20 times, chosen by the key's number: key000 gets a, key001
    // gets b. Tests find a record's bytes by this run.
    EXPECT_OK(w.Set(k, std::string(20, static_cast<char>('a' + i % 26))));
  }
  if (s.spans) {
    EXPECT_OK(w.DeleteRange("a", "b"));
    // Range keys are written from kVarnelV2 on; older formats get the range deletion alone.
    if (s.format >= TableFormat::kVarnelV2) {
      EXPECT_OK(w.RangeKeySet("c", "d", "", "v"));
    }
  }
  // The table is complete in st.data once Close has written the index blocks and the footer.
  EXPECT_OK(w.Close());
  return st.data;
}

// Shows the sequence number but not the kind of key; the expected strings and goldens depend on
// this exact form.
std::string KV(const base::InternalKey& k, std::string_view v) {
  return std::string(k.user_key) + "#" + std::to_string(base::TrailerSeqNum(k.trailer)) + " = " +
         base::FormatBytes(v);
}

struct Described {
  std::string text;
  std::string err;
};

// An error in err means that opening the table or building its layout failed. Damage within a
// block leaves err empty and shows up in text.
Described DescribeTable(std::string data, bool verbose, const KVFormatter& fmt = KV) {
  MemReadable* m = new MemReadable(std::move(data));
  auto r = Reader::Open(nullptr, m, {});
  if (!r) {
    delete m;
    return {"", r.error().Message()};
  }
  Described d;
  auto l = (*r)->Layout();
  if (l) {
    d.text = l->Describe(verbose, r->get(), fmt);
  } else {
    d.err = l.error().Message();
  }
  EXPECT_OK((*r)->Close());
  // The test deletes the readable itself, after the reader has been closed.
  delete m;
  return d;
}

// The goldens live in testdata/describe; KORVANE_REWRITE=1 writes them anew from the output.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path =
      platform::testutil::SourceDir() + "/varnel/sstable/testdata/describe/" + name;
  if (getenv("KORVANE_REWRITE") != nullptr) {
    std::ofstream(path) << got;
    // A rewriting run compares nothing, so it passes whatever the output is.
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << path;
}

TEST(Describe, Golden) {
  struct Case {
    std::string name;
    Spec spec;
  };
  for (const Case& c : std::vector<Case>{
           {"row.txt", {TableFormat::kVarnelV4, 2, 0, true, true}},
           {"row_two_level.txt", {TableFormat::kVarnelV4, 6, 1}},
           {"leveldb.txt", {TableFormat::kLevelDB, 2}},
           {"columnar.txt", {TableFormat::kVarnelV7, 2, 0, true, true}},
       }) {
    SCOPED_TRACE(c.name);
    const std::string data = WriteTable(c.spec);
    Described brief = DescribeTable(data, false);
    Described full = DescribeTable(data, true);
    ASSERT_EQ(full.err, "");
    // One golden holds both forms, the brief one first, with an empty line between them.
    ExpectGolden(c.name, brief.text + "\n" + full.text);
  }
}

TEST(Describe, EveryFormatDescribesWithoutError) {
  for (TableFormat f : {TableFormat::kLevelDB, TableFormat::kRocksDBv2, TableFormat::kVarnelV1,
                        TableFormat::kVarnelV2, TableFormat::kVarnelV3, TableFormat::kVarnelV4,
                        TableFormat::kVarnelV5, TableFormat::kVarnelV6, TableFormat::kVarnelV7}) {
    // An index block size of 1 makes the index split into two levels, while 0 keeps it at one.
    for (int index_block_size : {0, 1}) {
      SCOPED_TRACE(std::string(String(f)) + (index_block_size ? " two-level" : ""));
      Described d = DescribeTable(
          WriteTable({f, 40, index_block_size, true, f >= TableFormat::kVarnelV1}), true);
      ASSERT_EQ(d.err, "");
      // Safe to search for because the keys and values written here cannot contain the word
      // themselves.
      EXPECT_EQ(d.text.find("error"), std::string::npos) << d.text;
      EXPECT_EQ(d.text.find("OUT OF ORDER"), std::string::npos);
      EXPECT_NE(d.text.find("trailer [compression="), std::string::npos);
      EXPECT_NE(
          d.text.find(f == TableFormat::kLevelDB ? "leveldb-footer  offset" : "footer  offset"),
          std::string::npos);
      EXPECT_NE(d.text.find("fullfilter."), std::string::npos);
      // kLevelDB has no two-level index, so it must show no top-index even with the small index
      // block size.
      EXPECT_EQ(d.text.find("top-index") != std::string::npos,
                index_block_size != 0 && f != TableFormat::kLevelDB);
    }
  }
}

// Alters the block at h in data and repairs its checksum, so the damage reaches the decoders.
void RepairChecksum(std::string* data, block::Handle h) {
  // The checksum covers the block and the compression byte behind it. For a block at 0 with length
  // 70, that byte is at 70 and the checksum is stored at 71 to 74.
  auto sum = block::ComputeChecksum(block::ChecksumType::kCRC32c,
                                    std::string_view(*data).substr(h.offset, h.length),
                                    static_cast<uint8_t>((*data)[h.offset + h.length]));
  ASSERT_TRUE(sum.has_value());
  std::memcpy(&(*data)[h.offset + h.length + 1], &*sum, 4);
}

// Returns a copy of the layout, which stays usable after the reader and the local readable are
// gone.
TableLayout LayoutOf(const std::string& data) {
  MemReadable probe(data);
  auto r = Reader::Open(nullptr, &probe, {});
  EXPECT_OK(r);
  if (!r) return {};
  auto l = (*r)->Layout();
  EXPECT_OK(l);
  EXPECT_OK((*r)->Close());
  return l ? *l : TableLayout{};
}

TEST(Describe, OutOfOrderKeysAreFlagged) {
  Spec spec{TableFormat::kVarnelV4, 2};
  // The bytes are searched and changed in place below, which needs the block stored as plain text.
  spec.no_compression = true;
  std::string data = WriteTable(spec);
  // The second key, stored as the suffix "1" after five shared bytes, becomes key000 again.
  const size_t at = data.find(std::string("1") + '\x01');
  // The byte 0x01 after the suffix is the low byte of the key's trailer, the SET kind; including
  // it keeps the search from stopping at some other "1".
  ASSERT_NE(at, std::string::npos);
  data[at] = '0';
  // The layout is taken from the altered bytes before the checksum is repaired, which works
  // because a changed data block does not move any handle.
  RepairChecksum(&data, LayoutOf(data).data[0].handle);
  Described d = DescribeTable(data, true);
  // Both keys now have the same user key and sequence number 0. They compare as equal, and that
  // must be enough for the warning.
  EXPECT_NE(d.text.find("key000#0 = aaaaaaaaaaaaaaaaaaaa\n"), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("key000#0 = bbbbbbbbbbbbbbbbbbbb WARNING: OUT OF ORDER KEYS!\n"),
            std::string::npos)
      << d.text;
  // The first and the last match are the same, so the warning appears exactly once.
  EXPECT_EQ(d.text.find("OUT OF ORDER"), d.text.rfind("OUT OF ORDER"));

  // An empty first user key is not out of order with anything.
  WritableState st;
  Writer w(std::make_unique<MemWritable>(&st), WriterOptions{}.EnsureDefaults());
  ASSERT_OK(w.Set("", "v"));
  ASSERT_OK(w.Close());
  const std::string empty_key = DescribeTable(st.data, true).text;
  EXPECT_EQ(empty_key.find("OUT OF ORDER"), std::string::npos) << empty_key;
}

// A row table whose SET value carries a blob-handle prefix (checksum intact): the data
// block's description ends with the error and the next blocks are still described.
TEST(Describe, UnknownValuePrefixInRowTable) {
  Spec spec{TableFormat::kVarnelV4, 2};
  spec.no_compression = true;
  std::string data = WriteTable(spec);
  const size_t at = data.find(std::string(20, 'a'));
  ASSERT_NE(at, std::string::npos);
  // The byte before the first value is its prefix. 0x41 is 65 in decimal, the number expected in
  // the message.
  data[at - 1] = 0x41;
  RepairChecksum(&data, LayoutOf(data).data[0].handle);
  Described d = DescribeTable(data, true);
  ASSERT_EQ(d.err, "");
  const size_t err = d.text.find("error reading block: unknown value prefix: 65");
  ASSERT_NE(err, std::string::npos) << d.text;
  // Searching from the error onward finds a trailer that belongs to a later block.
  EXPECT_NE(d.text.find("trailer [compression=", err), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("magic number", err), std::string::npos);
}

TEST(Describe, DamagedBlockIsReportedInTheText) {
  for (TableFormat f : {TableFormat::kVarnelV4, TableFormat::kVarnelV7}) {
    SCOPED_TRACE(String(f));
    std::string data = WriteTable({f, 40});
    // The checksum is left stale here, so the block read fails before a decoder sees the data.
    data[3] ^= 0x40;  // inside the first data block
    Described d = DescribeTable(data, true);
    ASSERT_EQ(d.err, "");
    EXPECT_NE(d.text.find("error reading block: "), std::string::npos) << d.text;
    // The next blocks are still described.
    EXPECT_NE(d.text.rfind("trailer [compression="), std::string::npos);
    // The brief form does not read the blocks, so the damage must not appear in it.
    Described brief = DescribeTable(data, false);
    EXPECT_EQ(brief.text.find("error"), std::string::npos);
  }
}

// Older versions go to value blocks and blob-stored values leave handles: the description
// shows the handles in place of the values, the value blocks and index with their trailers,
// and the blob-reference liveness rows.
TEST(Describe, ValueBlocksAndBlobReferences) {
  for (TableFormat f : {TableFormat::kVarnelV4, TableFormat::kVarnelV7}) {
    SCOPED_TRACE(String(f));
    WriterOptions o;
    o.table_format = f;
    o = o.EnsureDefaults();
    WritableState st;
    // The raw writer takes full internal keys, which lets the test choose sequence numbers and add
    // a blob handle directly.
    auto w = NewRawWriterWithCPUMeasurer(std::make_unique<MemWritable>(&st), o, nullptr);
    // Versions of one user key go in with the newest first, 10 before 5. The older one moves to a
    // value block, and its three bytes "old" give the ValueLen:3 expected below.
    ASSERT_OK(w->Add(base::MakeInternalKey("k1", 10, base::InternalKeyKind::kSet), "new", false));
    ASSERT_OK(w->Add(base::MakeInternalKey("k1", 5, base::InternalKeyKind::kSet), "old", false));
    const bool blobs = f >= TableFormat::kVarnelV7;
    if (blobs) {
      // Reference 0 with length 100, then block 2 and value 3, the same numbers as in the expected
      // text. No blob file is written, so the text can come from the handle alone.
      blob::InlineHandle h{{0, 100}, {2, 3}};
      ASSERT_OK(w->AddWithBlobHandle(base::MakeInternalKey("k2", 3, base::InternalKeyKind::kSet), h,
                                     0, false));
    }
    ASSERT_OK(w->Close());
    const std::string text = DescribeTable(st.data, true).text;
    for (const char* want :
         {"k1#10 = new\n", "value handle {ValueLen:3 BlockNum:0 OffsetInBlock:0}\n",
          "value-block  offset: ", "value-index  offset: "}) {
      EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
    EXPECT_EQ(text.find("error"), std::string::npos) << text;
    if (blobs) {
      for (const char* want :
           {"blob handle {InlineHandlePreface:{ReferenceID:0 ValueLen:100} "
            "HandleSuffix:{BlockID:2 ValueID:3}}\n",
            "blob-reference-index  offset: ", "block: 2, values size: 100, bitmap size: "}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
      }
    }
  }
}

// Damage that passes the checksum reaches the block decoders: every byte of every block of a
// small table, altered with its checksum repaired, describes without a crash.
TEST(Describe, AlteredBytesWithValidChecksums) {
  for (TableFormat f : {TableFormat::kVarnelV4, TableFormat::kVarnelV7}) {
    SCOPED_TRACE(String(f));
    Spec spec{f, 3, 0, true, true};
    // Without compression the altered bytes reach the block decoders directly instead of a
    // decompressor.
    spec.no_compression = true;
    const std::string clean = WriteTable(spec);
    MemReadable probe(clean);
    auto r = Reader::Open(nullptr, &probe, {});
    ASSERT_OK(r);
    auto l = (*r)->Layout();
    ASSERT_OK(l);
    EXPECT_OK((*r)->Close());
    // The handles come from the unaltered table and remain right for each copy, since changing a
    // byte in place moves nothing.
    for (const NamedBlockHandle& nb : l->OrderedBlocks()) {
      // A footer has no block trailer behind it in which a checksum could be repaired.
      if (nb.name.find("footer") != std::string::npos) continue;
      for (uint64_t i = 0; i < nb.handle.length; i++) {
        // The three masks flip the lowest bit, the highest bit and all bits of the byte; a 0x05
        // becomes 0x04, 0x85 and 0xfa.
        for (uint8_t x : {0x01, 0x80, 0xff}) {
          // Each round starts from a fresh copy, so exactly one byte of block content differs from
          // the original table.
          std::string data = clean;
          data[nb.handle.offset + i] ^= static_cast<char>(x);
          const std::string_view block =
              std::string_view(data).substr(nb.handle.offset, nb.handle.length);
          auto sum = block::ComputeChecksum(
              block::ChecksumType::kCRC32c, block,
              static_cast<uint8_t>(data[nb.handle.offset + nb.handle.length]));
          ASSERT_TRUE(sum.has_value());
          std::memcpy(&data[nb.handle.offset + nb.handle.length + 1], &*sum, 4);
          (void)DescribeTable(data, true);
        }
      }
    }
  }
}

}  // namespace
}  // namespace varnel::sstable
