// Row-format tables written by the row writer and read back through the reader and its point
// iterators, checked against a sorted model; open checks, damage and write failures.
#include "varnel/sstable/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "varnel/bloom/bloom.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"
#include "varnel/sstable/column_writer.h"
#include "varnel/sstable/footer.h"
#include "varnel/sstable/row_writer.h"
#include "varnel/sstable/rowblk/iter.h"
#include "varnel/sstable/testutil_test.h"
#include "varnel/sstable/value_constructor.h"

namespace varnel::sstable {
namespace {

using base::InternalKeyKind;
using testutil::MemReadable;
using testutil::MemWritable;
using testutil::WritableState;

// One written point: internal-key order is user key ascending, sequence number descending.
struct Point {
  std::string key;
  base::SeqNum seq;
  InternalKeyKind kind;
  std::string value;
};

std::vector<Point> RandomPoints(std::mt19937& rng, int n, TableFormat f) {
  std::vector<Point> out;
  base::SeqNum seq = 1000000;
  int k = 0;
  while (static_cast<int>(out.size()) < n) {
    k += 1 + static_cast<int>(rng() % 3);
    char key[32];
    snprintf(key, sizeof(key), "k%06d", k * 2);
    const int versions = 1 + static_cast<int>(rng() % 3);
    for (int v = 0; v < versions; v++) {
      InternalKeyKind kind = InternalKeyKind::kSet;
      std::string value(rng() % 60, static_cast<char>('a' + rng() % 26));
      switch (rng() % 8) {
        case 0:
          kind = InternalKeyKind::kDelete;
          value.clear();
          break;
        case 1:
          kind = InternalKeyKind::kMerge;
          break;
        case 2:
          kind = InternalKeyKind::kSingleDelete;
          value.clear();
          break;
        case 3:
          if (f >= TableFormat::kVarnelV4) {
            kind = InternalKeyKind::kDeleteSized;
            value.clear();
            base::AppendUvarint(&value, rng() % 1000);
          }
          break;
        default:
          break;
      }
      out.push_back({key, seq - v, kind, value});
    }
    seq -= 10;
  }
  return out;
}

struct Table {
  std::string data;
  WriterMetadata meta;
};

WriterOptions RowOptions(TableFormat f, bool bloom_filter) {
  static bloom::FilterPolicy bloom(10);
  WriterOptions o;
  o.table_format = f;
  o.block_size = 256;
  o.index_block_size = 128;
  o.block_restart_interval = 4;
  if (bloom_filter) o.filter_policy = &bloom;
  return o.EnsureDefaults();
}

Table Write(const WriterOptions& o, const std::vector<Point>& points) {
  WritableState st;
  std::unique_ptr<RawWriter> w;
  if (BlockColumnar(o.table_format)) {
    w = std::make_unique<RawColumnWriter>(std::make_unique<MemWritable>(&st), o, nullptr);
  } else {
    w = std::make_unique<RawRowWriter>(std::make_unique<MemWritable>(&st), o);
  }
  for (const Point& p : points) {
    EXPECT_FALSE(w->Add(base::MakeInternalKey(p.key, p.seq, p.kind), p.value, false));
  }
  EXPECT_FALSE(w->Close());
  EXPECT_TRUE(st.finished);
  Table t{std::move(st.data), {}};
  auto m = w->Metadata();
  EXPECT_TRUE(m.has_value());
  if (m) t.meta = **m;
  return t;
}

std::string Describe(const base::InternalKV* kv) {
  if (kv == nullptr) return "<none>";
  std::string buf;
  auto v = kv->Value(&buf);
  return std::string(kv->k.user_key) + "#" + std::to_string(kv->SeqNum()) + "," +
         base::KindString(kv->Kind()) + "=" + (v ? std::string(v->value) : "<err>");
}
std::string Describe(const Point& p) {
  return p.key + "#" + std::to_string(p.seq) + "," + base::KindString(p.kind) + "=" + p.value;
}

// The model's answers under bounds [lo, hi).
struct Model {
  std::vector<Point> pts;
  std::optional<std::string> lo, hi;
  bool In(const Point& p) const { return (!lo || p.key >= *lo) && (!hi || p.key < *hi); }
  std::string SeekGE(const std::string& k) const {
    for (const Point& p : pts) {
      if (p.key >= k && In(p)) return Describe(p);
      if (hi && p.key >= *hi) break;
    }
    return "<none>";
  }
  std::string SeekLT(const std::string& k) const {
    for (auto it = pts.rbegin(); it != pts.rend(); ++it) {
      if (it->key < k && In(*it)) return Describe(*it);
    }
    return "<none>";
  }
  std::vector<std::string> All() const {
    std::vector<std::string> v;
    for (const Point& p : pts) {
      if (In(p)) v.push_back(Describe(p));
    }
    return v;
  }
};

class RoundTrip : public testing::TestWithParam<std::tuple<TableFormat, bool>> {};

TEST_P(RoundTrip, IteratorsAgreeWithModel) {
  const auto [format, bloom_filter] = GetParam();
  std::mt19937 rng(static_cast<uint32_t>(format) * 31 + bloom_filter);
  const std::vector<Point> points = RandomPoints(rng, 600, format);
  Table t = Write(RowOptions(format, bloom_filter), points);
  EXPECT_EQ(t.meta.properties.num_entries, points.size());
  MemReadable readable(t.data);
  bloom::FilterPolicy bloom(10);
  ReaderOptions ro;
  ro.filters.emplace(bloom.Name(), &bloom);
  auto r = Reader::Open(nullptr, &readable, ro);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  Reader& reader = **r;
  EXPECT_EQ(*reader.GetTableFormat(), format);
  // LevelDB tables never get a partitioned index.
  EXPECT_EQ(reader.GetAttributes().Has(Attributes(Attributes::kTwoLevelIndex)),
            format != TableFormat::kLevelDB);
  EXPECT_EQ(reader.GetAttributes().Has(Attributes(Attributes::kValueBlocks)),
            format >= TableFormat::kVarnelV3);
  EXPECT_FALSE(reader.ValidateBlockChecksums());

  auto it = reader.NewIter({}, std::nullopt, std::nullopt);
  ASSERT_TRUE(it.has_value()) << it.error().Message();
  Iterator* iter = it->get();
  Model m{points, std::nullopt, std::nullopt};
  std::vector<std::string> fwd, bwd;
  for (auto* kv = iter->First(); kv; kv = iter->Next()) fwd.push_back(Describe(kv));
  for (auto* kv = iter->Last(); kv; kv = iter->Prev()) bwd.push_back(Describe(kv));
  EXPECT_EQ(fwd, m.All());
  std::reverse(bwd.begin(), bwd.end());
  EXPECT_EQ(bwd, m.All());

  auto rand_key = [&] {
    char key[32];
    snprintf(key, sizeof(key), "k%06d", static_cast<int>(rng() % (points.size() * 3)));
    return std::string(key);
  };
  for (int round = 0; round < 30; round++) {
    // Random bounds; an absent bound now and then.
    std::string a = rand_key(), b = rand_key();
    if (a > b) std::swap(a, b);
    m.lo = rng() % 4 ? std::optional<std::string>(a) : std::nullopt;
    m.hi = rng() % 4 ? std::optional<std::string>(b) : std::nullopt;
    iter->SetBounds(m.lo ? std::optional<std::string_view>(*m.lo) : std::nullopt,
                    m.hi ? std::optional<std::string_view>(*m.hi) : std::nullopt);
    std::vector<std::string> got;
    for (auto* kv = iter->First(); kv; kv = iter->Next()) got.push_back(Describe(kv));
    ASSERT_EQ(got, m.All()) << "round " << round;
    if (m.hi) {
      got.clear();
      for (auto* kv = iter->SeekLT(*m.hi, {}); kv; kv = iter->Prev()) got.push_back(Describe(kv));
      std::reverse(got.begin(), got.end());
      ASSERT_EQ(got, m.All()) << "round " << round;
    }
    for (int i = 0; i < 20; i++) {
      // Seek keys lie within the bounds, as the iterator's callers guarantee.
      std::string k = rand_key();
      if (m.lo && k < *m.lo) k = *m.lo;
      if (m.hi && k > *m.hi) k = *m.hi;
      base::InternalKV* kv = iter->SeekGE(k, {});
      ASSERT_EQ(Describe(kv), m.SeekGE(k)) << k;
      if (kv != nullptr) {
        // Stepping on from a seek crosses blocks and honours the bounds.
        const std::string cur = Describe(kv);
        std::vector<std::string> all = m.All();
        auto pos = std::find(all.begin(), all.end(), cur);
        ASSERT_NE(pos, all.end());
        ASSERT_EQ(Describe(iter->Next()), pos + 1 == all.end() ? "<none>" : *(pos + 1));
      }
      ASSERT_EQ(Describe(iter->SeekLT(k, {})), m.SeekLT(k)) << k;
      const std::string pk = k;
      base::InternalKV* pkv = iter->SeekPrefixGE(pk, pk, {});
      const std::string want = m.SeekGE(pk);
      if (pkv != nullptr) {
        ASSERT_EQ(Describe(pkv), want) << pk;
      } else if (bloom_filter) {
        ASSERT_FALSE(want.starts_with(pk + "#")) << "the filter ruled out a written key " << pk;
      } else {
        ASSERT_EQ(want, "<none>") << pk;
      }
    }
  }
  EXPECT_FALSE(iter->Error());
  EXPECT_FALSE(iter->Close());

  auto ed = reader.EstimateDiskUsage("", "\xff");
  ASSERT_TRUE(ed.has_value());
  EXPECT_GT(*ed, 0u);
  EXPECT_LE(*ed, t.data.size());
  auto none = reader.EstimateDiskUsage("z", "zz");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);

  EXPECT_FALSE(reader.Close());
  EXPECT_EQ(readable.Closed(), 1);
  platform::Error again = reader.Close();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "varnel/table: reader is closed");
  auto after = reader.NewIter({}, std::nullopt, std::nullopt);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "varnel/table: reader is closed");
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RoundTrip,
    testing::Combine(testing::Values(TableFormat::kLevelDB, TableFormat::kRocksDBv2,
                                     TableFormat::kVarnelV1, TableFormat::kVarnelV2,
                                     TableFormat::kVarnelV3, TableFormat::kVarnelV4,
                                     TableFormat::kVarnelV5, TableFormat::kVarnelV6,
                                     TableFormat::kVarnelV7),
                     testing::Bool()),
    [](const auto& info) {
      std::string n(sstable::String(std::get<0>(info.param)));
      n.erase(std::remove_if(n.begin(), n.end(), [](char c) { return !isalnum(c); }), n.end());
      return n + (std::get<1>(info.param) ? "_bloom" : "");
    });

// A virtual table's bounds clip every iteration; an inclusive upper bound takes all versions of
// its key, an exclusive sentinel none.
TEST(Reader, VirtualBoundsClipIteration) {
  for (TableFormat f : {TableFormat::kVarnelV4, TableFormat::kVarnelV7}) {
    std::mt19937 rng(9);
    const std::vector<Point> points = RandomPoints(rng, 500, f);
    Table t = Write(RowOptions(f, false), points);
    MemReadable readable(t.data);
    auto r = Reader::Open(nullptr, &readable, {});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const std::string lo = points[100].key, hi = points[300].key;
    for (bool exclusive : {false, true}) {
      virtual_::VirtualReaderParams v;
      v.lower = base::MakeInternalKey(lo, base::kSeqNumMax, InternalKeyKind::kSet);
      v.upper = exclusive ? base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, hi)
                          : base::MakeInternalKey(hi, 0, InternalKeyKind::kSet);
      IterOptions o;
      o.env.virtual_params = &v;
      o.reader_provider = (*r)->AsReaderProvider();
      auto it = (*r)->NewPointIter(nullptr, o);
      ASSERT_TRUE(it.has_value());
      std::vector<std::string> want, got, back;
      for (const Point& p : points) {
        if (p.key >= lo && (exclusive ? p.key < hi : p.key <= hi)) want.push_back(Describe(p));
      }
      for (auto* kv = (*it)->First(); kv; kv = (*it)->Next()) got.push_back(Describe(kv));
      EXPECT_EQ(got, want) << sstable::String(f) << exclusive;
      for (auto* kv = (*it)->Last(); kv; kv = (*it)->Prev()) back.push_back(Describe(kv));
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, want);
      EXPECT_EQ(Describe((*it)->SeekLT("zzz", {})), want.back());
      EXPECT_EQ(Describe((*it)->SeekGE("", {})), want.front());
      EXPECT_FALSE((*it)->Close());
      // The estimate of a range wider than the table is that of the virtual bounds.
      ReadEnv env;
      env.virtual_params = &v;
      auto wide = (*r)->EstimateDiskUsage("", "zzz", env);
      auto own = (*r)->EstimateDiskUsage(lo, hi);
      ASSERT_TRUE(wide.has_value() && own.has_value());
      EXPECT_EQ(*wide, *own);
    }
    EXPECT_FALSE((*r)->Close());
  }
}

std::vector<Point> FewPoints() {
  return {{"a", 5, InternalKeyKind::kSet, "1"},
          {"b", 4, InternalKeyKind::kSet, "2"},
          {"c", 3, InternalKeyKind::kDelete, ""}};
}

TEST(Reader, FailedChecksKeepTheFirstErrorAsCause) {
  base::Comparer other = *base::DefaultComparer();
  other.Name = "test.Other";
  WriterOptions o = RowOptions(TableFormat::kVarnelV2, false);
  o.comparer = &other;
  o.merger_name = "test.merger";
  Table t = Write(o.EnsureDefaults(), FewPoints());
  MemReadable readable(t.data);
  auto r = Reader::Open(nullptr, &readable, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "varnel/table: 0: unknown comparer test.Other");
  const std::vector<platform::Error> later = platform::errors::Secondaries(r.error());
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Message(), "varnel/table: 0: unknown merger test.merger");
  EXPECT_EQ(readable.Closed(), 0);  // the caller's to close

  ReaderOptions ro;
  ro.comparers.emplace(other.Name, &other);
  ro.mergers.push_back("test.merger");
  auto ok = Reader::Open(nullptr, &readable, ro);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_FALSE((*ok)->Close());
}

TEST(Reader, AttributesMismatchStaysTheCauseBeforeLaterChecks) {
  WriterOptions o = RowOptions(TableFormat::kVarnelV7, false);
  o.merger_name = "test.merger";
  Table t = Write(o.EnsureDefaults(), FewPoints());
  // Rewrite the footer with other attributes and a checksum that matches them.
  auto f = ParseFooter(t.data, 0, t.data.size());
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  f->attributes ^= Attributes::kRangeDels;
  char buf[120];
  const std::string_view enc = f->Encode(buf);
  t.data.replace(t.data.size() - enc.size(), enc.size(), enc);
  MemReadable readable(t.data);
  auto r = Reader::Open(nullptr, &readable, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::IsCorruptionError(r.error())) << r.error().Message();
  EXPECT_NE(r.error().Message().find("attributes mismatch"), std::string::npos);
  const std::vector<platform::Error> later = platform::errors::Secondaries(r.error());
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Message(), "varnel/table: 0: unknown merger test.merger");
}

TEST(Reader, UnknownKeySchemaNamesTheKnownOnesQuoted) {
  Table t = Write(RowOptions(TableFormat::kVarnelV5, false), FewPoints());
  colblk::KeySchema a = colblk::DefaultKeySchema(base::DefaultComparer(), 16);
  colblk::KeySchema b = a;
  a.name = "b\tx";
  b.name = "a\"q";
  const std::string written = colblk::DefaultKeySchema(base::DefaultComparer(), 16).name;
  ReaderOptions ro;
  ro.key_schemas.emplace(a.name, &a);
  ro.key_schemas.emplace(b.name, &b);
  MemReadable readable(t.data);
  auto r = Reader::Open(nullptr, &readable, ro);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "varnel/table: 0: unknown key schema \"" + written +
                                     "\"; known key schemas: [\"a\\\"q\" \"b\\tx\"]");
}

// Stored value handles the table cannot resolve are corruption when fetched, never a stop.
TEST(ValueConstructor, UnresolvableHandlesAreCorruption) {
  DefaultInternalValueConstructor vc;
  TableBlobContext none;
  vc.blob_context = &none;
  using namespace std::string_literals;
  // No handle at all, no handle either, a blob handle without references, a value-block handle
  // in a table without value blocks, a truncated blob handle.
  for (const std::string& v : {"\x01"
                               "abc"s,
                               "\xc5"
                               "abc"s,
                               "\x41\x00\x05"
                               "xy"s,
                               "\x81\x05\x00\x00"s, "\x40\xff"s}) {
    base::InternalValue iv = vc.GetInternalValueForPrefixAndValueHandle(v);
    std::string buf;
    auto got = iv.Value(&buf);
    ASSERT_FALSE(got.has_value()) << base::FormatBytes(v);
    EXPECT_TRUE(base::IsCorruptionError(got.error())) << got.error().Message();
  }
  base::InternalValue iv =
      vc.GetInternalValueForPrefixAndValueHandle(std::string_view("\x41\x00\x05"
                                                                  "xy",
                                                                  5));
  std::string buf;
  EXPECT_EQ(iv.Value(&buf).error().Message(), "blob references not configured");
}

TEST(Reader, DamageIsCorruptionAtTheLowestOffset) {
  std::mt19937 rng(3);
  Table t = Write(RowOptions(TableFormat::kVarnelV3, true),
                  RandomPoints(rng, 300, TableFormat::kVarnelV3));
  MemReadable clean(t.data);
  auto r = Reader::Open(nullptr, &clean, {});
  ASSERT_TRUE(r.has_value());
  auto layout = (*r)->Layout();
  ASSERT_TRUE(layout.has_value());
  ASSERT_GE(layout->data.size(), 3u);
  ASSERT_FALSE(layout->value_block.empty());
  EXPECT_FALSE((*r)->Close());

  // A flipped byte in the second data block, in a value block and in both.
  const uint64_t data1 = layout->data[1].handle.offset + 1;
  const uint64_t value0 = layout->value_block[0].offset + 1;
  for (auto [offsets, want] : std::vector<std::pair<std::vector<uint64_t>, uint64_t>>{
           {{data1}, layout->data[1].handle.offset},
           {{value0}, layout->value_block[0].offset},
           {{value0, data1},
            std::min(layout->data[1].handle.offset, layout->value_block[0].offset)}}) {
    MemReadable damaged(t.data);
    for (uint64_t off : offsets) damaged.Data()[off] ^= 0x10;
    auto dr = Reader::Open(nullptr, &damaged, {});
    ASSERT_TRUE(dr.has_value());
    platform::Error err = (*dr)->ValidateBlockChecksums();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::IsCorruptionError(err)) << err.ToString();
    EXPECT_NE(err.ToString().find(std::to_string(want) + "/"), std::string::npos) << err.ToString();
    // Iteration reports the damage instead of stopping or returning garbage.
    auto it = (*dr)->NewIter({}, std::nullopt, std::nullopt);
    ASSERT_TRUE(it.has_value());
    size_t n = 0;
    bool fetch_failed = false;
    for (auto* kv = (*it)->First(); kv; kv = (*it)->Next()) {
      std::string buf;
      if (!kv->Value(&buf)) fetch_failed = true;
      n++;
    }
    EXPECT_TRUE((*it)->Error() || fetch_failed);
    (void)(*it)->Close();
    EXPECT_FALSE((*dr)->Close());
  }
}

TEST(Reader, OpenRefusesBadTables) {
  Table t = Write(RowOptions(TableFormat::kVarnelV1, false), FewPoints());
  {
    auto r = Reader::Open(nullptr, nullptr, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "varnel/table: nil file");
  }
  // Every truncation and every single flipped byte: an error or a table that reads, never a
  // crash.
  for (size_t cut = 0; cut < t.data.size(); cut += 7) {
    MemReadable readable(t.data.substr(0, cut));
    auto r = Reader::Open(nullptr, &readable, {});
    EXPECT_FALSE(r.has_value()) << cut;
  }
  for (size_t i = 0; i < t.data.size(); i++) {
    std::string d = t.data;
    d[i] ^= 0x01;
    MemReadable readable(d);
    auto r = Reader::Open(nullptr, &readable, {});
    if (!r) continue;
    auto it = (*r)->NewIter({}, std::nullopt, std::nullopt);
    if (it) {
      for (auto* kv = (*it)->First(); kv; kv = (*it)->Next()) {
      }
      (void)(*it)->Close();
    }
    (void)(*r)->Close();
  }
}

TEST(RowWriter, FailedWriteLeavesNoFinishedFile) {
  std::mt19937 rng(5);
  const std::vector<Point> points = RandomPoints(rng, 200, TableFormat::kVarnelV3);
  for (int n = 1; n < 40; n++) {
    WritableState st;
    RawRowWriter w(std::make_unique<MemWritable>(&st, n), RowOptions(TableFormat::kVarnelV3, true));
    platform::Error err;
    for (const Point& p : points) {
      if ((err = w.Add(base::MakeInternalKey(p.key, p.seq, p.kind), p.value, false))) break;
    }
    platform::Error cerr = w.Close();
    ASSERT_TRUE(cerr) << n;
    EXPECT_FALSE(st.finished) << n;
    EXPECT_TRUE(st.aborted) << n;
  }
}

TEST(RowWriter, KeyOrderAndSecondClose) {
  WritableState st;
  RawRowWriter w(std::make_unique<MemWritable>(&st), RowOptions(TableFormat::kVarnelV4, false));
  ASSERT_FALSE(w.Add(base::MakeInternalKey("k", 7, InternalKeyKind::kSet), "v", false));
  ASSERT_FALSE(w.Add(base::MakeInternalKey("k", 5, InternalKeyKind::kSet), "v", false));
  platform::Error err = w.Add(base::MakeInternalKey("k", 5, InternalKeyKind::kSet), "v", false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("keys must be added in strictly increasing order"),
            std::string::npos);
  EXPECT_FALSE(w.Metadata().has_value());
  EXPECT_FALSE(w.Close());
  platform::Error again = w.Close();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "varnel: writer is closed");
}

// Every data block and index partition keeps its restart interval, not only the first: seeks
// within a block binary-search its restart points.
TEST(RowWriter, EveryBlockKeepsItsRestartInterval) {
  std::mt19937 rng(9);
  const std::vector<Point> points = RandomPoints(rng, 2000, TableFormat::kVarnelV4);
  WriterOptions o = RowOptions(TableFormat::kVarnelV4, false);
  o.compression = block::CompressionProfileByName("NoCompression");
  WritableState st;
  {
    RawRowWriter w(std::make_unique<MemWritable>(&st), o);
    for (const Point& p : points) {
      ASSERT_FALSE(w.Add(base::MakeInternalKey(p.key, p.seq, p.kind), p.value, false));
    }
    ASSERT_FALSE(w.Close());
  }
  MemReadable readable(st.data);
  auto r = Reader::Open(nullptr, &readable, ReaderOptions{});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto layout = (*r)->Layout();
  ASSERT_TRUE(layout.has_value()) << layout.error().Message();
  ASSERT_GT(layout->data.size(), 10u);
  ASSERT_GT(layout->index.size(), 2u);
  auto check = [&](block::Handle h, int interval) {
    const std::string_view b = std::string_view(st.data).substr(h.offset, h.length);
    rowblk::Iter it;
    ASSERT_FALSE(it.Init(base::DefaultComparer(), b, {}));
    int n = 0;
    for (base::InternalKV* kv = it.First(); kv != nullptr; kv = it.Next()) n++;
    const uint32_t restarts = base::LoadLE32(b.data() + b.size() - 4);
    EXPECT_EQ(restarts, static_cast<uint32_t>((n + interval - 1) / interval)) << h.offset;
  };
  for (const auto& d : layout->data) check(d.handle, 4);
  for (block::Handle h : layout->index) check(h, 1);
  EXPECT_FALSE((*r)->Close());
}

}  // namespace
}  // namespace varnel::sstable
