/*
 * Copies spans out of small in-memory tables and checks the result against the source. WriteSource
 * builds a source, a Reader is opened over it, and Copy runs CopySpan with its own input and a
 * fresh output whose faults can be preset. Verify then reopens the output as a table, compares its
 * filter and block properties with the source's and returns its keys, which the tests match
 * against a scan of the source or the edge they expect. The last two tests lean on injected faults
 * to see that failed copies report an error.
 */
#include "varnel/sstable/copier.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/testutil/testutil.h"
#include "varnel/bloom/bloom.h"
#include "varnel/internal/cache/cache.h"
#include "varnel/sstable/block_property.h"
#include "varnel/sstable/test_writable.h"
#include "varnel/sstable/testutil_test.h"
#include "varnel/sstable/writer.h"

namespace varnel::sstable {
namespace {

using testutil::Entry;
using testutil::MemReadable;

// Five padded digits make byte order agree with number order for the indexes used here: k00007
// sorts before k00010. The six characters and the terminator fit in b.
std::string Key(int i) {
  char b[16];
  snprintf(b, sizeof(b), "k%05d", i);
  return b;
}

constexpr int kKeys = 400;

// Stores each data block's first key as its property, so blocks' property bytes differ.
class FirstKeyCollector final : public BlockPropertyCollector {
 public:
  platform::Error AddCollectedWithSuffixReplacement(std::string_view, std::string_view,
                                                    std::string_view) override {
    return {};
  }
  platform::Error AddPointKey(const base::InternalKey& key, std::string_view) override {
    if (first_.empty()) first_ = key.user_key;
    return {};
  }
  void AddPrevDataBlockToIndexBlock() override {}
  platform::Error AddRangeKeys(const keyspan::Span&) override { return {}; }
  // first_ is emptied as it is handed over, so the next block starts afresh, and the returned view
  // points into the caller's buffer rather than into this object.
  platform::Result<std::string_view> FinishDataBlock(std::string* buf) override {
    *buf = std::exchange(first_, {});
    return std::string_view(*buf);
  }
  platform::Result<std::string_view> FinishIndexBlock(std::string*) override {
    return std::string_view();
  }
  platform::Result<std::string_view> FinishTable(std::string*) override {
    return std::string_view();
  }
  std::string Name() const override { return "first-key"; }
  bool SupportsSuffixReplacement() const override { return false; }

 private:
  std::string first_;
};

// Each entry has a 6-byte key and a 40-byte value, so 256-byte blocks hold only a few and 400 keys
// make many blocks. An index block size of 64 splits the index into partitions, while 1 << 20
// (1,048,576) keeps it in one.
WriterOptions SourceOptions(TableFormat f, block::ChecksumType c, bool two_level) {
  // Static because the returned options keep a pointer to it after this function ends.
  static bloom::FilterPolicy bloom(10);
  WriterOptions o;
  o.table_format = f;
  o.block_size = 256;
  o.index_block_size = two_level ? 64 : 1 << 20;
  o.block_restart_interval = 4;
  o.filter_policy = &bloom;
  o.checksum = c;
  // The row writer takes no collectors yet.
  if (BlockColumnar(f)) {
    o.block_property_collectors.push_back([] { return std::make_unique<FirstKeyCollector>(); });
  }
  return o.EnsureDefaults();
}

std::string WriteSource(const WriterOptions& o, bool range_del = false) {
  auto [obj, w] = NewMemWritable();
  Writer tw(std::move(w), o);
  for (int i = 0; i < kKeys; i++) {
    platform::Error e = tw.Set(Key(i), std::string(40, static_cast<char>('a' + i % 26)));
    EXPECT_OK(e);
  }
  if (range_del) {
    // The deletion covers k00400 up to k00410, past the last key written, so it marks the table as
    // having range deletions without hiding a key.
    EXPECT_OK(tw.DeleteRange(Key(kKeys), Key(kKeys + 10)));
  }
  EXPECT_OK(tw.Close());
  EXPECT_TRUE(obj->finished);
  return obj->data;
}

// A readable whose reads fail from the armed Nth one on.
class FaultyReadable final : public objstorage::Readable {
 public:
  explicit FaultyReadable(std::string data) : m_(std::move(data)) {}
  platform::Error Close() override { return m_.Close(); }
  platform::Error ReadAt(base::Context* ctx, std::span<char> p, int64_t off) override {
    // Reads are counted only while armed, since the first test short-circuits. With fail_at_ at 2,
    // reads 0 and 1 pass and the third and later ones fail.
    if (fail_at_ >= 0 && reads_++ >= fail_at_) return platform::errors::New("injected read error");
    return m_.ReadAt(ctx, p, off);
  }
  int64_t Size() const override { return m_.Size(); }
  std::unique_ptr<objstorage::ReadHandle> NewReadHandle(objstorage::ReadBeforeSize) override {
    // The handle wraps this object and not m_, so reads through it are counted and failed as well.
    return std::make_unique<objstorage::NoopReadHandle>(this);
  }
  void FailFrom(int n) {
    fail_at_ = n;
    reads_ = 0;
  }

 private:
  MemReadable m_;
  int fail_at_ = -1;
  int reads_ = 0;
};

std::vector<Entry> Scan(Reader* r) {
  auto it = r->NewIter({}, std::nullopt, std::nullopt);
  EXPECT_OK(it);
  if (!it) return {};
  std::vector<Entry> v = testutil::ScanForward(it->get());
  EXPECT_OK((*it)->Close());
  return v;
}

struct Faults {
  int fail_write = -1;
  bool fail_finish = false;
  bool fail_input_close = false;
};

struct Copied {
  platform::Result<uint64_t> size;
  // Shared with the writable, so the bytes and the finished and aborted flags can be read after
  // CopySpan has consumed it.
  std::shared_ptr<MemObject> out;
};

Copied Copy(Reader* r, const std::string& data, std::string_view start, std::string_view end,
            WriterOptions o, Faults faults = {}) {
  auto [obj, w] = NewMemWritable();
  obj->fail_write = faults.fail_write;
  obj->fail_finish = faults.fail_finish;
  // The input is a separate readable over the same bytes as the reader's, so its close count
  // belongs to this one call.
  MemReadable input(data);
  if (faults.fail_input_close) input.close_error = platform::errors::New("input close failed");
  auto size = CopySpan(nullptr, &input, r, {}, std::move(w), base::MakeInternalKey(start, 0, {}),
                       base::MakeInternalKey(end, 0, {}), o);
  EXPECT_EQ(input.Closed(), 1);
  return {std::move(size), obj};
}

// Opens a copy, validates it and returns its keys.
std::vector<Entry> Verify(const std::string& src, const MemObject& out, uint64_t size) {
  EXPECT_TRUE(out.finished);
  EXPECT_FALSE(out.aborted);
  EXPECT_EQ(size, out.data.size());
  MemReadable readable(out.data);
  bloom::FilterPolicy bloom(10);
  ReaderOptions ro;
  ro.filters.emplace(bloom.Name(), &bloom);
  auto r = Reader::Open(nullptr, &readable, ro);
  EXPECT_OK(r);
  if (!r) return {};
  // This would fail if the table named a checksum type other than the one in the copied trailers.
  EXPECT_OK((*r)->ValidateBlockChecksums());
  auto layout = (*r)->Layout();
  EXPECT_OK(layout);
  // The properties come from the source, so the block count has to be that of the copy and not of
  // the table it was taken from.
  EXPECT_EQ((*r)->Props().num_data_blocks, layout->data.size());
  EXPECT_TRUE((*r)->HasFilter());
  // The filter block is the source's, byte for byte and under its name.
  MemReadable src_readable(src);
  auto sr = Reader::Open(nullptr, &src_readable, ro);
  EXPECT_OK(sr);
  auto slayout = (*sr)->Layout();
  EXPECT_EQ(layout->filter.size(), 1u);
  EXPECT_EQ(slayout->filter.size(), 1u);
  // The EXPECTs above do not stop the function, so the sizes are tested again before element 0 is
  // touched.
  if (layout->filter.size() == 1 && slayout->filter.size() == 1) {
    EXPECT_EQ(layout->filter[0].name, slayout->filter[0].name);
    const block::Handle a = layout->filter[0].handle, b = slayout->filter[0].handle;
    EXPECT_EQ(out.data.substr(a.offset, a.length), src.substr(b.offset, b.length));
  }
  // Row tables keep each source block's property bytes in their index; columnar tables take
  // them from their own collectors, of which a copy has none.
  const bool columnar = BlockColumnar(*(*r)->GetTableFormat());
  std::vector<std::string> src_props, props;
  for (const auto& d : slayout->data) src_props.push_back(d.props);
  for (const auto& d : layout->data) props.push_back(columnar ? std::string() : d.props);
  if (columnar) {
    // Shows that the source did have properties, without which the empty ones in the copy would
    // prove nothing.
    EXPECT_FALSE(src_props.front().empty());
    for (const auto& d : layout->data) EXPECT_TRUE(d.props.empty());
  } else {
    EXPECT_NE(std::search(src_props.begin(), src_props.end(), props.begin(), props.end()),
              src_props.end());
  }
  EXPECT_OK((*sr)->Close());
  std::vector<Entry> keys = Scan(r->get());
  EXPECT_OK((*r)->Close());
  return keys;
}

// The copy holds every source key of [start, end) and is one contiguous run of the source.
void ExpectCovers(const std::vector<Entry>& src, const std::vector<Entry>& got,
                  std::string_view start, std::string_view end) {
  ASSERT_FALSE(got.empty());
  auto first = std::find(src.begin(), src.end(), got.front());
  ASSERT_NE(first, src.end());
  ASSERT_LE(static_cast<size_t>(src.end() - first), src.size());
  // std::equal reads as many source entries as got holds, so this bound must hold first or it
  // would run past the end of src.
  ASSERT_LE(got.size(), static_cast<size_t>(src.end() - first));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), first));
  // Extra keys at the edges pass, since blocks move whole; only a missing key of the span fails.
  for (const Entry& e : src) {
    if (e.key >= start && e.key < end) {
      EXPECT_TRUE(std::find(got.begin(), got.end(), e) != got.end()) << e.key;
    }
  }
}

struct Case {
  TableFormat format;
  bool two_level;
  bool cached;  // every other data block in the block cache
};

class CopySpanTest : public testing::TestWithParam<Case> {};

// The caller asks for CRC-32C over a source checksummed with xxHash64: the raw blocks keep the
// source's checksums, so the copy must too.
TEST_P(CopySpanTest, CopyOpensValidatesAndHoldsTheSpan) {
  const Case c = GetParam();
  const std::string src =
      WriteSource(SourceOptions(c.format, block::ChecksumType::kXXHash64, c.two_level));
  cache::Cache* cache = cache::Cache::New(8 << 20);
  cache::Handle ch = cache->NewHandle();
  cache->Unref();
  MemReadable readable(src);
  ReaderOptions ro;
  ro.reader_options.cache = &ch;
  ro.reader_options.file_num = base::DiskFileNum(7);
  auto r = Reader::Open(nullptr, &readable, ro);
  ASSERT_OK(r);
  ASSERT_EQ(((*r)->GetAttributes().Bits() & Attributes::kTwoLevelIndex) != 0, c.two_level);
  const std::vector<Entry> all = Scan(r->get());
  ASSERT_EQ(all.size(), static_cast<size_t>(kKeys));
  // The scan above may have filled the cache, so it is emptied to leave just the blocks loaded
  // next.
  ch.EvictFile(base::DiskFileNum(7));
  if (c.cached) {
    auto layout = (*r)->Layout();
    ASSERT_OK(layout);
    // Blocks 0, 2, 4 and so on are cached, so raw and cached blocks alternate and each raw run is
    // flushed after one block.
    for (size_t i = 0; i < layout->data.size(); i += 2) {
      block::ReadEnv env;
      auto b = (*r)->ReadDataBlock(nullptr, env, nullptr, layout->data[i].handle);
      ASSERT_OK(b);
      b->Release();
    }
  }
  WriterOptions caller;
  caller.checksum = block::ChecksumType::kCRC32c;
  caller.block_size = 256;
  caller.index_block_size = 64;
  caller = caller.EnsureDefaults();

  // The spans are the whole table, 80 keys in the middle, a single key, and a tail whose end lies
  // past the last key, so that the walk ends by running out of index entries.
  for (auto [start, end] : std::vector<std::pair<std::string, std::string>>{
           {"", "\xff"}, {Key(100), Key(180)}, {Key(7), Key(8)}, {Key(390), "z"}}) {
    SCOPED_TRACE(start + ".." + end);
    Copied cp = Copy(r->get(), src, start, end, caller);
    ASSERT_OK(cp.size);
    std::vector<Entry> got = Verify(src, *cp.out, *cp.size);
    ExpectCovers(all, got, start, end);
    if (start.empty()) {
      EXPECT_EQ(got, all);
    }
  }
  EXPECT_OK((*r)->Close());
}

INSTANTIATE_TEST_SUITE_P(Formats, CopySpanTest,
                         testing::Values(Case{TableFormat::kVarnelV2, false, false},
                                         Case{TableFormat::kVarnelV4, true, false},
                                         Case{TableFormat::kVarnelV4, false, true},
                                         Case{TableFormat::kVarnelV5, false, false},
                                         Case{TableFormat::kVarnelV6, true, true},
                                         Case{TableFormat::kVarnelV7, true, false}),
                         [](const testing::TestParamInfo<Case>& i) {
                           // Parameter names must be unique within the suite; the two V4 cases
                           // differ in their suffixes, _twolevel against _single_halfcached.
                           return "v" + std::to_string(static_cast<int>(i.param.format) - 2) +
                                  (i.param.two_level ? "_twolevel" : "_single") +
                                  (i.param.cached ? "_halfcached" : "");
                         });

TEST(CopySpan, BlockBoundariesAndEmptySpan) {
  for (TableFormat f : {TableFormat::kVarnelV4, TableFormat::kVarnelV6}) {
    SCOPED_TRACE(static_cast<int>(f));
    const std::string src = WriteSource(SourceOptions(f, block::ChecksumType::kCRC32c, false));
    MemReadable readable(src);
    auto r = Reader::Open(nullptr, &readable, {});
    ASSERT_OK(r);
    const WriterOptions o = WriterOptions{}.EnsureDefaults();

    // A one-key span gives exactly that key's block; its last key is the block's separator.
    Copied one = Copy(r->get(), src, Key(50), Key(50), o);
    ASSERT_OK(one.size);
    std::vector<Entry> block = Verify(src, *one.out, *one.size);
    ASSERT_FALSE(block.empty());
    const std::string last = block.back().key;
    // The block found must reach key 50 and be less than the whole table, or the edge cases below
    // would test nothing.
    ASSERT_GE(last, Key(50));
    ASSERT_LT(block.size(), static_cast<size_t>(kKeys));

    // An end equal to a separator stops at that block; just past it takes the next one too.
    Copied to = Copy(r->get(), src, "", last, o);
    ASSERT_OK(to.size);
    EXPECT_EQ(Verify(src, *to.out, *to.size).back().key, last);
    // Adding a zero byte gives the smallest key above last, so the walk can no longer stop at that
    // block.
    Copied past = Copy(r->get(), src, "", last + '\0', o);
    ASSERT_OK(past.size);
    EXPECT_GT(Verify(src, *past.out, *past.size).back().key, last);

    // A start after the last separator reaches no block.
    Copied none = Copy(r->get(), src, "zz", "zzz", o);
    ASSERT_FALSE(none.size.has_value());
    EXPECT_TRUE(platform::errors::Is(none.size.error(), ErrEmptySpan()));
    EXPECT_EQ(none.size.error().Message(), "cannot copy empty span");
    EXPECT_FALSE(none.out->finished);
    EXPECT_TRUE(none.out->aborted);
    EXPECT_OK((*r)->Close());
  }
}

TEST(CopySpan, RangeDeletionsCopyTheWholeFile) {
  const std::string src =
      WriteSource(SourceOptions(TableFormat::kVarnelV4, block::ChecksumType::kCRC32c, false), true);
  MemReadable readable(src);
  auto r = Reader::Open(nullptr, &readable, {});
  ASSERT_OK(r);
  const WriterOptions o = WriterOptions{}.EnsureDefaults();
  Copied cp = Copy(r->get(), src, Key(10), Key(11), o);
  ASSERT_OK(cp.size);
  EXPECT_EQ(*cp.size, src.size());
  EXPECT_EQ(cp.out->data, src);
  EXPECT_TRUE(cp.out->finished);

  Copied failed = Copy(r->get(), src, Key(10), Key(11), o, Faults{.fail_write = 0});
  ASSERT_FALSE(failed.size.has_value());
  EXPECT_FALSE(failed.out->finished);
  EXPECT_TRUE(failed.out->aborted);
  // A copy that wrote its table still fails when its input does not close.
  Copied unclosed = Copy(r->get(), src, Key(10), Key(11), o, Faults{.fail_input_close = true});
  ASSERT_FALSE(unclosed.size.has_value());
  EXPECT_EQ(unclosed.size.error().Message(), "input close failed");
  EXPECT_OK((*r)->Close());
}

// A failed write, finish or source read anywhere in the copy leaves no finished table.
TEST(CopySpan, AnyFailureLeavesNoFinishedOutput) {
  for (TableFormat f : {TableFormat::kVarnelV4, TableFormat::kVarnelV6}) {
    SCOPED_TRACE(static_cast<int>(f));
    // A two-level index adds partition reads to the places where a source read can fail.
    const std::string src = WriteSource(SourceOptions(f, block::ChecksumType::kCRC32c, true));
    FaultyReadable readable(src);
    auto r = Reader::Open(nullptr, &readable, {});
    ASSERT_OK(r);
    // Every block moves raw here; the round trips cover the cached ones.
    const WriterOptions o = WriterOptions{}.EnsureDefaults();
    int write_failures = 0;
    // Fails write 0, then 1, and so on until n passes the last write and the copy succeeds. A copy
    // of five writes would fail for n from 0 to 4 and end the loop at 5.
    for (int n = 0;; n++) {
      Copied cp = Copy(r->get(), src, Key(20), Key(300), o, Faults{.fail_write = n});
      if (cp.size.has_value()) {
        Verify(src, *cp.out, *cp.size);
        break;
      }
      write_failures++;
      EXPECT_FALSE(cp.out->finished) << n;
      EXPECT_TRUE(cp.out->aborted) << n;
    }
    // Guards against a fault that never fires, which would end the loop on its first pass.
    EXPECT_GT(write_failures, 2);
    Copied fin = Copy(r->get(), src, Key(20), Key(300), o, Faults{.fail_finish = true});
    EXPECT_FALSE(fin.size.has_value());
    EXPECT_FALSE(fin.out->finished);
    Copied unclosed = Copy(r->get(), src, Key(20), Key(300), o, Faults{.fail_input_close = true});
    ASSERT_FALSE(unclosed.size.has_value());
    EXPECT_EQ(unclosed.size.error().Message(), "input close failed");

    int read_failures = 0;
    for (int n = 0;; n++) {
      // Rearmed for each round so the count starts with this copy, and disarmed right after it so
      // that later reads through the reader work.
      readable.FailFrom(n);
      Copied cp = Copy(r->get(), src, Key(20), Key(300), o);
      readable.FailFrom(-1);
      if (cp.size.has_value()) break;
      read_failures++;
      EXPECT_FALSE(cp.out->finished) << n;
      EXPECT_TRUE(cp.out->aborted) << n;
    }
    EXPECT_GT(read_failures, 2);
    EXPECT_OK((*r)->Close());
  }
}

}  // namespace
}  // namespace varnel::sstable
