/*
 * Drives the columnar writer against an in-memory file and checks the finished bytes by decoding
 * them from the footer back to the rows. Tests build options, hand them to a Fixture that owns the
 * writer, add keys or spans, and call Close, since the file has no footer to decode before that.
 * Decode then follows footer, meta-index, properties, index and data blocks, and the result is
 * compared with what went in. Failure tests use the shared MemObject instead: they choose which
 * write fails, then look at its write count and its finished and aborted flags.
 */
#include "varnel/sstable/column_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/testutil/testutil.h"
#include "varnel/bloom/bloom.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/blob/handle.h"
#include "varnel/sstable/colblk/data_block_iter.h"
#include "varnel/sstable/colblk/index_block.h"
#include "varnel/sstable/footer.h"
#include "varnel/sstable/test_writable.h"

namespace varnel::sstable {
namespace {

using Kind = base::InternalKeyKind;

// One row as a reader sees it. The defaulted equality compares all five fields, so comparing two
// vectors of entries also checks where each value is stored and whether the row is marked
// obsolete.
struct Entry {
  std::string user_key;
  base::InternalKeyTrailer trailer = 0;
  std::string value;  // for external values: the stored prefix byte and handle
  bool external = false;
  bool obsolete = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Returns an uncompressed copy of one block. A handle's length leaves out the trailer, so the view
// takes kTrailerLen bytes more and the compression indicator is the first byte after the payload:
// with length 50 the payload is b[0] to b[49] and the indicator is b[50]. Failures are recorded
// with EXPECT, because ASSERT cannot be used in a function that returns a value.
std::string StoredBlock(const std::string& file, block::Handle h) {
  const std::string_view b = std::string_view(file).substr(h.offset, h.length + block::kTrailerLen);
  EXPECT_OK(block::ValidateChecksum(block::ChecksumType::kCRC32c, b, h));
  const auto ind = static_cast<block::CompressionIndicator>(b[h.length]);
  if (ind == block::CompressionIndicator::kNone) return std::string(b.substr(0, h.length));
  auto n = block::DecompressedLen(ind, b.substr(0, h.length));
  EXPECT_OK(n);
  // The output must already have the exact decompressed length, since DecompressInto fills the
  // memory it is given.
  std::string out(*n, '\0');
  EXPECT_OK(block::DecompressInto(ind, b.substr(0, h.length), out));
  return out;
}

// Columnar blocks are decoded from 8-byte aligned memory.
struct Aligned {
  // Of returns a view into this buffer, so the object must outlive the decoder that reads through
  // it, and a second call to Of replaces the bytes of the first.
  colblk::AlignedBuf buf;
  std::string_view Of(const std::string& b) {
    buf.ResizeZeroed(b.size());
    std::copy(b.begin(), b.end(), buf.data());
    return buf.view();
  }
};

// A table decoded block by block with the block readers.
struct Table {
  // The rows of all data blocks are joined in file order, while data_blocks and data_block_props
  // keep one count and one item per row of the lower index level.
  Footer footer;
  Metaindex meta;
  Properties props;
  std::vector<block::Handle> index_blocks;  // the level that names data blocks
  std::vector<std::string> data_block_props;
  std::vector<Entry> entries;
  int data_blocks = 0;
};

// Works backwards from the end of the file, because each structure is found only through a handle
// held by the one before: the footer gives the meta-index and the index, the meta-index gives the
// properties, and the properties tell how many index levels to expect.
Table Decode(const std::string& file) {
  Table t;
  auto f = ParseFooter(file, 0, file.size());
  EXPECT_OK(f);
  t.footer = *f;
  Aligned a;
  auto m = DecodeColumnarMetaIndex(a.Of(StoredBlock(file, t.footer.metaindex_bh)));
  EXPECT_OK(m);
  // Copied before the lookup below, which uses operator[] on m and would insert an empty handle
  // for a missing name. Tests that ask t.meta whether a name exists therefore see only what the
  // file held.
  t.meta = *m;
  EXPECT_TRUE(
      t.props.LoadFromColumnarBlock(a.Of(StoredBlock(file, m->handles["rocksdb.properties"])))
          .ok());
  // With two levels the footer's handle names the top-level index, and each of its rows names an
  // index block. With one level the footer's handle is itself the block that names data blocks, so
  // both cases end with index_blocks at the same level.
  if (t.props.index_type == kIndexTypeTwoLevel) {
    colblk::IndexBlockDecoder top;
    Aligned ta;
    EXPECT_OK(top.Init(ta.Of(StoredBlock(file, t.footer.index_bh))));
    for (int i = 0; i < top.Rows(); i++) t.index_blocks.push_back(top.BlockHandle(i));
  } else {
    t.index_blocks.push_back(t.footer.index_bh);
  }
  const colblk::KeySchema* schema = DefaultKeySchemaFor(base::DefaultComparer());
  for (block::Handle ih : t.index_blocks) {
    colblk::IndexBlockDecoder idx;
    // Each level has its own buffer, so decoding a data block into da leaves the index block under
    // idx intact while its remaining rows are read.
    Aligned ia;
    EXPECT_OK(idx.Init(ia.Of(StoredBlock(file, ih))));
    for (int i = 0; i < idx.Rows(); i++) {
      t.data_blocks++;
      t.data_block_props.emplace_back(idx.BlockProps(i));
      Aligned da;
      colblk::DataBlockDecoder d;
      EXPECT_OK(d.Init(schema, da.Of(StoredBlock(file, idx.BlockHandle(i)))));
      colblk::DataBlockIter it;
      it.InitOnce(schema, base::DefaultComparer(), nullptr);
      EXPECT_OK(it.Init(&d, block::IterTransforms{}));
      // Counts in step with the iterator, because the external and obsolete bits are read from the
      // block's columns by row number. Default transforms are used so that each row comes back in
      // its place; an iterator that skipped rows would pair keys with the wrong bits.
      int row = 0;
      for (base::InternalKV* kv = it.First(); kv != nullptr; kv = it.Next(), row++) {
        t.entries.push_back(Entry{std::string(kv->k.user_key), kv->k.trailer,
                                  std::string(kv->InPlaceValue()), d.IsValueExternal().At(row),
                                  d.IsObsolete().At(row)});
        // Every key of a block is below the block's separator.
        EXPECT_LE(std::string(kv->k.user_key), std::string(idx.Separator(i)));
      }
      EXPECT_OK(it.Close());
    }
  }
  return t;
}

WriterOptions Opts(TableFormat f = TableFormat::kVarnelV7) {
  WriterOptions o;
  o.table_format = f;
  return o;
}

// Holds the object as well as the writer: the writer takes ownership of the writable, and obj is
// what lets a test set faults beforehand and read the bytes after Close.
struct Fixture {
  std::shared_ptr<MemObject> obj;
  std::unique_ptr<RawColumnWriter> w;
  explicit Fixture(const WriterOptions& o) {
    auto [ob, wr] = NewMemWritable();
    obj = ob;
    w = std::make_unique<RawColumnWriter>(std::move(wr), o, nullptr);
  }
  // Passes force_obsolete as false, so an obsolete bit found later was decided by the writer and
  // not requested by the test.
  platform::Error Add(std::string_view k, base::SeqNum s, Kind kind, std::string_view v = "") {
    return w->Add(base::MakeInternalKey(k, s, kind), v, false);
  }
};

TEST(RawColumnWriter, RandomKeysReadBackWithTwoLevelIndex) {
  WriterOptions o = Opts();
  // Tiny limits make 2000 keys spill over many data blocks and over several index blocks, which is
  // what brings in the top-level index.
  o.block_size = 256;
  o.index_block_size = 128;
  std::mt19937 rng(7);
  std::map<std::string, std::string> model;
  // Loops on the map's size, not on a counter, since a repeated random key only overwrites its
  // value. The map also sorts the keys bytewise, giving the strictly increasing order that Add
  // requires.
  while (model.size() < 2000) {
    std::string k = "key" + std::to_string(rng() % 100000);
    model[k] = std::string(rng() % 40, 'a' + rng() % 26);
  }
  Fixture fx(o);
  std::vector<Entry> want;
  base::SeqNum seq = 1;
  for (const auto& [k, v] : model) {
    // Deletion is tested first, so it wins where both rules match: sequence number 7 is a
    // deletion, 11 a merge, and 77 a deletion.
    const Kind kind = (seq % 7 == 0) ? Kind::kDelete : (seq % 11 == 0) ? Kind::kMerge : Kind::kSet;
    const std::string val = kind == Kind::kDelete ? "" : v;
    ASSERT_OK(fx.Add(k, seq, kind, val));
    // No row is expected to be obsolete: each user key occurs once, so nothing shadows it, and the
    // table is not written to the lowest level, so deletions still count.
    want.push_back(Entry{k, base::MakeTrailer(seq, kind), val, false, false});
    seq++;
  }
  EXPECT_GT(fx.w->EstimatedSize(), 0u);
  ASSERT_OK(fx.w->Close());
  // A successful Close leaves this error behind on purpose, so a second Close reports misuse
  // instead of writing the table's tail again.
  EXPECT_EQ(fx.w->Error().Message(), "varnel: writer is closed");
  EXPECT_EQ(fx.w->Close().Message(), "varnel: writer is closed");
  ASSERT_TRUE(fx.obj->finished);

  Table t = Decode(fx.obj->data);
  EXPECT_EQ(t.entries, want);
  const Properties& p = t.props;
  EXPECT_EQ(p.num_entries, want.size());
  EXPECT_EQ(static_cast<int>(p.num_data_blocks), t.data_blocks);
  EXPECT_EQ(p.index_type, kIndexTypeTwoLevel);
  EXPECT_EQ(p.index_partitions, t.index_blocks.size());
  EXPECT_GT(t.index_blocks.size(), 2u);
  EXPECT_EQ(p.comparer_name, "leveldb.BytewiseComparator");
  EXPECT_EQ(p.property_collector_names, "[obsolete-key]");
  EXPECT_EQ(p.key_schema_name, "DefaultKeySchema(leveldb.BytewiseComparator,16)");
  EXPECT_EQ(p.user_properties.at("obsolete-key"), std::string(1, '\0'));
  EXPECT_EQ(t.footer.attributes, p.ToAttributes().Bits());
  EXPECT_EQ(Attributes(t.footer.attributes).String(), "[TwoLevelIndex,PointKeys]");

  auto md = fx.w->Metadata();
  ASSERT_OK(md);
  EXPECT_EQ((*md)->size, fx.obj->data.size());
  EXPECT_EQ((*md)->smallest_point.user_key, want.front().user_key);
  EXPECT_EQ((*md)->largest_point.user_key, want.back().user_key);
  EXPECT_EQ((*md)->smallest_seq_num, 1u);
  // seq was advanced after the last Add, so the largest number in use is one less.
  EXPECT_EQ((*md)->largest_seq_num, seq - 1);
  // Data blocks start at offset 0 and the first index block follows them directly, so its offset
  // equals their total size, trailers included.
  EXPECT_EQ(p.data_size, t.index_blocks.front().offset);
}

// Walks two user keys through the shadowing rules. A SET makes older versions of its key obsolete,
// so a#5 hides a#4 and a#3. A MERGE hides nothing, so b#5 and b#4 leave b#3 live, and only b#2,
// below that SET, is obsolete. Rejected keys fail their own call and leave the writer usable,
// which is why the later adds and Close succeed.
TEST(RawColumnWriter, ObsoleteOrderAndValueBlocks) {
  Fixture fx(Opts());
  ASSERT_OK(fx.Add("a", 5, Kind::kSet, "v5"));
  // Equal user key and sequence number, or a larger one, is out of order.
  platform::Error err = fx.Add("a", 5, Kind::kSet, "x");
  EXPECT_EQ(err.Message(),
            "varnel: keys must be added in strictly increasing order: a#5,SET, a#5,SET");
  // The user key is compared before the sequence number, so a smaller key is refused even with a
  // higher number.
  EXPECT_TRUE(fx.Add("0", 9, Kind::kSet, "x"));
  ASSERT_OK(fx.Add("a", 4, Kind::kSet, "v4"));  // obsolete, moved to a value block
  ASSERT_OK(fx.Add("a", 3, Kind::kSet, ""));    // empty values stay in place
  ASSERT_OK(fx.Add("b", 5, Kind::kMerge, "m5"));
  ASSERT_OK(fx.Add("b", 4, Kind::kMerge, "m4"));
  ASSERT_OK(fx.Add("b", 3, Kind::kSet, "s3"));
  ASSERT_OK(fx.Add("b", 2, Kind::kSet, "s2"));
  EXPECT_EQ(fx.Add("c", 1, Kind::kRangeDelete).Message(),
            "RANGEDEL must be added through EncodeSpan");
  EXPECT_EQ(fx.Add("c", 1, Kind::kLogData).Message(), "unexpected key kind LOGDATA");
  ASSERT_OK(fx.w->Close());
  Table t = Decode(fx.obj->data);
  std::vector<std::pair<std::string, bool>> obsolete;
  for (const Entry& e : t.entries) {
    // The low 8 bits of a trailer hold the kind, so the shift leaves the sequence number: the
    // trailer of a#5 becomes 5.
    obsolete.emplace_back(e.user_key + "#" + std::to_string(e.trailer >> 8), e.obsolete);
  }
  EXPECT_EQ(obsolete, (std::vector<std::pair<std::string, bool>>{{"a#5", false},
                                                                 {"a#4", true},
                                                                 {"a#3", true},
                                                                 {"b#5", false},
                                                                 {"b#4", false},
                                                                 {"b#3", false},
                                                                 {"b#2", true}}));
  EXPECT_FALSE(t.entries[0].external);
  ASSERT_TRUE(t.entries[1].external);
  EXPECT_EQ(static_cast<uint8_t>(t.entries[1].value[0]), 0xa0);  // value handle, same prefix
  EXPECT_FALSE(t.entries[2].external);
  EXPECT_EQ(t.entries[2].value, "");
  ASSERT_TRUE(t.entries[6].external);  // a SET after a SET of the same prefix
  // These are a#4 and b#2. The value of b#3 is not counted, as the key before it is a MERGE and
  // not a SET.
  EXPECT_EQ(t.props.num_values_in_value_blocks, 2u);
  EXPECT_EQ(t.props.num_value_blocks, 1u);
  EXPECT_TRUE(t.meta.handles.contains("varnel.value_index"));
  EXPECT_EQ(t.props.num_merge_operands, 2u);
}

// At the lowest level there is nothing underneath for a deletion to hide, so deletions after the
// first key are marked obsolete as they are added. The two failing adds do not fail the table, and
// Close still succeeds.
TEST(RawColumnWriter, LowestLevelDeletesAndStrictObsolete) {
  WriterOptions o = Opts();
  o.writing_to_lowest_level = true;
  o.is_strict_obsolete = true;
  Fixture fx(o);
  ASSERT_OK(fx.Add("a", 5, Kind::kDelete));  // the first key is never obsolete
  ASSERT_OK(fx.Add("b", 5, Kind::kDelete));
  ASSERT_OK(fx.Add("c", 5, Kind::kDeleteSized, "\x07"));
  EXPECT_EQ(fx.Add("d", 5, Kind::kMerge, "m").Message(),
            "MERGE not supported in a strict-obsolete sstable");
  // 0xff has its continuation bit set and no byte follows, so it is an unfinished uvarint, whereas
  // 0x07 above is a complete one with the value 7.
  EXPECT_EQ(fx.Add("e", 5, Kind::kDeleteSized, "\xff").Message(),
            "DELSIZED key's value (ff) does not parse as uvarint");
  ASSERT_OK(fx.w->Close());
  Table t = Decode(fx.obj->data);
  // The rows are a, b, c and e. The MERGE is refused before it reaches the block, but the sized
  // deletion is parsed only after its row has been added.
  ASSERT_EQ(t.entries.size(), 4u);
  EXPECT_FALSE(t.entries[0].obsolete);
  EXPECT_TRUE(t.entries[1].obsolete);
  EXPECT_TRUE(t.entries[2].obsolete);
  EXPECT_TRUE(t.props.is_strict_obsolete);
  // The unparsable sized deletion is in its block but not counted as a deletion.
  EXPECT_EQ(t.props.num_sized_deletions, 1u);
  EXPECT_EQ(t.props.raw_point_tombstone_value_size, 7u);
  // Counts a, b and c; the sized deletion c is included here as well as in its own counter.
  EXPECT_EQ(t.props.num_deletions, 3u);
}

TEST(RawColumnWriter, EmptyTable) {
  WriterOptions o = Opts();
  // Declared before the fixture, so it is destroyed after the writer: the options hold only a
  // pointer to it.
  bloom::FilterPolicy bloom(10);
  o.filter_policy = &bloom;
  Fixture fx(o);
  ASSERT_OK(fx.w->Close());
  Table t = Decode(fx.obj->data);
  EXPECT_EQ(t.data_blocks, 0);
  EXPECT_EQ(t.props.data_size, 0u);
  EXPECT_EQ(t.props.index_type, kIndexTypeSingleLevel);
  // An empty filter still gets a meta-index entry, with length zero. Using at makes a missing
  // entry throw instead of passing as a zero handle.
  EXPECT_EQ(t.meta.handles.at("fullfilter.rocksdb.BuiltinBloomFilter").length, 0u);
  EXPECT_EQ(t.props.filter_policy_name, "rocksdb.BuiltinBloomFilter");
  EXPECT_EQ(t.props.user_properties.at("obsolete-key"), std::string("\0t", 2));
  auto md = fx.w->Metadata();
  ASSERT_OK(md);
  EXPECT_FALSE((*md)->has_point_keys || (*md)->has_range_del_keys || (*md)->has_range_keys);
}

// An early failure must abort the object, stop further writes, and stay the error that every later
// call shown here returns.
TEST(RawColumnWriter, FirstWriteErrorAbortsTheTable) {
  WriterOptions o = Opts();
  o.block_size = 64;
  Fixture fx(o);
  // Writes are counted from 0 and a data block takes two, its bytes and its trailer: 0 and 1
  // belong to the first block, and 2 begins the second.
  fx.obj->fail_write = 2;  // the second data block's bytes
  EXPECT_EQ(fx.w->Metadata().error().Message(), "varnel: writer is not closed");
  for (int i = 0; i < 200; i++) {
    // Counting from 1000 keeps the digits at a fixed width, so string order matches numeric order:
    // k1000 to k1199. The adds succeed even though a write is set to fail, since that error is
    // reported by Close.
    ASSERT_OK(fx.Add("k" + std::to_string(1000 + i), 1, Kind::kSet, std::string(30, 'v')));
  }
  platform::Error err = fx.w->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "injected write error");
  EXPECT_TRUE(fx.obj->aborted);
  EXPECT_FALSE(fx.obj->finished);
  // Nothing was written after the failed write: the blocks behind it were released.
  EXPECT_EQ(fx.obj->writes, 3);
  // The first error is kept in preference to the closed-writer error that follows a successful
  // Close.
  EXPECT_EQ(fx.w->Close().Message(), "injected write error");
  EXPECT_EQ(fx.w->Error().Message(), "injected write error");
}

// Moves the fault one write later on each pass, so every write of the table, including those of
// the filterless tail written at Close, fails once. The loop ends when n passes the last write and
// Close succeeds, so the number of writes need not be known.
TEST(RawColumnWriter, FailingWriteAtEveryStep) {
  for (int n = 0;; n++) {
    Fixture fx(Opts());
    fx.obj->fail_write = n;
    for (int i = 0; i < 300; i++) {
      ASSERT_OK(fx.Add("k" + std::to_string(1000 + i), 1, Kind::kSet, "value"));
    }
    platform::Error err = fx.w->Close();
    if (!err) {
      EXPECT_TRUE(fx.obj->finished);
      break;
    }
    EXPECT_TRUE(fx.obj->aborted) << n;
    EXPECT_FALSE(fx.obj->finished) << n;
  }
}

// Many small blocks are written in several batches, by the caller where writing is cheap and by
// the write task where it is slow, and the last batch at Close: a failure anywhere stops every
// later write, and Close reports it.
TEST(RawColumnWriter, WriteErrorAnywhereStopsLaterWrites) {
  WriterOptions o = Opts();
  o.block_size = 64;
  // Each pair is a cost per write in microseconds and a stride between tested failure points. The
  // slow case takes a wider stride to limit its running time: for 1200 writes, a stride of 5 gives
  // 240 runs and a stride of 37 gives 33.
  for (const auto& [cost, step] : {std::pair{0, 5}, std::pair{20, 37}}) {
    SCOPED_TRACE(cost);
    auto fixture = [&] {
      auto fx = std::make_unique<Fixture>(o);
      fx->obj->write_cost = std::chrono::microseconds(cost);
      return fx;
    };
    auto fill = [&](Fixture& fx) {
      for (int i = 0; i < 600; i++) {
        ASSERT_OK(fx.Add("k" + std::to_string(10000 + i), 1, Kind::kSet, std::string(30, 'v')));
      }
    };
    // A run without faults counts the writes first. Every n below that total then hits a real
    // write, so each faulty run has to fail.
    int total = 0, elsewhere = 0;
    {
      auto fx = fixture();
      fill(*fx);
      ASSERT_OK(fx->w->Close());
      EXPECT_TRUE(fx->obj->finished);
      total = fx->obj->writes;
      elsewhere += fx->obj->writes_elsewhere;
    }
    ASSERT_GT(total, 600);
    for (int n = 0; n < total; n += step) {
      auto fx = fixture();
      fx->obj->fail_write = n;
      fill(*fx);
      platform::Error err = fx->w->Close();
      ASSERT_TRUE(err) << n;
      EXPECT_EQ(err.Message(), "injected write error") << n;
      // With n = 5, writes 0 to 4 succeed and write 5 fails, so the count stops at 6. A higher
      // count would mean that a block was written after the failure, leaving a gap in the file.
      EXPECT_EQ(fx->obj->writes, n + 1) << n;
      EXPECT_TRUE(fx->obj->aborted) << n;
      EXPECT_FALSE(fx->obj->finished) << n;
      elsewhere += fx->obj->writes_elsewhere;
    }
    // Slow writes go to the write task.
    if (cost > 0) {
      // Checked only for slow writes. When writes cost nothing, the choice between caller and
      // write task rests on measured times, so neither outcome can be required.
      EXPECT_GT(elsewhere, 0);
    }
  }
}

// The count must exceed 100 for a block to be tombstone-dense: 100 deletions do not qualify and
// 101 do. The 1 MiB block size keeps all of them in one block, as a split would leave each part
// under the limit.
TEST(RawColumnWriter, TombstoneDenseBoundary) {
  for (int dels : {100, 101}) {
    WriterOptions o = Opts();
    o.block_size = 1 << 20;
    o.deletion_size_ratio_threshold = 1000;  // only the count decides
    Fixture fx(o);
    for (int i = 0; i < dels; i++) {
      ASSERT_OK(fx.Add("k" + std::to_string(1000 + i), 1, Kind::kDelete));
    }
    ASSERT_OK(fx.w->Close());
    EXPECT_EQ(Decode(fx.obj->data).props.num_tombstone_dense_blocks, dels == 101 ? 1u : 0u);
  }
}

// Spans of one type must not overlap or go backwards. Unlike a refused point key, a refused span
// fails the whole table, so each scenario needs its own writer.
TEST(RawColumnWriter, Spans) {
  Fixture fx(Opts());
  keyspan::Span a("a", "c", {keyspan::Key(base::MakeTrailer(10, Kind::kRangeDelete))});
  keyspan::Span b("b", "d", {keyspan::Key(base::MakeTrailer(9, Kind::kRangeDelete))});
  keyspan::Span c("d", "f", {keyspan::Key(base::MakeTrailer(8, Kind::kRangeDelete))});
  ASSERT_OK(fx.w->EncodeSpan(a));
  // Spans are half-open, and b starts at "b", inside a, which runs from "a" up to "c". Span c
  // starts at "d", past that end, and is accepted below.
  platform::Error err = fx.w->EncodeSpan(b);
  EXPECT_EQ(err.Message(),
            "varnel: keys must be added in order: a-c:{(#10,RANGEDEL)}, b-d:{(#9,RANGEDEL)}");
  EXPECT_EQ(fx.w->Error(), err);
  EXPECT_EQ(fx.w->Close(), err);
  EXPECT_TRUE(fx.obj->aborted);

  Fixture ok(Opts());
  ASSERT_OK(ok.w->EncodeSpan(a));
  ASSERT_OK(ok.w->EncodeSpan(c));
  keyspan::Span rk("x", "z",
                   {keyspan::Key(base::MakeTrailer(4, Kind::kRangeKeySet), "@1", "val"),
                    keyspan::Key(base::MakeTrailer(3, Kind::kRangeKeyDelete))});
  ASSERT_OK(ok.w->EncodeSpan(rk));
  // A span that does not hold range deletions is treated as range keys, so a point kind is refused
  // with the range-key message.
  keyspan::Span bad("zz", "zzz", {keyspan::Key(base::MakeTrailer(4, Kind::kSet))});
  EXPECT_EQ(ok.w->EncodeSpan(bad).Message(), "varnel: invalid range key type: SET");
  EXPECT_TRUE(ok.w->Close());

  Fixture good(Opts());
  ASSERT_OK(good.w->EncodeSpan(a));
  ASSERT_OK(good.w->EncodeSpan(c));
  ASSERT_OK(good.w->EncodeSpan(rk));
  ASSERT_OK(good.w->Close());
  Table t = Decode(good.obj->data);
  EXPECT_EQ(t.props.num_range_deletions, 2u);
  EXPECT_EQ(t.props.num_range_key_sets, 1u);
  EXPECT_EQ(t.props.num_range_key_dels, 1u);
  // Only the two range deletions count as entries; range keys have their own counters.
  EXPECT_EQ(t.props.num_entries, 2u);
  EXPECT_TRUE(t.meta.handles.contains("rocksdb.range_del2"));
  EXPECT_TRUE(t.meta.handles.contains("varnel.range_key"));
  auto md = good.w->Metadata();
  ASSERT_OK(md);
  EXPECT_EQ((*md)->smallest_range_del.user_key, "a");
  EXPECT_EQ((*md)->largest_range_del.user_key, "f");
  // The end key "f" is outside the span, so the bound is marked exclusive; a point key at "f" is
  // not covered by it.
  EXPECT_TRUE((*md)->largest_range_del.IsExclusiveSentinel());
  EXPECT_EQ((*md)->smallest_range_key.user_key, "x");
  // The bounds span both kinds of span: 3 comes from the range-key deletion and 10 from the first
  // range deletion.
  EXPECT_EQ((*md)->smallest_seq_num, 3u);
  EXPECT_EQ((*md)->largest_seq_num, 10u);
  EXPECT_EQ(Attributes(t.footer.attributes).String(), "[RangeKeySets,RangeKeyDels,RangeDels]");
}

// Handles need a format after (Varnel,v5). There the refusal fails the table, while in the newer
// format a refused MERGE leaves it usable.
TEST(RawColumnWriter, BlobHandles) {
  blob::InlineHandle h{{0, 100}, {3, 7}};
  {
    Fixture fx(Opts(TableFormat::kVarnelV5));
    platform::Error err =
        fx.w->AddWithBlobHandle(base::MakeInternalKey("a", 1, Kind::kSet), h, 0, false);
    EXPECT_EQ(err.Message(), "varnel: blob value handles are not supported in (Varnel,v5)");
    EXPECT_EQ(fx.w->Close().Message(), err.Message());
  }
  Fixture fx(Opts());
  ASSERT_OK(fx.w->AddWithBlobHandle(base::MakeInternalKey("a", 2, Kind::kSet), h, 3, false));
  h.suffix.value_id = 8;
  ASSERT_OK(fx.w->AddWithBlobHandle(base::MakeInternalKey("b", 1, Kind::kSet), h, 0, false));
  EXPECT_EQ(
      fx.w->AddWithBlobHandle(base::MakeInternalKey("c", 1, Kind::kMerge), h, 0, false).Message(),
      "MERGE does not support blob value handles");
  // References must be introduced in order without gaps. Only 0 has been used, so 2 skips 1 and
  // the call returns an error.
  h.preface.reference_id = 2;
  EXPECT_TRUE(fx.w->AddWithBlobHandle(base::MakeInternalKey("d", 1, Kind::kSet), h, 0, false));
  ASSERT_OK(fx.w->Close());
  Table t = Decode(fx.obj->data);
  ASSERT_EQ(t.entries.size(), 3u);  // the key with the skipped reference is in its block
  EXPECT_EQ(static_cast<uint8_t>(t.entries[0].value[0]), 0x43);
  EXPECT_EQ(t.props.num_values_in_blob_files, 3u);
  // Each handle stands for a value of 100 bytes and adds that length, not the size of the stored
  // handle: 3 x 100, with the key whose add returned an error included.
  EXPECT_EQ(t.props.raw_value_size, 300u);
  EXPECT_TRUE(t.meta.handles.contains("varnel.blob_ref_index"));
  EXPECT_TRUE(Attributes(t.footer.attributes).Has(Attributes(Attributes::kBlobValues)));
}

// A read handle over a string that counts its reads.
class StringReadHandle final : public objstorage::ReadHandle {
 public:
  explicit StringReadHandle(std::string s) : s_(std::move(s)) {}
  platform::Error Close() override { return {}; }
  platform::Error ReadAt(base::Context*, std::span<char> p, int64_t off) override {
    // Counted before the bounds check, so failed reads are included.
    reads++;
    if (static_cast<size_t>(off) + p.size() > s_.size()) return platform::errors::New("past end");
    std::copy_n(s_.data() + off, p.size(), p.data());
    return {};
  }
  void RecordCacheHit(base::Context*, int64_t, int64_t) override {}
  void SetupForCompaction() override {}
  int reads = 0;

 private:
  std::string s_;
};

TEST(RawColumnWriter, CopyDataBlocksReadsRunsOfAtMost256KiB) {
  // Three stored blocks of 100 KiB each, with their trailers, back to back.
  std::string src;
  std::vector<IndexEntry> entries;
  const std::vector<std::string> seps = {"b", "d", "f"};
  for (int i = 0; i < 3; i++) {
    // The offset is taken before the payload is appended, and the length leaves out the trailer.
    // The next block starts right after that trailer, and this adjacency is what lets the copy
    // join blocks in one read.
    const block::Handle h{src.size(), 100 * 1024};
    src.append(100 * 1024, static_cast<char>('x' + i));
    // The trailers are filler and not real checksums. The copy passes stored bytes through without
    // interpreting them, and the checks below read only the footer and the index, because Decode
    // would verify each data block.
    src.append(block::kTrailerLen, static_cast<char>(i));
    entries.push_back(IndexEntry{seps[i], block::HandleWithProperties{h, {}}});
  }
  StringReadHandle rh(src);
  Fixture fx(Opts());
  ASSERT_OK(fx.w->CopyDataBlocks(nullptr, entries, &rh));
  // Two blocks take 200 KiB plus trailers and fit in one run; a third would bring it to 300 KiB,
  // above the limit, and so gets a read of its own.
  EXPECT_EQ(rh.reads, 2);
  Properties p;
  p.num_entries = 42;
  // These two describe the source table's layout and collectors, so they must not carry over to
  // the new table, unlike the entry count, which the writer cannot learn from blocks it does not
  // decode.
  p.index_partitions = 9;
  p.user_properties["x"] = "y";
  fx.w->CopyProperties(p);
  ASSERT_OK(fx.w->Close());
  EXPECT_EQ(fx.obj->data.substr(0, src.size()), src);  // copied byte for byte
  auto f = ParseFooter(fx.obj->data, 0, fx.obj->data.size());
  ASSERT_OK(f);
  colblk::IndexBlockDecoder idx;
  Aligned a;
  ASSERT_OK(idx.Init(a.Of(StoredBlock(fx.obj->data, f->index_bh))));
  ASSERT_EQ(idx.Rows(), 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(idx.Separator(i), seps[i]);
    EXPECT_EQ(idx.BlockHandle(i), entries[i].bh.handle);
  }
  auto md = fx.w->Metadata();
  ASSERT_OK(md);
  EXPECT_EQ((*md)->properties.num_entries, 42u);
  EXPECT_EQ((*md)->properties.index_partitions, 0u);
  EXPECT_FALSE((*md)->properties.user_properties.contains("x"));
  EXPECT_EQ((*md)->properties.num_data_blocks, 3u);
}

// Bad options are recorded by the constructor, which has no return value to report them with, and
// surface through Error and Close. An unsupported format or a null writable panics at once
// instead, so no writer comes into being.
TEST(RawColumnWriter, ConstructionErrorsFailTheTable) {
  struct Case {
    std::function<void(WriterOptions*)> set;
    std::string want;
  };
  // Static storage lets the captureless lambda below refer to it.
  static bloom::FilterPolicy bloom(10);
  const std::vector<Case> cases = {
      {[](WriterOptions* o) {
         o->block_property_collectors.assign(
             256, [] { return std::make_unique<ObsoleteKeyBlockPropertyCollector>(); });
       },
       "varnel: too many block property collectors"},
      {[](WriterOptions* o) {
         o->filter_policy = &bloom;
         o->filter_type = static_cast<base::FilterType>(1);
       },
       "unknown filter type: unknown"},
  };
  for (const Case& c : cases) {
    WriterOptions o = Opts();
    c.set(&o);
    Fixture fx(o);
    EXPECT_EQ(fx.w->Error().Message(), c.want);
    ASSERT_OK(fx.Add("a", 1, Kind::kSet, "v"));  // adds still run
    EXPECT_EQ(fx.w->Close().Message(), c.want);
    EXPECT_TRUE(fx.obj->aborted);
  }
  WriterOptions o = Opts(TableFormat::kVarnelV4);
  EXPECT_THROW(RawColumnWriter(NewMemWritable().second, o, nullptr), platform::Panic);
  EXPECT_THROW(RawColumnWriter(nullptr, Opts(), nullptr), platform::Panic);
}

TEST(RawColumnWriter, FlushRuleBoundaries) {
  // Block size 4096 without size classes: low watermark 3687, high and boundary 4096.
  WriterOptions o = Opts();
  o.disable_value_blocks = true;
  Fixture fx(o);
  // One key larger than the block stays alone in its block.
  ASSERT_OK(fx.Add("a", 1, Kind::kSet, std::string(5000, 'x')));
  // The block holding "a" is already over 4096 bytes, so it is cut before "b" goes in. The two
  // small rows stay far below the low watermark and share the second block, giving two blocks in
  // all.
  ASSERT_OK(fx.Add("b", 1, Kind::kSet, "small"));
  ASSERT_OK(fx.Add("c", 1, Kind::kSet, "small"));
  ASSERT_OK(fx.w->Close());
  EXPECT_EQ(Decode(fx.obj->data).data_blocks, 2);
}

}  // namespace
}  // namespace varnel::sstable
