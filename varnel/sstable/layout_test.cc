/*
 * Writes tables into memory through LayoutWriter and reads them back through the footer, the
 * meta-index and the block handles. WriteTable produces a small table in a given format and checks
 * that every byte of the file is accounted for; ReadBlock undoes the storage of one block. Other
 * tests cover the value index, injected write and finish errors, and malformed meta-index entries.
 * The decoder tests build their blocks directly, without a layout writer.
 */
#include "varnel/sstable/layout.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/checksum.h"
#include "varnel/sstable/colblk/key_value_block.h"
#include "varnel/sstable/footer.h"
#include "varnel/sstable/rowblk/writer.h"
#include "varnel/sstable/test_writable.h"

namespace varnel::sstable {
namespace {

// The filter block is simply the added keys joined together, so a test can predict its contents:
// adding "k" stores "k", and adding nothing stores an empty block.
class FakeFilter final : public FilterWriter {
 public:
  void AddKey(std::string_view k) override { bytes_.append(k); }
  platform::Result<std::string_view> Finish() override { return std::string_view(bytes_); }
  std::string MetaName() const override { return "fullfilter.fake"; }
  std::string PolicyName() const override { return "fake"; }

 private:
  std::string bytes_;
};

// The stored bytes of a block, decompressed, after checking its trailer.
std::string ReadBlock(const std::string& file, block::Handle h) {
  // A handle's length leaves out the trailer, but the checksum check needs it, so the slice is
  // extended.
  const std::string_view b = std::string_view(file).substr(h.offset, h.length + block::kTrailerLen);
  // The checksum type is fixed, so blocks passed in must come from a table written with CRC32c.
  EXPECT_OK(block::ValidateChecksum(block::ChecksumType::kCRC32c, b, h));
  // The trailer's first byte directly follows the stored bytes and tells how they were compressed.
  const auto ind = static_cast<block::CompressionIndicator>(b[h.length]);
  if (ind == block::CompressionIndicator::kNone) return std::string(b.substr(0, h.length));
  auto n = block::DecompressedLen(ind, b.substr(0, h.length));
  EXPECT_OK(n);
  // The output must have its final size before decompression, which fills it in place.
  std::string out(*n, '\0');
  EXPECT_OK(block::DecompressInto(ind, b.substr(0, h.length), out));
  return out;
}

WriterOptions Opts(TableFormat f) {
  WriterOptions o;
  o.table_format = f;
  return o.EnsureDefaults();
}

// What WriteTable leaves for the tests. obj is shared, so the file's bytes remain available after
// the layout writer is gone.
struct Written {
  std::shared_ptr<MemObject> obj;
  uint64_t size = 0;
  Footer footer;
  Metaindex meta;
};

// Writes a data block, an index block, the named blocks and the meta-index of a table.
Written WriteTable(TableFormat f, const std::string& props_block) {
  auto [obj, w] = NewMemWritable();
  WriterOptions opts = Opts(f);
  LayoutWriter lw(std::move(w), opts);
  BlockBuf buf(opts.checksum);
  uint64_t sum = 0;
  // Adds up the space each block takes in the file, trailer included, for the size check below.
  // The one-byte filter, for example, counts as 6.
  auto add = [&](platform::Result<block::Handle> h) {
    EXPECT_OK(h);
    sum += h->length + block::kTrailerLen;
    return *h;
  };
  add(lw.WriteDataBlock(std::string(4000, 'd'), &buf));
  // Recorded out of name order: the meta-index sorts them.
  add(lw.WritePropertiesBlock(props_block));
  FakeFilter filter;
  filter.AddKey("k");
  add(lw.WriteFilterBlock(&filter));
  add(lw.WriteRangeDeletionBlock("rangedels"));
  const block::Handle index = add(lw.WriteIndexBlock("index"));
  // Has to come before Finish, which copies the attributes into the footer.
  lw.SetAttributes(Attributes(Attributes::kPointKeys));
  auto size = lw.Finish();
  EXPECT_OK(size);
  EXPECT_TRUE(lw.IsFinished());
  lw.Abort();  // no effect once finished
  EXPECT_TRUE(obj->finished);
  EXPECT_FALSE(obj->aborted);
  EXPECT_EQ(*size, obj->data.size());

  Written out{obj, *size, {}, {}};
  auto footer = ParseFooter(obj->data, 0, obj->data.size());
  EXPECT_OK(footer);
  out.footer = *footer;
  EXPECT_EQ(out.footer.index_bh, index);
  // The meta-index block is written inside Finish and so is missing from sum. Adding it and the
  // footer must give the exact file size, which shows that there are no gaps between blocks.
  EXPECT_EQ(sum + out.footer.metaindex_bh.length + block::kTrailerLen + FooterSize(f), *size);
  const std::string mb = ReadBlock(obj->data, out.footer.metaindex_bh);
  auto meta = f >= TableFormat::kVarnelV6 ? DecodeColumnarMetaIndex(mb) : DecodeMetaindex(mb);
  EXPECT_OK(meta);
  out.meta = *meta;
  return out;
}

// The three formats straddle two changes: (Varnel,v6) makes the meta-index columnar, and
// (Varnel,v7) compresses the properties block and stores attributes in the footer.
TEST(LayoutWriter, MetaindexByFormat) {
  // A long run of one letter shrinks well, so compression shows clearly in the stored block.
  const std::string props(3000, 'p');
  for (TableFormat f : {TableFormat::kVarnelV5, TableFormat::kVarnelV6, TableFormat::kVarnelV7}) {
    SCOPED_TRACE(String(f));
    Written t = WriteTable(f, props);
    std::vector<std::string> names;
    for (const auto& [n, h] : t.meta.handles) names.push_back(n);
    // handles is a sorted map, so this checks which blocks were recorded rather than their stored
    // order. The data and index blocks are absent: the footer names the index block.
    EXPECT_EQ(names, (std::vector<std::string>{"fullfilter.fake", "rocksdb.properties",
                                               "rocksdb.range_del2"}));
    EXPECT_EQ(ReadBlock(t.obj->data, t.meta.handles["fullfilter.fake"]), "k");
    EXPECT_EQ(ReadBlock(t.obj->data, t.meta.handles["rocksdb.range_del2"]), "rangedels");
    const block::Handle ph = t.meta.handles["rocksdb.properties"];
    EXPECT_EQ(ReadBlock(t.obj->data, ph), props);
    // Only (Varnel,v7) compresses the properties block.
    const bool compressed = t.obj->data[ph.offset + ph.length] != 0;
    // compressed comes from the first trailer byte of the properties block, which is zero for a
    // block stored as is.
    EXPECT_EQ(compressed, f == TableFormat::kVarnelV7);
    EXPECT_EQ(t.footer.attributes, f == TableFormat::kVarnelV7 ? Attributes::kPointKeys : 0u);
    // The meta-index itself is a row block below (Varnel,v6).
    const std::string mb = ReadBlock(t.obj->data, t.footer.metaindex_bh);
    // The row decoder must also refuse a columnar meta-index instead of misreading it.
    EXPECT_EQ(DecodeMetaindex(mb).has_value(), f < TableFormat::kVarnelV6);
  }
}

TEST(LayoutWriter, ValueIndexAndEmptyFilter) {
  auto [obj, w] = NewMemWritable();
  WriterOptions opts = Opts(TableFormat::kVarnelV7);
  LayoutWriter lw(std::move(w), opts);
  block::Checksummer cs(opts.checksum);
  std::string scratch;
  block::PhysicalBlock vb = block::CopyAndChecksum(
      &scratch, "values", block::blockkind::kSSTableValue, lw.GetCompressor(), &cs);
  auto vh = lw.WriteValueBlock(vb);
  ASSERT_OK(vh);
  // The offset must be taken after the value block and before the index block. "values" takes 6 +
  // 5 bytes, so the index starts at 11; 3 is the length of "idx", and the three ones are the
  // widths.
  valblk::IndexHandle ih{{lw.Offset(), 3}, 1, 1, 1};
  std::string scratch2;
  ASSERT_TRUE(lw.WriteValueIndexBlock(
                    block::CopyAndChecksum(&scratch2, "idx", block::blockkind::kSSTableValue,
                                           lw.GetCompressor(), &cs),
                    ih)
                  .has_value());
  FakeFilter empty;  // no key: a zero-length block, still recorded
  ASSERT_OK(lw.WriteFilterBlock(&empty));
  ASSERT_OK(lw.Finish());
  auto footer = ParseFooter(obj->data, 0, obj->data.size());
  ASSERT_OK(footer);
  // No index block was written, so the footer carries the zero handle.
  EXPECT_EQ(footer->index_bh, block::Handle{});
  auto meta = DecodeColumnarMetaIndex(ReadBlock(obj->data, footer->metaindex_bh));
  ASSERT_OK(meta);
  EXPECT_EQ(meta->value_index, ih);
  // The handle appears under its name as well as in value_index.
  EXPECT_EQ(meta->handles["varnel.value_index"], ih.handle);
  EXPECT_EQ(meta->handles["fullfilter.fake"].length, 0u);
}

TEST(LayoutWriter, FailedWriteThenAbort) {
  auto [obj, w] = NewMemWritable();
  obj->fail_write = 1;  // the trailer of the first block
  LayoutWriter lw(std::move(w), Opts(TableFormat::kVarnelV7));
  BlockBuf buf(block::ChecksumType::kCRC32c);
  auto h = lw.WriteDataBlock("abc", &buf);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Message(), "injected write error");
  // The block's body was accepted before the trailer failed, yet the offset does not move.
  EXPECT_EQ(lw.Offset(), 0u);
  // A failed write does not close the writer; the Abort below does, and passes the abort on to the
  // object.
  EXPECT_FALSE(lw.IsFinished());
  lw.Abort();
  EXPECT_TRUE(lw.IsFinished());
  EXPECT_TRUE(obj->aborted);
  EXPECT_FALSE(obj->finished);
}

TEST(LayoutWriter, FinishErrorStillFinishes) {
  auto [obj, w] = NewMemWritable();
  obj->fail_finish = true;
  LayoutWriter lw(std::move(w), Opts(TableFormat::kVarnelV7));
  // No block was written, which is allowed: an empty meta-index and the footer go out, and the
  // error comes from the object's own finish.
  auto r = lw.Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "injected finish error");
  EXPECT_TRUE(lw.IsFinished());
  lw.Abort();
  // The layout writer let go of the object when its finish failed, so the later Abort does not
  // reach it.
  EXPECT_FALSE(obj->aborted);
}

// Runs each entry through both the row and the columnar decoder and expects the same result. An
// empty want means the entry must decode.
TEST(Metaindex, DecodeErrors) {
  std::string good;
  block::Handle{10, 20}.AppendVarints(&good);
  struct Case {
    std::string name, value, want;
  };
  // good is the bytes 0a 14. "\x80" is a varint whose continuation bit promises a byte that never
  // comes. The value index entry needs three width bytes after the handle, so two are refused.
  const std::vector<Case> cases = {
      {"rocksdb.properties", good, ""},
      {"rocksdb.properties", good + "x", "varnel/table: invalid table (bad block handle)"},
      {"rocksdb.properties", "\x80", "varnel/table: invalid table (bad block handle)"},
      {"rocksdb.properties", "", "varnel/table: invalid table (bad block handle)"},
      {"varnel.value_index", good + "\x01\x01\x01", ""},
      {"varnel.value_index", good + "\x01\x01", "bad BlockHandle 0a140101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.want);
    rowblk::Writer rw;
    rw.restart_interval = 1;
    ASSERT_OK(rw.AddRaw(c.name, c.value));
    colblk::KeyValueBlockWriter kw;
    kw.Init();
    kw.AddKV(c.name, c.value);
    for (auto m : {DecodeMetaindex(rw.Finish()), DecodeColumnarMetaIndex(kw.Finish(1))}) {
      if (c.want.empty()) {
        ASSERT_OK(m);
        EXPECT_EQ(m->handles[c.name], (block::Handle{10, 20}));
      } else {
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().Message(), c.want);
      }
    }
  }
}

// Cuts a valid block at every shorter length. A prefix may still decode, but a refusal must be
// marked as corruption.
TEST(Metaindex, DamagedColumnarBlockIsCorruption) {
  colblk::KeyValueBlockWriter kw;
  kw.Init();
  kw.AddKV("rocksdb.properties", "\x01\x02");
  std::string b(kw.Finish(1));
  for (size_t n = 0; n < b.size(); n++) {
    auto m = DecodeColumnarMetaIndex(std::string_view(b).substr(0, n));
    if (!m.has_value()) {
      EXPECT_TRUE(base::IsCorruptionError(m.error())) << n;
    }
  }
}

}  // namespace
}  // namespace varnel::sstable
