/*
 * Tests separated values from writer to reader. A Writer packs values into blocks and returns a
 * Handle for each; Finish passes the value blocks and an index block to StringLayout, which
 * appends them to a string and answers with their handles. The decoding functions are checked on
 * those raw bytes, and Reader runs against FileBlocks, which serves the same string and counts
 * reads, opens and buffers in use. Sizes can be checked exactly because Fixture turns compression
 * off.
 */
#include "varnel/sstable/valblk/valblk.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/value_prefix.h"
#include "varnel/sstable/valblk/reader.h"

namespace varnel::sstable::valblk {
namespace {

// A file in memory.
class StringLayout : public LayoutWriter {
 public:
  // The blocks are taken to begin start bytes into a larger file, so handles count from there
  // while file_ itself begins at 0.
  explicit StringLayout(uint64_t start) : start_(start) {}
  platform::Result<block::Handle> WriteValueBlock(const block::PhysicalBlock& b) override {
    // -1 turns the failure off. With fail_after_ = 2 the calls that see counts 0 and 1 go through
    // and the third fails.
    if (fail_after_ >= 0 && blocks_written_++ >= fail_after_) {
      return platform::Unexpected(platform::errors::New("injected write error"));
    }
    return Append(b);
  }
  platform::Result<block::Handle> WriteValueIndexBlock(const block::PhysicalBlock& b,
                                                       const IndexHandle& h) override {
    index_handle_ = h;
    index_ = std::string(b.Data());
    return Append(b);
  }
  block::Handle Append(const block::PhysicalBlock& b) {
    // Taken before the append, while file_.size() is still the block's start. The length leaves
    // out the 5-byte trailer, so the next block begins at offset + length + 5.
    block::Handle h{start_ + file_.size(), b.LengthWithoutTrailer()};
    file_.append(b.Data());
    file_.append(b.GetTrailer().data(), block::kTrailerLen);
    return h;
  }

  uint64_t start_;
  std::string file_, index_;
  IndexHandle index_handle_;
  int fail_after_ = -1;
  int blocks_written_ = 0;
};

// The writer gets pointers to compressor and cs, and its callback captures this, so a Fixture has
// to stay in place and outlive the writers it makes.
struct Fixture {
  block::Compressor compressor =
      block::MakeCompressor(*block::CompressionProfileByName("NoCompression"));
  block::Checksummer cs{block::ChecksumType::kCRC32c};
  std::vector<size_t> finished;
  Writer NewWriter(int64_t target) {
    return Writer(block::FlushGovernor::MakeNoSizeClasses(target, 90), &compressor, &cs,
                  [this](size_t n) { finished.push_back(n); });
  }
};

TEST(ValueBlocks, HandlesRoundTrip) {
  for (Handle h : {Handle{0, 0, 0}, Handle{1, 2, 3}, Handle{300, 70000, 1u << 21},
                   Handle{UINT32_MAX, UINT32_MAX, UINT32_MAX}}) {
    char buf[kHandleMaxLen];
    const size_t n = EncodeHandle(buf, h);
    auto got = DecodeHandle(std::string_view(buf, n));
    ASSERT_OK(got);
    EXPECT_EQ(*got, h);
    // Every proper prefix, the empty one included, has to be reported as corruption rather than
    // decode to a different handle.
    for (size_t cut = 0; cut < n; cut++) {
      auto bad = DecodeHandle(std::string_view(buf, cut));
      ASSERT_FALSE(bad) << cut;
      EXPECT_TRUE(base::IsCorruptionError(bad.error()));
    }
  }
  // A length beyond 32 bits.
  EXPECT_FALSE(DecodeHandle(std::string_view("\x80\x80\x80\x80\x10\x00\x00", 7)));
}

TEST(ValueBlocks, NoValuesWritesNothing) {
  Fixture f;
  Writer w = f.NewWriter(1000);
  StringLayout l(77);
  auto r = w.Finish(&l, 77);
  ASSERT_OK(r);
  EXPECT_EQ(r->first, IndexHandle{});
  EXPECT_EQ(r->second.value_blocks_and_index_size, 0u);
  EXPECT_TRUE(l.file_.empty());
}

TEST(ValueBlocks, OneBlockAtAnOffset) {
  Fixture f;
  Writer w = f.NewWriter(4096);
  EXPECT_EQ(w.AddValue(std::string(100, 'a')), (Handle{100, 0, 0}));
  EXPECT_EQ(w.AddValue(std::string(200, 'b')), (Handle{200, 0, 100}));
  EXPECT_EQ(w.Size(), 300u);
  StringLayout l(1000);
  auto r = w.Finish(&l, 1000);
  ASSERT_OK(r);
  // One row: block number 0 in one byte, then offset 1000 (0x03e8) and length 300 (0x012c) in two
  // bytes each, low byte first.
  EXPECT_EQ(l.index_, std::string("\x00\xe8\x03\x2c\x01", 5));
  // The value block takes 300 + 5 bytes from 1000, which puts the index at 1305; its one row is 1
  // + 2 + 2 = 5 bytes long.
  EXPECT_EQ(r->first.String(), "{Handle: {1305,5}, DataLens:(1,2,2)}");
  EXPECT_EQ(r->first, l.index_handle_);
  EXPECT_EQ(r->second.num_value_blocks, 1u);
  EXPECT_EQ(r->second.num_values_in_value_blocks, 2u);
  EXPECT_EQ(r->second.value_blocks_and_index_size, 315u);
  EXPECT_EQ(l.file_.size(), 315u);
  EXPECT_EQ(f.finished, std::vector<size_t>{300});

  char buf[block::kMaxHandleLen + 3];
  const size_t n = EncodeIndexHandle(buf, r->first);
  auto d = DecodeIndexHandle(std::string_view(buf, n));
  ASSERT_OK(d);
  EXPECT_EQ(d->first, r->first);
  EXPECT_EQ(d->second, n);
  buf[n] = 1;  // a fourth width byte
  auto bad = DecodeIndexHandle(std::string_view(buf, n + 1));
  ASSERT_FALSE(bad);
  // The message shows the whole input in hex: 990a is the varint of 1305, 05 the length, 010202
  // the widths and the last 01 the surplus byte.
  EXPECT_EQ(bad.error().Message(), "bad BlockHandle 990a0501020201");
}

// 256 blocks number up to 255 in one byte; 257 need two.
TEST(ValueBlocks, IndexWidthsAndLookups) {
  for (int blocks : {256, 257}) {
    Fixture f;
    Writer w = f.NewWriter(10);
    for (int i = 0; i < blocks; i++) {
      // Each value fills the 10-byte target by itself, so value i opens block i at offset 0.
      ASSERT_EQ(w.AddValue(std::string(10, 'v')), (Handle{10, uint32_t(i), 0}));
    }
    StringLayout l(0);
    auto r = w.Finish(&l, 0);
    ASSERT_OK(r);
    const IndexHandle ih = r->first;
    EXPECT_EQ(ih.block_num_byte_length, blocks == 256 ? 1 : 2);
    // The last block starts at 255 * 15 = 3825 or 256 * 15 = 3840, which takes two bytes; length
    // 10 fits in one.
    EXPECT_EQ(ih.block_offset_byte_length, 2);
    EXPECT_EQ(ih.block_length_byte_length, 1);
    auto all = DecodeIndex(l.index_, ih);
    ASSERT_OK(all);
    ASSERT_EQ(all->size(), size_t(blocks));
    for (int i = 0; i < blocks; i++) {
      auto h = DecodeBlockHandleFromIndex(l.index_, i, ih);
      ASSERT_OK(h);
      EXPECT_EQ(*h, (block::Handle{uint64_t(i) * 15, 10}));
      EXPECT_EQ((*all)[i], *h);
      EXPECT_EQ(l.file_.substr(h->offset, h->length), std::string(10, 'v'));
    }
    // This row is one past the last, and its offset equals the index length: 256 * 4 = 1024 or 257
    // * 5 = 1285.
    auto out = DecodeBlockHandleFromIndex(l.index_, blocks, ih);
    ASSERT_FALSE(out);
    EXPECT_TRUE(base::IsCorruptionError(out.error()));
    EXPECT_EQ(
        out.error().Message(),
        platform::errors::Format("index entry out of bounds: offset %d length %d block length %zu",
                                 blocks * ih.RowWidth(), ih.RowWidth(), l.index_.size()));
    // Damaged indexes.
    std::string idx = l.index_;
    // The row's first byte is the low byte of its block number, so this works for one-byte and
    // two-byte numbers alike.
    idx[ih.RowWidth()] = 5;  // row 1 claims block 5
    EXPECT_EQ(DecodeBlockHandleFromIndex(idx, 1, ih).error().Message(),
              "expected block num 1 but found 5");
    EXPECT_EQ(DecodeIndex(idx, ih).error().Message(), "unexpected block num 5, expected 1");
    // Two whole rows and one stray byte are left; the 1 in the message counts that byte, not a
    // row.
    EXPECT_EQ(DecodeIndex(l.index_.substr(0, 2 * ih.RowWidth() + 1), ih).error().Message(),
              "remaining value index block 1 does not contain a full entry of length " +
                  std::to_string(ih.RowWidth()));
  }
}

TEST(ValueBlocks, LayoutErrorsReachFinish) {
  Fixture f;
  Writer w = f.NewWriter(10);
  for (int i = 0; i < 5; i++) (void)w.AddValue("0123456789");
  StringLayout l(0);
  l.fail_after_ = 2;
  auto r = w.Finish(&l, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "injected write error");
  w.Release();
}

// Reads blocks of an in-memory file into pool buffers, as a table iterator or reader does.
class FileBlocks : public IteratorBlockReader, public ExternalBlockReader, public ReaderProvider {
 public:
  explicit FileBlocks(const std::string* file) : file_(file) { pool_.Init(4); }
  ~FileBlocks() override { pool_.Release(); }
  platform::Result<block::BufferHandle> Read(block::Handle h) {
    reads++;
    if (h.offset + h.length > file_->size()) {
      return platform::Unexpected(base::CorruptionErrorf("block beyond the file"));
    }
    block::BufferHandle b =
        block::BufferHandle::FromPool(pool_.Alloc(block::kMetadataSize + h.length));
    // Block bytes begin after the metadata area at the front of the buffer. The trailer is neither
    // copied nor verified here.
    std::memcpy(b.BlockMetadata().data() + block::kMetadataSize, file_->data() + h.offset,
                h.length);
    return b;
  }
  platform::Result<block::BufferHandle> ReadValueBlock(block::Handle h,
                                                       base::InternalIteratorStats*) override {
    return Read(h);
  }
  platform::Result<block::BufferHandle> ReadValueBlockExternal(const base::Context*,
                                                               block::Handle h) override {
    external_reads++;
    return Read(h);
  }
  platform::Result<ExternalBlockReader*> GetReader(const base::Context*) override {
    opens++;
    return static_cast<ExternalBlockReader*>(this);
  }
  void Close() override { closes++; }
  int InUse() {
    int n = 0;
    // A slot counts as taken while its bytes are not empty, so a nonzero result after Close means
    // a buffer was not given back.
    for (size_t i = 0; i < pool_.NumSlotsForTesting(); i++) n += !pool_.Bytes(i).empty();
    return n;
  }

  int reads = 0, external_reads = 0, opens = 0, closes = 0;

 private:
  const std::string* file_;
  block::BufferPool pool_;
};

TEST(ValueBlocks, ReaderFetchesLazily) {
  Fixture f;
  Writer w = f.NewWriter(64);
  std::vector<std::pair<std::string, std::string>> stored;  // value, stored handle
  for (int i = 0; i < 40; i++) {
    // Values are 7 to 14 bytes long, so a block with a 64-byte target holds several, and the total
    // of 425 bytes needs more than three blocks.
    const std::string v = "value-" + std::to_string(i) + std::string(i % 7, '#');
    const Handle h = w.AddValue(v);
    // A stored value is one prefix byte, here with short attribute 3, followed by the encoded
    // handle.
    std::string sh(1, static_cast<char>(block::ValueBlockHandlePrefix(false, 3)));
    char buf[kHandleMaxLen];
    sh.append(buf, EncodeHandle(buf, h));
    stored.emplace_back(v, sh);
  }
  StringLayout l(0);
  auto fin = w.Finish(&l, 0);
  ASSERT_OK(fin);
  ASSERT_GT(fin->second.num_value_blocks, 3u);

  FileBlocks fb(&l.file_);
  base::InternalIteratorStats stats;
  Reader r(&fb, &fb, fin->first, &stats);
  std::string buf;
  for (auto& [v, sh] : stored) {
    base::InternalValue iv = r.GetInternalValueForPrefixAndValueHandle(sh);
    EXPECT_EQ(iv.Len(), v.size());
    EXPECT_EQ(iv.LazyValue().TryGetShortAttribute(),
              (std::pair<base::ShortAttribute, bool>{3, true}));
    auto got = iv.Value(&buf);
    ASSERT_OK(got);
    EXPECT_EQ(got->value, v);
    EXPECT_FALSE(got->caller_owned);
  }
  // The index once, then each value block once: values of one block share a read.
  EXPECT_EQ(fb.reads, 1 + static_cast<int>(fin->second.num_value_blocks));
  EXPECT_EQ(stats.separated_point_value.count, stored.size());
  EXPECT_EQ(stats.separated_point_value.value_bytes,
            stats.separated_point_value.value_bytes_fetched);

  // After close, a fetch opens the table, copies the value and releases everything.
  base::InternalValue late = r.GetInternalValueForPrefixAndValueHandle(stored[5].second);
  // late was made but not fetched before this, so its fetch can no longer use the blocks the
  // reader had loaded.
  r.Close();
  EXPECT_EQ(fb.InUse(), 0);
  auto got = late.Value(&buf);
  ASSERT_OK(got);
  EXPECT_EQ(got->value, stored[5].first);
  EXPECT_TRUE(got->caller_owned);
  EXPECT_EQ(got->value.data(), buf.data());
  EXPECT_EQ(fb.opens, 1);
  EXPECT_EQ(fb.closes, 1);
  // One read for the index and one for the value block, since Close let go of both.
  EXPECT_EQ(fb.external_reads, 2);
  EXPECT_EQ(fb.InUse(), 0);
}

TEST(ValueBlocks, ReaderRefusesDamagedHandles) {
  Fixture f;
  Writer w = f.NewWriter(4096);
  (void)w.AddValue("0123456789");
  StringLayout l(0);
  auto fin = w.Finish(&l, 0);
  ASSERT_OK(fin);
  FileBlocks fb(&l.file_);
  Reader r(&fb, &fb, fin->first, nullptr);
  const char p = static_cast<char>(block::ValueBlockHandlePrefix(false, 0));
  const std::string pre(1, p);
  // No handle, a cut length, a cut block number, a cut offset, a block beyond the index, a
  // value running past its block.
  for (const std::string& sh :
       {std::string(), pre, pre + "\x80", pre + std::string("\x0a\x00", 2),
        pre + std::string("\x0a\x05\x00", 3), pre + std::string("\x0b\x00\x00", 3),
        pre + std::string("\x02\x00\x09", 3)}) {
    std::string buf;
    // A damaged handle still yields a value object; the error appears when its bytes are asked
    // for. The block holds 10 bytes, so the last two cases, 11 bytes from offset 0 and 2 from
    // offset 9, both end one byte too far.
    auto got = r.GetInternalValueForPrefixAndValueHandle(sh).Value(&buf);
    ASSERT_FALSE(got) << sh.size();
    EXPECT_TRUE(base::IsCorruptionError(got.error())) << got.error().Message();
  }
  EXPECT_EQ(fb.InUse(), 2);  // the index and the value block stay loaded until Close
  r.Close();
  EXPECT_EQ(fb.InUse(), 0);
}

}  // namespace
}  // namespace varnel::sstable::valblk
