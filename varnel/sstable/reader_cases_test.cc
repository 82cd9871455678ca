// Table-level cases of the reader, its iterators and the row writer that round trips alone do
// not reach: meta-indexes rebuilt with old or missing entries, several damaged blocks at once,
// blocks whose points are all hidden, a damaged top-level index entry, many spans in every
// format, and the row writer's obsolete bits and value prefixes.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"
#include "varnel/sstable/block/compressor.h"
#include "varnel/sstable/colblk/key_value_block.h"
#include "varnel/sstable/column_writer.h"
#include "varnel/sstable/footer.h"
#include "varnel/sstable/layout.h"
#include "varnel/sstable/points_test.h"
#include "varnel/sstable/reader.h"
#include "varnel/sstable/row_writer.h"
#include "varnel/sstable/rowblk/iter.h"
#include "varnel/sstable/rowblk/writer.h"
#include "varnel/sstable/testutil_test.h"
#include "varnel/sstable/writer.h"

namespace varnel::sstable {
namespace {

using base::InternalKeyKind;
using testutil::MemReadable;
using testutil::MemWritable;
using testutil::Point;
using testutil::WritableState;

// Zero padding to five digits makes byte order match numeric order for indexes 0 to 99999: k00009
// sorts before k00010, where k9 would sort after k10. Loops that count upwards therefore add keys
// in the order a writer needs.
std::string Key(int i) {
  char k[16];
  snprintf(k, sizeof k, "k%05d", i);
  return k;
}

// Distinct user keys, or three SET versions of each when versions is set (the older ones go to
// value blocks from (Varnel,v3)).
std::vector<Point> Points(int n, bool versions) {
  std::vector<Point> out;
  for (int i = 0; i < n; i++) {
    const int count = versions ? 3 : 1;
    // Versions of one key go in newest first, with sequence numbers 100, 99 and 98, because
    // internal keys sort by descending sequence number. Each version has its own letter, and its
    // length cycles from 20 to 26 bytes with i.
    for (int v = 0; v < count; v++) {
      out.push_back({Key(i), static_cast<base::SeqNum>(100 - v), InternalKeyKind::kSet,
                     std::string(20 + i % 7, static_cast<char>('a' + v))});
    }
  }
  return out;
}

// The 256-byte data blocks spread even small inputs over several blocks. An index block limit of
// 128 bytes forces the index into partitions under a top level, while 1 MiB keeps these small
// tables on a single index block.
WriterOptions Options(TableFormat f, bool two_level) {
  WriterOptions o;
  o.table_format = f;
  o.block_size = 256;
  o.index_block_size = two_level ? 128 : 1 << 20;
  return o.EnsureDefaults();
}

std::string Write(const WriterOptions& o, const std::vector<Point>& points) {
  return testutil::WritePoints(o, points);
}

// Opens the table just to take its layout. The layout holds handles and strings of its own, so it
// stays usable after the reader and the readable are gone. A failed open or layout marks the test
// failed and gives an empty layout, so callers still check the counts they rely on.
TableLayout LayoutOf(const std::string& data) {
  MemReadable readable(data);
  auto r = Reader::Open(nullptr, &readable, {});
  EXPECT_OK(r);
  if (!r) return {};
  auto l = (*r)->Layout();
  EXPECT_OK(l);
  EXPECT_OK((*r)->Close());
  return l ? *l : TableLayout{};
}

// Replaces the block at h with bytes and a valid checksum, so the damage reaches the decoders.
void RewriteBlock(std::string* data, block::Handle h, std::string_view bytes) {
  // The replacement must have the stored length: a different one would shift every later block and
  // break the handles and footer that give their offsets.
  ASSERT_EQ(bytes.size(), h.length);
  data->replace(h.offset, h.length, bytes);
  // The checksum covers the block's bytes and the compression type byte right after them. That
  // byte is left as it is, so the new contents must suit the same compression type.
  auto sum = block::ComputeChecksum(block::ChecksumType::kCRC32c, bytes,
                                    static_cast<uint8_t>((*data)[h.offset + h.length]));
  ASSERT_TRUE(sum.has_value());
  // The trailer is one type byte followed by the four checksum bytes, hence the + 1.
  std::memcpy(&(*data)[h.offset + h.length + 1], &*sum, 4);
}

// The table with its meta-index rebuilt from entries (name to stored handle), optionally
// compressed, in place of its footer, followed by a footer that names it.
std::string WithMetaindex(const std::string& data, const std::map<std::string, std::string>& e,
                          bool compress) {
  // The parsed footer supplies the format and the place to cut the file. Its other fields are
  // kept, and only the meta-index handle is changed before it is encoded again.
  auto f = ParseFooter(data, 0, data.size());
  EXPECT_OK(f);
  std::string raw;
  // Formats below (Varnel,v6) store the meta-index as a row block, later ones as a columnar
  // key-value block. In both branches the map's iteration adds the names in sorted order.
  if (f->format < TableFormat::kVarnelV6) {
    rowblk::Writer w;
    // With a restart at every entry, each name is stored whole instead of sharing a prefix with
    // the one before it.
    w.restart_interval = 1;
    for (const auto& [k, v] : e) EXPECT_OK(w.AddRaw(k, v));
    raw = std::string(w.Finish());
  } else {
    colblk::KeyValueBlockWriter w;
    w.Init();
    for (const auto& [k, v] : e) w.AddKV(k, v);
    raw = std::string(w.Finish(w.Rows()));
  }
  block::Compressor c = block::MakeCompressor(*block::CompressionProfileByName("Snappy"));
  block::Checksummer cs(block::ChecksumType::kCRC32c);
  std::string dst;
  block::PhysicalBlock pb =
      compress ? block::CompressAndChecksum(&dst, raw, block::blockkind::kMetadata, &c, &cs)
               : block::CopyAndChecksum(&dst, raw, block::blockkind::kMetadata, &c, &cs);
  // The first trailer byte is the compression type, 0 for none. The check catches a compressor
  // that kept the raw bytes because they did not shrink, which would leave the compressed case
  // testing nothing.
  EXPECT_EQ(pb.GetTrailer()[0] != 0, compress);
  // Everything before the footer stays, the earlier meta-index included. Those bytes remain in the
  // file but the new footer no longer points at them, and no other block moves, so the handles in
  // the entries still hold.
  std::string out = data.substr(0, f->footer_bh.offset);
  // The length counts the stored bytes without the trailer, and the offset is taken before the
  // block is appended, so this must come before the two appends.
  f->metaindex_bh = {out.size(), pb.Data().size()};
  out.append(pb.Data());
  out.append(pb.GetTrailer().data(), block::kTrailerLen);
  char buf[120];
  out.append(f->Encode(buf));
  c.Close();
  return out;
}

// Reads a table's meta-index into the name-to-handle form that WithMetaindex takes, so a test can
// edit entries and write them back.
std::map<std::string, std::string> MetaEntries(const std::string& data) {
  MemReadable readable(data);
  auto r = Reader::Open(nullptr, &readable, {});
  EXPECT_OK(r);
  std::map<std::string, std::string> out;
  if (!r) return out;
  const block::Handle mh = (*r)->MetaindexHandle();
  EXPECT_EQ(static_cast<uint8_t>(data[mh.offset + mh.length]), 0);  // stored uncompressed
  const std::string_view b = std::string_view(data).substr(mh.offset, mh.length);
  auto m = *(*r)->GetTableFormat() < TableFormat::kVarnelV6 ? DecodeMetaindex(b)
                                                            : DecodeColumnarMetaIndex(b);
  EXPECT_OK(m);
  // Only the plain handles are copied below. A value index is decoded into a field of its own and
  // would be lost in the rebuild, so the table must have none.
  EXPECT_EQ(m->value_index.handle.length, 0u);  // rebuilt without one
  for (const auto& [name, h] : m->handles) {
    char enc[24];
    // A handle is two varints, offset then length, each at most 10 bytes for 64 bits, so 20 of the
    // 24 bytes can be used.
    out[name] = std::string(enc, h.EncodeVarints(enc));
  }
  EXPECT_OK((*r)->Close());
  return out;
}

// Folds the outcome of an open into one string: "ok", or the message with "corruption: " in front
// when the error is classed as corruption. Comparing that string checks the class and the text
// together.
std::string OpenError(const std::string& data) {
  MemReadable readable(data);
  auto r = Reader::Open(nullptr, &readable, {});
  if (r) {
    EXPECT_OK((*r)->Close());
    return "ok";
  }
  return std::string(base::IsCorruptionError(r.error()) ? "corruption: " : "") +
         r.error().Message();
}

TEST(ReaderOpen, RebuiltMetaindexes) {
  // (Varnel,v4) takes the row form of the meta-index, the other two the columnar form.
  for (TableFormat f : {TableFormat::kVarnelV4, TableFormat::kVarnelV6, TableFormat::kVarnelV7}) {
    SCOPED_TRACE(String(f));
    // A range deletion gives the table its range-deletion block.
    WritableState st;
    {
      Writer w(std::make_unique<MemWritable>(&st), Options(f, false));
      ASSERT_OK(w.Set("a", "1"));
      ASSERT_OK(w.DeleteRange("b", "c"));
      ASSERT_OK(w.Close());
    }
    const std::map<std::string, std::string> e = MetaEntries(st.data);
    // The edits below read this entry with operator[], which would quietly insert an empty handle
    // if the name were absent.
    ASSERT_TRUE(e.contains("rocksdb.range_del2"));
    auto edit = [&](auto fn) {
      std::map<std::string, std::string> m = e;
      fn(m);
      return m;
    };
    // Moves the handle to the old name, so the block itself is sound and the error can come only
    // from the name it is listed under.
    const std::map<std::string, std::string> old_name = edit([](auto& m) {
      m["rocksdb.range_del"] = m["rocksdb.range_del2"];
      m.erase("rocksdb.range_del2");
    });
    const std::map<std::string, std::string> both =
        edit([](auto& m) { m["rocksdb.range_del"] = m["rocksdb.range_del2"]; });
    const std::map<std::string, std::string> no_props =
        edit([](auto& m) { m.erase("rocksdb.properties"); });
    // Long enough to compress.
    const std::map<std::string, std::string> padded =
        edit([](auto& m) { m[std::string(300, 'z')] = m["rocksdb.properties"]; });
    const std::string compressed = WithMetaindex(st.data, padded, true);
    auto cf = ParseFooter(compressed, 0, compressed.size());
    ASSERT_OK(cf);
    // The stored, compressed length is needed for the expected message, which ends with the length
    // the handle gives.
    const size_t stored = cf->metaindex_bh.length;
    const struct {
      std::string name, data, want;
    } cases[] = {
        {"as written", WithMetaindex(st.data, e, false), "ok"},
        {"padded", WithMetaindex(st.data, padded, false), "ok"},
        {"both range-deletion names", WithMetaindex(st.data, both, false), "ok"},
        {"only the old range-deletion name", WithMetaindex(st.data, old_name, false),
         "corruption: varnel/table: unexpected range-del block type: rocksdb.range_del"},
        {"no properties", WithMetaindex(st.data, no_props, false),
         "did not read any value for the properties block in the meta index"},
        {"compressed", compressed, ""},
    };
    for (const auto& c : cases) {
      std::string got = OpenError(c.data);
      // This message holds two lengths, one of them the decompressed size, so it is matched by its
      // start and its end instead of in full.
      if (c.name == "compressed") {
        // The decompressed length differs from the stored one the handle gives.
        const std::string prefix = "corruption: varnel/table: unexpected metaindex block size: ";
        ASSERT_EQ(got.rfind(prefix, 0), 0u) << got;
        EXPECT_TRUE(got.ends_with(" vs " + std::to_string(stored))) << got;
        continue;
      }
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Several damaged blocks at once: validation names the lowest, even when a block that the
// layout needs (an index partition, the value index) lies above it.
TEST(ReaderValidate, NamesTheLowestOfSeveralDamagedBlocks) {
  // One format with row blocks and one with columnar blocks.
  for (TableFormat f : {TableFormat::kVarnelV3, TableFormat::kVarnelV7}) {
    for (bool two_level : {false, true}) {
      SCOPED_TRACE(std::string(String(f)) + (two_level ? " two-level" : " single-level"));
      // The 360 entries have two older versions per key, which fill the value blocks that the next
      // check requires.
      const std::string data = Write(Options(f, two_level), Points(120, true));
      const TableLayout l = LayoutOf(data);
      ASSERT_FALSE(l.value_block.empty());
      ASSERT_EQ(l.index.size() > 1, two_level);
      std::vector<NamedBlockHandle> blocks;
      for (const NamedBlockHandle& b : l.OrderedBlocks()) {
        // Damage to these fails the open, which has its own tests.
        if (b.name != "properties" && b.name != "meta-index" && !b.name.ends_with("footer")) {
          blocks.push_back(b);
        }
      }
      ASSERT_GT(blocks.size(), 6u);
      for (size_t i = 0; i < blocks.size(); i++) {
        // OrderedBlocks sorts by offset, so i is the lower block of each pair. Starting j at i
        // also covers a single damaged block.
        for (size_t j = i; j < blocks.size(); j++) {
          std::string d = data;
          // Flips one bit inside the stored bytes without touching the trailer, so the checksum no
          // longer matches.
          d[blocks[i].handle.offset + 1] ^= 0x10;
          // When i equals j a second flip would undo the first and leave the block whole.
          if (j != i) d[blocks[j].handle.offset + 1] ^= 0x10;
          MemReadable readable(d);
          auto r = Reader::Open(nullptr, &readable, {});
          ASSERT_OK(r);
          platform::Error err = (*r)->ValidateBlockChecksums();
          ASSERT_TRUE(err) << blocks[i].name << " and " << blocks[j].name;
          EXPECT_TRUE(base::IsCorruptionError(err));
          // The offset is searched for with a space before it and a slash after it, so that offset
          // 12 is not found inside "112/" or "120/".
          auto names = [&](const NamedBlockHandle& b) {
            return err.ToString().find(" " + std::to_string(b.handle.offset) + "/") !=
                   std::string::npos;
          };
          // A damaged index hides the blocks it lists: the single index or the top level hides
          // every data block, a partition its own, the value index the value blocks.
          const bool hides_all =
              blocks[j].name == "top-index" || (blocks[j].name == "index" && !two_level);
          const bool may_hide =
              (blocks[j].name == "index" && blocks[i].name == "data") ||
              (blocks[j].name == "value-index" && blocks[i].name == "value-block");
          // When the upper block hides everything, the error must name it, since the lower one
          // cannot be reached through it. Otherwise it must name the lower block. Where the upper
          // one merely may hide the lower, either is accepted: a damaged partition hides its own
          // data blocks, but not those of another partition.
          EXPECT_TRUE(hides_all ? names(blocks[j])
                                : names(blocks[i]) || (may_hide && names(blocks[j])))
              << blocks[i].name << " at " << blocks[i].handle.offset << " and " << blocks[j].name
              << " at " << blocks[j].handle.offset << ": " << err.ToString();
          EXPECT_OK((*r)->Close());
        }
      }
    }
  }
}

// Blocks holding only obsolete versions are empty once obsolete points are hidden: iteration
// steps over them in both directions.
TEST(ReaderIter, BlocksWhosePointsAreAllHiddenAreSteppedOver) {
  for (TableFormat f : {TableFormat::kVarnelV4, TableFormat::kVarnelV7}) {
    for (bool two_level : {false, true}) {
      SCOPED_TRACE(std::string(String(f)) + (two_level ? " two-level" : " single-level"));
      WriterOptions o = Options(f, two_level);
      o.is_strict_obsolete = true;
      std::vector<Point> points;
      std::vector<std::string> want;
      for (int i = 0; i < 4; i++) {
        // Every version of a key but its newest is obsolete: 200 of them fill several blocks.
        for (int v = 0; v < 200; v++) {
          // Each key gets sequence numbers 1000 down to 801, so value0 belongs to its newest
          // version, the single one left visible.
          points.push_back({Key(i), static_cast<base::SeqNum>(1000 - v), InternalKeyKind::kSet,
                            "value" + std::to_string(v)});
        }
        want.push_back(Key(i) + "=value0");
      }
      const std::string data = Write(o, points);
      // At most four blocks can hold one of the four newest versions, so with 13 or more data
      // blocks at least nine hold hidden points alone.
      ASSERT_GT(LayoutOf(data).data.size(), 12u);
      MemReadable readable(data);
      auto r = Reader::Open(nullptr, &readable, {});
      ASSERT_OK(r);
      block::IterTransforms t;
      t.hide_obsolete_points = true;
      auto it = (*r)->NewIter(t, std::nullopt, std::nullopt);
      ASSERT_OK(it);
      // Copies key and value into a string at once, because the entry belongs to the iterator and
      // the next move may replace it. The buffer is there for values that are not kept in place.
      auto show = [](base::InternalKV* kv) {
        std::string buf;
        return std::string(kv->k.user_key) + "=" + std::string(kv->Value(&buf)->value);
      };
      std::vector<std::string> fwd, bwd;
      for (auto* kv = (*it)->First(); kv; kv = (*it)->Next()) fwd.push_back(show(kv));
      for (auto* kv = (*it)->Last(); kv; kv = (*it)->Prev()) bwd.push_back(show(kv));
      std::reverse(bwd.begin(), bwd.end());
      EXPECT_EQ(fwd, want);
      EXPECT_EQ(bwd, want);
      // Seeks that land in a hidden block move on to the next visible point.
      base::InternalKV* kv = (*it)->SeekGE(Key(1) + "\x01", {});
      ASSERT_NE(kv, nullptr);
      EXPECT_EQ(show(kv), want[2]);
      // The entries just below k00002 are the 199 hidden versions of k00001. The seek has to step
      // back over all of them, across block borders, to reach value0.
      kv = (*it)->SeekLT(Key(2), {});
      ASSERT_NE(kv, nullptr);
      EXPECT_EQ(show(kv), want[1]);
      EXPECT_OK((*it)->Error());
      EXPECT_OK((*it)->Close());
      EXPECT_OK((*r)->Close());
    }
  }
}

// An inclusive virtual upper bound whose key's versions run on into the next data block (and,
// with a two-level index, the next partition): the last entry is that key's oldest version.
TEST(ReaderIter, InclusiveVirtualUpperBoundSpansBlocks) {
  std::vector<Point> points = {{"a", 200, InternalKeyKind::kSet, "a"}};
  // Sixty versions of k, with sequence numbers 100 down to 41, between one key below and one
  // above. At more than 20 bytes an entry they cannot fit one 256-byte block.
  for (int v = 0; v < 60; v++) {
    points.push_back({"k", static_cast<base::SeqNum>(100 - v), InternalKeyKind::kSet,
                      std::string(20, static_cast<char>('a' + v % 26))});
  }
  points.push_back({"z", 200, InternalKeyKind::kSet, "z"});
  for (TableFormat f : {TableFormat::kVarnelV4, TableFormat::kVarnelV7}) {
    for (bool two_level : {false, true}) {
      SCOPED_TRACE(std::string(String(f)) + (two_level ? " two-level" : " single-level"));
      const std::string data = Write(Options(f, two_level), points);
      ASSERT_GT(LayoutOf(data).data.size(), 3u);
      MemReadable readable(data);
      auto r = Reader::Open(nullptr, &readable, {});
      ASSERT_OK(r);
      virtual_::VirtualReaderParams v;
      // Sequence numbers sort in descending order, so the largest one makes the bound sort before
      // every stored version of a.
      v.lower = base::MakeInternalKey("a", base::kSeqNumMax, InternalKeyKind::kSet);
      // Sequence number 0 sorts after all stored versions of k, so the inclusive bound takes in
      // the whole run of them and leaves out z.
      v.upper = base::MakeInternalKey("k", 0, InternalKeyKind::kSet);
      IterOptions o;
      o.env.virtual_params = &v;
      // Older versions of k may have their values in value blocks, which the iterator reaches
      // through this provider. The reader serves as its own and must outlive the iterator.
      o.reader_provider = (*r)->AsReaderProvider();
      auto it = (*r)->NewPointIter(nullptr, o);
      ASSERT_OK(it);
      auto seq = [](base::InternalKV* kv) {
        return kv == nullptr ? std::string("<none>")
                             : std::string(kv->k.user_key) + "#" + std::to_string(kv->SeqNum());
      };
      // The oldest version has sequence number 100 - 59 = 41. Stopping at the first block that
      // reaches the bound would give a newer version instead.
      EXPECT_EQ(seq((*it)->Last()), "k#41");
      EXPECT_EQ(seq((*it)->Prev()), "k#42");
      // A seek key above the virtual upper bound must be held to that bound: z lies below zz in
      // the file but outside the virtual table.
      EXPECT_EQ(seq((*it)->SeekLT("zz", {})), "k#41");
      EXPECT_EQ(seq((*it)->Next()), "<none>");
      std::vector<std::string> fwd, bwd;
      for (auto* kv = (*it)->First(); kv; kv = (*it)->Next()) fwd.push_back(seq(kv));
      for (auto* kv = (*it)->Last(); kv; kv = (*it)->Prev()) bwd.push_back(seq(kv));
      std::reverse(bwd.begin(), bwd.end());
      // One entry of a and sixty of k; z is cut off by the bound.
      EXPECT_EQ(fwd.size(), 61u);
      EXPECT_EQ(fwd, bwd);
      EXPECT_OK((*it)->Error());
      EXPECT_OK((*it)->Close());
      EXPECT_OK((*r)->Close());
    }
  }
}

// A top-level index entry whose handle does not decode stops the iteration with a corruption
// error, in both directions and for seeks.
TEST(ReaderIter, CorruptTopLevelIndexEntry) {
  WriterOptions o = Options(TableFormat::kVarnelV4, true);
  // Without compression the stored bytes are the index block itself, so the entries can be damaged
  // in place at an unchanged length.
  o.compression = block::CompressionProfileByName("NoCompression");
  const std::string data = Write(o, Points(300, false));
  const TableLayout l = LayoutOf(data);
  ASSERT_GT(l.index.size(), 2u);
  const block::Handle top = l.top_index;
  std::string block = data.substr(top.offset, top.length);
  {
    // The iterator is used to find where each handle lies. It reads straight from the local copy,
    // so the values it returns are views into that string.
    rowblk::Iter it;
    ASSERT_OK(it.Init(base::DefaultComparer(), block, {}));
    std::vector<std::string_view> values;
    for (base::InternalKV* kv = it.First(); kv; kv = it.Next())
      values.push_back(kv->InPlaceValue());
    // The top level has one entry for each index partition, so equal counts show that every handle
    // was found.
    ASSERT_EQ(values.size(), l.index.size());
    // Every handle an unterminated varint.
    for (std::string_view v : values) {
      // Turns the view back into an offset in the block, so the bytes can be overwritten through
      // the string. The entry's key and lengths stay intact, and only the handle is damaged.
      const size_t at = v.data() - block.data();
      ASSERT_LE(at + v.size(), block.size());
      // Each 0xff byte has its continuation bit set. A 64-bit varint may take ten bytes, so at
      // most nine of them run out before the number ends.
      ASSERT_LE(v.size(), 9u);
      std::fill(block.begin() + at, block.begin() + at + v.size(), '\xff');
    }
    (void)it.Close();
  }
  std::string damaged = data;
  RewriteBlock(&damaged, top, block);
  MemReadable readable(damaged);
  auto r = Reader::Open(nullptr, &readable, {});
  // The damage does not fail the open: the block is found by its handle, and its entries are
  // decoded only once something walks the index.
  ASSERT_OK(r);
  auto it = (*r)->NewIter({}, std::nullopt, std::nullopt);
  ASSERT_OK(it);
  const std::function<base::InternalKV*()> ops[] = {
      [&] { return (*it)->First(); }, [&] { return (*it)->Last(); },
      [&] { return (*it)->SeekGE(Key(100), {}); }, [&] { return (*it)->SeekLT(Key(100), {}); },
      [&] { return (*it)->SeekPrefixGE(Key(100), Key(100), {}); }};
  // Each operation must return no entry and leave an error. Checking the null result alone would
  // not tell corruption from the end of the table.
  for (const auto& op : ops) {
    EXPECT_EQ(op(), nullptr);
    platform::Error err = (*it)->Error();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::IsCorruptionError(err));
    EXPECT_EQ(err.Message().rfind("varnel/table: corrupt top level index entry (", 0), 0u)
        << err.Message();
  }
  (void)(*it)->Close();
  // Every checksum still matches, because the rewritten block was given a new one. The error
  // therefore comes from decoding the index entries while the layout is gathered.
  EXPECT_TRUE((*r)->ValidateBlockChecksums());
  EXPECT_OK((*r)->Close());
}

// Random fragmented range deletions and range keys come back span for span in every format
// that stores them; a table without them gives no iterator and no error.
TEST(ReaderSpans, RandomSpansReadBackInEveryFormat) {
  const TableFormat formats[] = {
      TableFormat::kLevelDB,  TableFormat::kRocksDBv2, TableFormat::kVarnelV1,
      TableFormat::kVarnelV2, TableFormat::kVarnelV3,  TableFormat::kVarnelV4,
      TableFormat::kVarnelV5, TableFormat::kVarnelV6,  TableFormat::kVarnelV7};
  for (TableFormat f : formats) {
    SCOPED_TRACE(String(f));
    // Range keys are written only from (Varnel,v2). Below it want_keys stays empty, and the
    // range-key iterator is expected to be null.
    const bool range_keys = f >= TableFormat::kVarnelV2;
    // Seeding with the format gives each one its own spans, the same on every run.
    std::mt19937 rng(static_cast<uint32_t>(f));
    std::vector<std::string> want_dels, want_keys;
    WritableState st;
    {
      WriterOptions o = Options(f, false);
      Writer w(std::make_unique<MemWritable>(&st), o);
      ASSERT_OK(w.Set("a", "1"));
      int k = 0;
      for (int i = 0; i < 60; i++) {
        // Each span starts 0 to 2 keys after the end of the last one and covers 1 to 4 keys, so
        // spans come out sorted and without overlap. With k = 10 and draws of 2 and 3 the span is
        // k00012 to k00016. A gap of 0 makes two spans touch, and they must still come back as
        // two.
        const int start = k + static_cast<int>(rng() % 3);
        const int end = start + 1 + static_cast<int>(rng() % 4);
        k = end;
        ASSERT_OK(w.DeleteRange(Key(start), Key(end)));
        // DeleteRange takes no sequence number, and the expected trailer has 0. The text form is
        // compared, so bounds, sequence number and kind are all checked.
        want_dels.push_back(
            keyspan::Span(Key(start), Key(end),
                          {keyspan::Key(base::MakeTrailer(0, InternalKeyKind::kRangeDelete))})
                .String());
        if (range_keys && rng() % 2) {
          // The index in suffix and value makes each range key distinct, so spans that touch
          // cannot be mistaken for one another.
          const std::string suffix = "@" + std::to_string(i), value = "v" + std::to_string(i);
          ASSERT_OK(w.RangeKeySet(Key(start), Key(end), suffix, value));
          want_keys.push_back(
              keyspan::Span(Key(start), Key(end),
                            {keyspan::Key(base::MakeTrailer(0, InternalKeyKind::kRangeKeySet),
                                          suffix, value)})
                  .String());
        }
      }
      ASSERT_OK(w.Close());
    }
    MemReadable readable(st.data);
    auto r = Reader::Open(nullptr, &readable, {});
    ASSERT_OK(r);
    // Walks the iterator both ways: the forward spans are returned, and the backward ones go to
    // back, reversed into forward order. A null iterator gives an empty list, which is right for a
    // table without such a block.
    auto collect = [](platform::Result<keyspan::FragmentIteratorPtr> it,
                      std::vector<std::string>* back) {
      std::vector<std::string> out;
      EXPECT_OK(it);
      if (!it || *it == nullptr) return out;
      // The loop ends at the null span that marks the end and also at an error. An error cuts the
      // list short, so the comparison with the expected spans fails.
      for (auto s = (*it)->First(); s && *s; s = (*it)->Next()) out.push_back((*s)->String());
      for (auto s = (*it)->Last(); s && *s; s = (*it)->Prev()) back->push_back((*s)->String());
      std::reverse(back->begin(), back->end());
      (*it)->Close();
      return out;
    };
    std::vector<std::string> back;
    EXPECT_EQ(collect((*r)->NewRawRangeDelIter(nullptr, {}, {}), &back), want_dels);
    EXPECT_EQ(back, want_dels);
    // collect appends to back and then reverses the whole of it, so spans left from the range
    // deletions would mix with the range keys.
    back.clear();
    EXPECT_EQ(collect((*r)->NewRawRangeKeyIter(nullptr, {}, {}), &back), want_keys);
    EXPECT_EQ(back, want_keys);
    EXPECT_OK((*r)->Close());

    const std::string plain = Write(Options(f, false), Points(5, false));
    MemReadable pr(plain);
    auto p = Reader::Open(nullptr, &pr, {});
    ASSERT_OK(p);
    for (bool keys : {false, true}) {
      auto it = keys ? (*p)->NewRawRangeKeyIter(nullptr, {}, {})
                     : (*p)->NewRawRangeDelIter(nullptr, {}, {});
      ASSERT_OK(it);
      EXPECT_EQ(*it, nullptr);
    }
    EXPECT_OK((*p)->Close());
  }
}

// One entry of a stored row block: its key's kind byte and its value's prefix byte.
struct RowEntry {
  std::string user_key;
  uint8_t kind;
  // An empty stored value has no first byte and is recorded as 0.
  uint8_t prefix;
};

// The entries of the uncompressed row data blocks of a table, parsed from the stored bytes.
std::vector<RowEntry> RowEntries(const std::string& data) {
  std::vector<RowEntry> out;
  for (const TableLayout::DataBlock& d : LayoutOf(data).data) {
    EXPECT_EQ(data[d.handle.offset + d.handle.length], 0);  // stored uncompressed
    const char* p = data.data() + d.handle.offset;
    const char* end = p + d.handle.length;
    // A row block ends with its restart offsets, four bytes each, and then their count. With two
    // restarts the tail is 4 * (2 + 1) = 12 bytes, and the entries stop before it.
    const uint32_t restarts = base::LoadLE32(end - 4);
    end -= 4 * (restarts + 1);
    std::string key;
    while (p < end) {
      uint32_t shared = 0, unshared = 0, vlen = 0;
      p = base::GetUvarint32(p, end, &shared);
      p = base::GetUvarint32(p, end, &unshared);
      p = base::GetUvarint32(p, end, &vlen);
      // A key stores only what differs from the one before it. Cutting the previous key to the
      // shared length and adding the new bytes rebuilds it, so key has to carry over from entry to
      // entry.
      key.resize(shared);
      key.append(p, unshared);
      p += unshared;
      // The last eight bytes of an internal key are the little-endian trailer, with the kind in
      // its lowest byte. That byte therefore comes first, right after the user key.
      out.push_back({key.substr(0, key.size() - 8), static_cast<uint8_t>(key[key.size() - 8]),
                     vlen == 0 ? uint8_t{0} : static_cast<uint8_t>(*p)});
      p += vlen;
    }
  }
  return out;
}

// Which keys the row writer marks obsolete and which values it moves to value blocks.
TEST(RowWriter, ObsoleteBitsAndValuePrefixes) {
  struct Add {
    std::string key;
    base::SeqNum seq;
    InternalKeyKind kind;
    std::string value;
    // Passed to Add to mark the entry obsolete whatever its neighbours are. The (Varnel,v3) case
    // shows that it leaves no mark in formats below (Varnel,v4).
    bool force = false;
  };
  // The 0x20 bit appears in both prefixes expected for a SET that follows a SET of the same key,
  // whether its value stays in place or becomes a handle. kNone is no stored prefix: it tells the
  // check to skip the entry.
  constexpr uint8_t kInPlace = 0x00, kInPlaceSamePrefix = 0x20, kHandle = 0xa0, kNone = 0xff;
  const struct Case {
    std::string name;
    TableFormat format;
    bool lowest_level;
    std::vector<Add> adds;
    std::vector<bool> obsolete;
    std::vector<uint8_t> prefixes;  // kHandle: any short attribute; kNone: only SETs get one
  } cases[] = {
      {"older SET moves to a value block",
       TableFormat::kVarnelV3,
       false,
       {{"k", 7, InternalKeyKind::kSet, "new"}, {"k", 5, InternalKeyKind::kSet, "old"}},
       {false, false},
       {kInPlace, kHandle}},
      {"an empty older value stays in place",
       TableFormat::kVarnelV3,
       false,
       {{"k", 7, InternalKeyKind::kSet, "new"}, {"k", 5, InternalKeyKind::kSet, ""}},
       {false, false},
       {kInPlace, kInPlaceSamePrefix}},
      {"other prefixes stay in place",
       TableFormat::kVarnelV3,
       false,
       {{"a", 7, InternalKeyKind::kSet, "1"}, {"b", 5, InternalKeyKind::kSet, "2"}},
       {false, false},
       {kInPlace, kInPlace}},
      {"SET after SET is obsolete",
       TableFormat::kVarnelV4,
       false,
       {{"k", 9, InternalKeyKind::kSet, "a"}, {"k", 8, InternalKeyKind::kSet, "b"}},
       {false, true},
       {kInPlace, kHandle}},
      {"SET and MERGE after MERGE are not",
       TableFormat::kVarnelV4,
       false,
       {{"k", 9, InternalKeyKind::kMerge, "a"},
        {"k", 8, InternalKeyKind::kMerge, "b"},
        {"k", 7, InternalKeyKind::kSet, "c"},
        {"k", 6, InternalKeyKind::kSet, "d"}},
       {false, false, false, true},
       {kNone, kNone, kInPlace, kHandle}},
      {"lowest level: a DEL is obsolete unless it is the first key",
       TableFormat::kVarnelV4,
       true,
       {{"j", 4, InternalKeyKind::kDelete, ""},
        {"k", 4, InternalKeyKind::kDelete, ""},
        {"l", 4, InternalKeyKind::kSet, "v"}},
       {false, true, false},
       {kNone, kNone, kInPlace}},
      {"forced",
       TableFormat::kVarnelV4,
       false,
       {{"a", 4, InternalKeyKind::kSet, "v", true}, {"b", 4, InternalKeyKind::kMerge, "v", true}},
       {true, true},
       {kInPlace, kNone}},
      {"nothing is marked below (Varnel,v4)",
       TableFormat::kVarnelV3,
       true,
       {{"j", 4, InternalKeyKind::kDelete, ""},
        {"k", 4, InternalKeyKind::kDelete, "", true},
        {"l", 9, InternalKeyKind::kSet, "a"},
        {"l", 8, InternalKeyKind::kSet, "b"}},
       {false, false, false, false},
       {kNone, kNone, kInPlace, kHandle}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterOptions o = Options(c.format, false);
    o.compression = block::CompressionProfileByName("NoCompression");
    o.writing_to_lowest_level = c.lowest_level;
    WritableState st;
    {
      // The raw writer is used directly because the test has to choose each entry's sequence
      // number, kind and forced flag.
      RawRowWriter w(std::make_unique<MemWritable>(&st), o);
      for (const Add& a : c.adds) {
        ASSERT_OK(w.Add(base::MakeInternalKey(a.key, a.seq, a.kind), a.value, a.force));
      }
      ASSERT_OK(w.Close());
    }
    const std::vector<RowEntry> got = RowEntries(st.data);
    ASSERT_EQ(got.size(), c.adds.size());
    for (size_t i = 0; i < got.size(); i++) {
      // The obsolete mark is the 0x40 bit of the stored kind byte, kept beside the kind itself.
      EXPECT_EQ((got[i].kind & 0x40) != 0, c.obsolete[i]) << i;
      const uint8_t want = c.prefixes[i];
      const uint8_t p = got[i].prefix;
      if (want != kNone) {
        // The low three bits of a handle's prefix carry the short attribute, so they are masked
        // off: 0xa3 & 0xf8 gives 0xa0. In-place prefixes are compared whole.
        EXPECT_EQ(want == kHandle ? (p & 0xf8) : p, want) << i << " " << int{p};
      }
    }
  }
}

// A row table without keys: one empty data block, whose index entry comes from the successor of
// an absent key, and nothing to iterate.
// The value blocks' share of a disk-usage estimate comes from stored sizes and saturates.
TEST(Reader, DiskUsageShareOfValueBlocks) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // With 100 bytes of 400 and 200 bytes of value blocks the share is 100 * 200 / 400 = 50, giving
  // 150. A data size of 0 adds no share, which avoids dividing by zero. The last three cases
  // overflow: in 5000 * 2^63 the share itself is too large, and in the other two the share fits
  // but the sum does not.
  struct Case {
    uint64_t bytes, data_size, value_blocks_size, want;
  } cases[] = {
      {100, 0, 50, 100},
      {100, 400, 0, 100},
      {100, 400, 200, 150},
      {5000, 1, uint64_t{1} << 63, kMax},
      {kMax - 10, kMax, kMax, kMax},
      {1, 1, kMax, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithValueBlockShare(c.bytes, c.data_size, c.value_blocks_size), c.want)
        << c.bytes << " " << c.data_size << " " << c.value_blocks_size;
  }
}

TEST(RowWriter, EmptyTable) {
  for (TableFormat f : {TableFormat::kLevelDB, TableFormat::kVarnelV4}) {
    SCOPED_TRACE(String(f));
    WriterOptions o = Options(f, false);
    o.compression = block::CompressionProfileByName("NoCompression");
    WritableState st;
    RawRowWriter w(std::make_unique<MemWritable>(&st), o);
    ASSERT_OK(w.Close());
    auto md = w.Metadata();
    ASSERT_OK(md);
    EXPECT_FALSE((*md)->has_point_keys || (*md)->has_range_del_keys || (*md)->has_range_keys);
    // With no keys the range stays inverted, smallest at the maximum and largest at 0, so that any
    // first key would replace both.
    EXPECT_EQ((*md)->smallest_seq_num, ~base::SeqNum{0});
    EXPECT_EQ((*md)->largest_seq_num, 0u);
    EXPECT_EQ((*md)->properties.num_data_blocks, 1u);
    const TableLayout l = LayoutOf(st.data);
    ASSERT_EQ(l.data.size(), 1u);
    // The block has no entries: four bytes for a single restart offset of 0, then the restart
    // count of 1, both little-endian.
    EXPECT_EQ(st.data.substr(l.data[0].handle.offset, l.data[0].handle.length),
              std::string("\0\0\0\0\1\0\0\0", 8));
    EXPECT_EQ(l.range_del.length + l.range_key.length, 0u);
    MemReadable readable(st.data);
    auto r = Reader::Open(nullptr, &readable, {});
    ASSERT_OK(r);
    auto it = (*r)->NewIter({}, std::nullopt, std::nullopt);
    ASSERT_OK(it);
    EXPECT_EQ((*it)->First(), nullptr);
    EXPECT_EQ((*it)->Last(), nullptr);
    EXPECT_EQ((*it)->SeekGE("a", {}), nullptr);
    // An empty table ends every move at once, and that must count as the plain end, not as an
    // error.
    EXPECT_OK((*it)->Error());
    EXPECT_OK((*it)->Close());
    EXPECT_OK((*r)->ValidateBlockChecksums());
    EXPECT_OK((*r)->Close());
  }
}

}  // namespace
}  // namespace varnel::sstable
