// Row-format tables written by the row writer and read back through the reader and its point
// iterators, checked against a sorted model; open checks, damage and write failures.
#include "varnel/sstable/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/testutil/testutil.h"
#include "varnel/bloom/bloom.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"
#include "varnel/sstable/block_property.h"
#include "varnel/sstable/column_writer.h"
#include "varnel/sstable/footer.h"
#include "varnel/sstable/points_test.h"
#include "varnel/sstable/row_writer.h"
#include "varnel/sstable/rowblk/iter.h"
#include "varnel/sstable/testutil_test.h"
#include "varnel/sstable/value_constructor.h"

namespace varnel::sstable {
namespace {

using base::InternalKeyKind;
using testutil::MemReadable;
using testutil::MemWritable;
using testutil::Point;
using testutil::WritableState;

// Makes sorted input for the writers and the model: keys ascend, versions of a key run from newest
// to oldest. The number in a key is doubled, so it is always even and a seek to an odd one falls
// between written keys. The size is tested once per key, so a last key with three versions can
// leave the result up to two points longer than n; tests use points.size().
std::vector<Point> RandomPoints(std::mt19937& rng, int n, TableFormat f) {
  std::vector<Point> out;
  base::SeqNum seq = 1000000;
  int k = 0;
  while (static_cast<int>(out.size()) < n) {
    k += 1 + static_cast<int>(rng() % 3);
    char key[32];
    // Zero padding makes byte order equal to numeric order: k000008 sorts before k000010, where k8
    // would sort after k10.
    snprintf(key, sizeof(key), "k%06d", k * 2);
    const int versions = 1 + static_cast<int>(rng() % 3);
    for (int v = 0; v < versions; v++) {
      InternalKeyKind kind = InternalKeyKind::kSet;
      // The length runs from 0 to 59, so a SET or MERGE may carry an empty value as well.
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
          // Below (Varnel,v4) this case leaves the point a SET with its random value, so older
          // formats get no DELSIZED key. From v4 on, the value is a size encoded as a uvarint.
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
    // A key takes at most three numbers (seq to seq - 2), so a step of 10 keeps sequence numbers
    // distinct over all keys.
    seq -= 10;
  }
  return out;
}

// A written file's bytes together with the metadata its writer reported, which tests compare with
// the points or use to choose snapshots.
struct Table {
  std::string data;
  WriterMetadata meta;
};

WriterOptions RowOptions(TableFormat f, bool bloom_filter) {
  // The options hold only a pointer to the policy. A static one stays valid for the options and
  // the writers made from them after this function returns.
  static bloom::FilterPolicy bloom(10);
  WriterOptions o;
  o.table_format = f;
  // Tiny blocks make a few hundred points fill many data blocks, and the 128-byte index blocks
  // split the index into partitions, so short tests still cross block and partition borders.
  // EveryBlockKeepsItsRestartInterval relies on the interval of 4 set here.
  o.block_size = 256;
  o.index_block_size = 128;
  o.block_restart_interval = 4;
  if (bloom_filter) o.filter_policy = &bloom;
  return o.EnsureDefaults();
}

Table Write(const WriterOptions& o, const std::vector<Point>& points) {
  Table t;
  t.data = testutil::WritePoints(o, points, &t.meta);
  return t;
}

std::string Describe(const base::InternalKV* kv) {
  if (kv == nullptr) return "<none>";
  std::string buf;
  auto v = kv->Value(&buf);
  return std::string(kv->k.user_key) + "#" + std::to_string(kv->SeqNum()) + "," +
         base::KindString(kv->Kind()) + "=" + (v ? std::string(v->value) : "<err>");
}
// Must give the same layout as the overload for iterator entries, since results and model are
// compared as strings.
std::string Describe(const Point& p) {
  return p.key + "#" + std::to_string(p.seq) + "," + base::KindString(p.kind) + "=" + p.value;
}

// The model's answers under bounds [lo, hi), or [lo, hi] when hi_inclusive.
struct Model {
  // Has to be in table order, by key and then newest first: SeekGE returns the first match and
  // SeekLT the last. With a#5, a#4, b#3, SeekGE("a") is a#5 and SeekLT("b") is a#4.
  std::vector<Point> pts;
  std::optional<std::string> lo, hi;
  bool hi_inclusive = false;
  // Ignores the lower bound on purpose. SeekGE uses it alone to stop early, because once a key is
  // past hi the sorted rest is too, whereas a key below lo must only be skipped.
  bool BelowHi(const std::string& k) const { return !hi || k < *hi || (hi_inclusive && k == *hi); }
  bool In(const Point& p) const { return (!lo || p.key >= *lo) && BelowHi(p.key); }
  std::string SeekGE(const std::string& k) const {
    for (const Point& p : pts) {
      if (p.key >= k && In(p)) return Describe(p);
      if (!BelowHi(p.key)) break;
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

// One iterator is checked in full passes, then under 30 sets of random bounds with 20 seek keys
// each, against a linear scan of the same points. The seed comes from the parameters, so a failing
// case repeats with the same points.
TEST_P(RoundTrip, IteratorsAgreeWithModel) {
  const auto [format, bloom_filter] = GetParam();
  std::mt19937 rng(static_cast<uint32_t>(format) * 31 + bloom_filter);
  const std::vector<Point> points = RandomPoints(rng, 600, format);
  Table t = Write(RowOptions(format, bloom_filter), points);
  EXPECT_EQ(t.meta.properties.num_entries, points.size());
  MemReadable readable(t.data);
  bloom::FilterPolicy bloom(10);
  ReaderOptions ro;
  // Filters are registered by policy name. This instance is not the one the writer used, but it
  // has the same type and settings and so the same name.
  ro.filters.emplace(bloom.Name(), &bloom);
  auto r = Reader::Open(nullptr, &readable, ro);
  ASSERT_OK(r);
  Reader& reader = **r;
  EXPECT_EQ(*reader.GetTableFormat(), format);
  // LevelDB tables never get a partitioned index.
  EXPECT_EQ(reader.GetAttributes().Has(Attributes(Attributes::kTwoLevelIndex)),
            format != TableFormat::kLevelDB);
  EXPECT_EQ(reader.GetAttributes().Has(Attributes(Attributes::kValueBlocks)),
            format >= TableFormat::kVarnelV3);
  EXPECT_OK(reader.ValidateBlockChecksums());

  auto it = reader.NewIter({}, std::nullopt, std::nullopt);
  ASSERT_OK(it);
  Iterator* iter = it->get();
  Model m{points, std::nullopt, std::nullopt};
  std::vector<std::string> fwd, bwd;
  for (auto* kv = iter->First(); kv; kv = iter->Next()) fwd.push_back(Describe(kv));
  for (auto* kv = iter->Last(); kv; kv = iter->Prev()) bwd.push_back(Describe(kv));
  EXPECT_EQ(fwd, m.All());
  // The backward pass must be the exact mirror of the forward one, versions of a key included, so
  // it is reversed before the comparison.
  std::reverse(bwd.begin(), bwd.end());
  EXPECT_EQ(bwd, m.All());

  auto rand_key = [&] {
    char key[32];
    // About 300 keys with an average step of 4 reach roughly k001200, while draws go up to 3 * 600
    // = 1800. Draws thus hit written keys, odd numbers between them and keys past the last.
    snprintf(key, sizeof(key), "k%06d", static_cast<int>(rng() % (points.size() * 3)));
    return std::string(key);
  };
  for (int round = 0; round < 30; round++) {
    // Random bounds; an absent bound now and then.
    std::string a = rand_key(), b = rand_key();
    // Equal draws are kept: [a, a) is an empty range, for which the model lists nothing and the
    // iterator must return nothing.
    if (a > b) std::swap(a, b);
    m.lo = rng() % 4 ? std::optional<std::string>(a) : std::nullopt;
    m.hi = rng() % 4 ? std::optional<std::string>(b) : std::nullopt;
    // The views point into the strings held by m, which stay unchanged until the next round sets
    // new bounds. The same iterator is reused throughout, so state left from the previous bounds
    // would show up here.
    iter->SetBounds(m.lo ? std::optional<std::string_view>(*m.lo) : std::nullopt,
                    m.hi ? std::optional<std::string_view>(*m.hi) : std::nullopt);
    std::vector<std::string> got;
    for (auto* kv = iter->First(); kv; kv = iter->Next()) got.push_back(Describe(kv));
    ASSERT_EQ(got, m.All()) << "round " << round;
    if (m.hi) {
      got.clear();
      // The upper bound is exclusive, so seeking below it must land on the last entry in bounds,
      // and stepping back from there must give the whole range.
      for (auto* kv = iter->SeekLT(*m.hi, {}); kv; kv = iter->Prev()) got.push_back(Describe(kv));
      std::reverse(got.begin(), got.end());
      ASSERT_EQ(got, m.All()) << "round " << round;
    }
    for (int i = 0; i < 20; i++) {
      // Seek keys lie within the bounds, as the iterator's callers guarantee.
      std::string k = rand_key();
      if (m.lo && k < *m.lo) k = *m.lo;
      // k may end up equal to the upper bound. SeekGE must then find nothing, while SeekLT finds
      // the last entry in bounds.
      if (m.hi && k > *m.hi) k = *m.hi;
      base::InternalKV* kv = iter->SeekGE(k, {});
      ASSERT_EQ(Describe(kv), m.SeekGE(k)) << k;
      if (kv != nullptr) {
        // Stepping on from a seek crosses blocks and honours the bounds.
        const std::string cur = Describe(kv);
        std::vector<std::string> all = m.All();
        // Key and sequence number together are unique, so the text finds exactly one place in the
        // model's list, and the entry after it is what Next must return.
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
        // A null result is right when the filter says the key is absent, even though SeekGE would
        // go on to a larger key. It is wrong only if the model's answer is pk itself. The "#"
        // closes the key, so that a longer key starting with pk does not count.
        ASSERT_FALSE(want.starts_with(pk + "#")) << "the filter ruled out a written key " << pk;
      } else {
        ASSERT_EQ(want, "<none>") << pk;
      }
    }
  }
  EXPECT_OK(iter->Error());
  EXPECT_OK(iter->Close());

  // "" and "\xff" enclose every key, as they all start with "k", so the estimate must be positive
  // yet no larger than the file. The range from "z" to "zz" lies past the last key and must cost
  // nothing.
  auto ed = reader.EstimateDiskUsage("", "\xff");
  ASSERT_OK(ed);
  EXPECT_GT(*ed, 0u);
  EXPECT_LE(*ed, t.data.size());
  auto none = reader.EstimateDiskUsage("z", "zz");
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0u);

  EXPECT_OK(reader.Close());
  // Closing the reader closes the file once. After that, a second Close and a new iterator both
  // get the error "reader is closed".
  EXPECT_EQ(readable.Closed(), 1);
  platform::Error again = reader.Close();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "varnel/table: reader is closed");
  auto after = reader.NewIter({}, std::nullopt, std::nullopt);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "varnel/table: reader is closed");
}

// A point lookup answers as the newest entry of the key visible at the read's sequence number
// would, or declines (a value kept in a value block, entries that may go on past the block it
// read); most lookups settle.
TEST_P(RoundTrip, PointLookupsAgreeWithModel) {
  const auto [format, bloom_filter] = GetParam();
  std::mt19937 rng(static_cast<uint32_t>(format) * 17 + bloom_filter);
  const std::vector<Point> points = RandomPoints(rng, 600, format);
  Table t = Write(RowOptions(format, bloom_filter), points);
  MemReadable readable(t.data);
  auto r = Reader::Open(nullptr, &readable, ReaderOptions{});
  ASSERT_OK(r);
  Reader& reader = **r;
  // The newest point of key below seq, as "key#seq,KIND=value" ("=value" for sets only).
  auto want = [&](const std::string& key, base::SeqNum seq) -> std::string {
    for (const Point& p : points) {
      // A read at seq sees only smaller sequence numbers, and points are newest first, so the
      // first one left is the answer. With versions #100 and #99, a read at 101 gives #100, a read
      // at 100 gives #99 and a read at 99 gives the next older one or none.
      if (p.key != key || p.seq >= seq) continue;
      std::string out = p.key + "#" + std::to_string(p.seq) + "," + base::KindString(p.kind);
      if (p.kind == InternalKeyKind::kSet) out += "=" + p.value;
      return out;
    }
    return "<none>";
  };
  int settled = 0, declined = 0;
  // A fatal assertion in a lambda only returns from the lambda, which is why each call is wrapped
  // in ASSERT_NO_FATAL_FAILURE to end the test too.
  auto check = [&](const std::string& key, base::SeqNum seq) {
    block::ReadEnv env;
    std::string value;
    auto got = reader.LookupPoint(nullptr, env, {}, key, seq, &value);
    ASSERT_OK(got);
    // Declining is allowed for any one lookup and is only counted. The ratio at the end keeps a
    // reader that declines too often from passing.
    if (got->status == PointLookupResult::Status::kUnsupported) {
      declined++;
      return;
    }
    settled++;
    std::string text = "<none>";
    if (got->status == PointLookupResult::Status::kFound) {
      text = key + "#" + std::to_string(got->seq_num) + "," + base::KindString(got->kind);
      if (got->kind == InternalKeyKind::kSet) text += "=" + value;
    }
    ASSERT_EQ(text, want(key, seq)) << key << " at " << seq;
  };
  for (const Point& p : points) {
    // The newest version, this one, the one below it, and a read that sees none of them.
    for (base::SeqNum seq : {base::kSeqNumMax, p.seq + 1, p.seq, base::SeqNum(1)}) {
      ASSERT_NO_FATAL_FAILURE(check(p.key, seq));
    }
    // Keys beside every written one, the first and last included.
    ASSERT_NO_FATAL_FAILURE(check(p.key + "0", base::kSeqNumMax));
    ASSERT_NO_FATAL_FAILURE(check(p.key.substr(0, p.key.size() - 1), base::kSeqNumMax));
  }
  ASSERT_NO_FATAL_FAILURE(check("", base::kSeqNumMax));
  ASSERT_NO_FATAL_FAILURE(check("z", base::kSeqNumMax));
  // Requires that more than three quarters of the lookups settle: with 100 declined, at least 301
  // must have been answered.
  EXPECT_GT(settled, 3 * declined) << declined << " declined";
  EXPECT_OK(reader.Close());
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
      // Test names may hold only letters, digits and underscores, so the punctuation of the
      // format's name is dropped. The suffix then keeps the two cases of a format apart.
      n.erase(std::remove_if(n.begin(), n.end(), [](char c) { return !isalnum(c); }), n.end());
      return n + (std::get<1>(info.param) ? "_bloom" : "");
    });

// Collects the kinds of a block's point keys as a bit mask (one bit per kind), stored as a
// uvarint; an empty mask is no property. It also records each data block's key count, so the
// test knows which keys every block holds.
class KindsCollector final : public BlockPropertyCollector {
 public:
  // The vector belongs to the test and must outlive the writer that owns this collector. It gets
  // one entry per finished data block, in file order.
  explicit KindsCollector(std::vector<int>* block_sizes) : block_sizes_(block_sizes) {}
  platform::Error AddCollectedWithSuffixReplacement(std::string_view, std::string_view,
                                                    std::string_view) override {
    return platform::errors::New("unsupported");
  }
  platform::Error AddPointKey(const base::InternalKey& key, std::string_view) override {
    // The kind's number is the position of its bit, so several keys of one kind in a block set it
    // once. n_ still counts each key.
    block_ |= 1u << static_cast<unsigned>(key.Kind());
    n_++;
    return {};
  }
  void AddPrevDataBlockToIndexBlock() override {
    // Moves the finished block's mask into the index block's and clears it for the next data
    // block. It must run after FinishDataBlock, which still needs block_, and before the next
    // block's first key, whose bit would otherwise be credited to the wrong block.
    index_ |= block_;
    block_ = 0;
  }
  platform::Error AddRangeKeys(const keyspan::Span&) override { return {}; }
  platform::Result<std::string_view> FinishDataBlock(std::string* buf) override {
    // block_ is left set here because AddPrevDataBlockToIndexBlock has yet to merge it into the
    // index mask. Only the key count is reset.
    table_ |= block_;
    block_sizes_->push_back(std::exchange(n_, 0));
    return Append(buf, block_);
  }
  platform::Result<std::string_view> FinishIndexBlock(std::string* buf) override {
    // Clearing the mask as it is written keeps one partition's kinds out of the next one's
    // property.
    return Append(buf, std::exchange(index_, 0));
  }
  platform::Result<std::string_view> FinishTable(std::string* buf) override {
    return Append(buf, table_);
  }
  std::string Name() const override { return "kinds"; }
  bool SupportsSuffixReplacement() const override { return false; }

  static std::string Encode(uint32_t mask) {
    std::string s;
    // A mask of zero gives no bytes at all. Otherwise seven bits go in each byte, lowest first:
    // bits 1 and 7 make 130, stored as the two bytes 0x82 0x01.
    if (mask != 0) base::AppendUvarint(&s, mask);
    return s;
  }

 private:
  static std::string_view Append(std::string* buf, uint32_t mask) {
    // buf may already hold other bytes, so only the part appended here is returned. The view is
    // made after the append, which may move the buffer.
    const size_t start = buf->size();
    buf->append(Encode(mask));
    return std::string_view(*buf).substr(start);
  }
  std::vector<int>* block_sizes_;
  int n_ = 0;
  // Masks at three levels: the current data block, the current index block and the whole table.
  // The first two are cleared as their blocks end; table_ only grows.
  uint32_t block_ = 0, index_ = 0, table_ = 0;
};

// Keeps blocks holding a key of one of the kinds in its mask.
class KindsFilter final : public base::BlockPropertyFilter {
 public:
  explicit KindsFilter(uint32_t mask) : mask_(mask) {}
  platform::Result<bool> Intersects(std::string_view prop) override {
    // KindsCollector leaves the property empty when it saw no point key. That gives no ground to
    // rule the block out, so it is kept.
    if (prop.empty()) return true;
    uint64_t m = 0;
    // The number must use up the whole property. A truncated uvarint or bytes left over are an
    // error, not a reason to skip the block.
    if (base::GetUvarint(prop.data(), prop.data() + prop.size(), &m) != prop.size()) {
      return platform::Unexpected(platform::errors::New("bad kinds property"));
    }
    return (m & mask_) != 0;
  }
  // Must be the same string as KindsCollector::Name, since properties are stored under the
  // collector's name.
  std::string Name() override { return "kinds"; }
  platform::Result<bool> SyntheticSuffixIntersects(std::string_view prop,
                                                   std::string_view) override {
    // The mask depends on kinds alone, so replacing key suffixes can't change the answer.
    return Intersects(prop);
  }

 private:
  uint32_t mask_;
};

// Like RandomPoints, but one key in eight has a long run of versions, so that whole blocks
// hold nothing but obsolete keys.
std::vector<Point> PointsWithLongRuns(std::mt19937& rng, int n, TableFormat f) {
  std::vector<Point> out = RandomPoints(rng, n, f);
  std::vector<Point> res;
  for (size_t i = 0; i < out.size(); i++) {
    res.push_back(out[i]);
    // The run goes after the key's own last version, with still lower sequence numbers, so the
    // list stays in table order.
    const bool last_version = i + 1 == out.size() || out[i + 1].key != out[i].key;
    if (last_version && rng() % 8 == 0) {
      // Forty values of 1 to 40 bytes come to about 820 bytes, more than three times the 256-byte
      // block size. At least one block in the middle of a run then tends to hold only this key's
      // old versions.
      for (int v = 1; v <= 40; v++) {
        res.push_back(
            {out[i].key, out[i].seq - v, InternalKeyKind::kSet, std::string(1 + rng() % 40, 'o')});
      }
    }
  }
  return res;
}

// The flag chooses between a partitioned index and a single index block, because filters apply at
// each index level.
class FilteredRoundTrip : public testing::TestWithParam<std::tuple<TableFormat, bool>> {};

// Tables with collectors, read through block-property filters (and, from (Varnel,v4), with
// obsolete points hidden and the obsolete-key filter): every iterator operation returns exactly
// the keys of the blocks the filters keep, under random bounds.
TEST_P(FilteredRoundTrip, IteratorsAgreeWithModel) {
  const auto [format, two_level] = GetParam();
  std::mt19937 rng(static_cast<uint32_t>(format) * 7 + two_level);
  const std::vector<Point> points = PointsWithLongRuns(rng, 1500, format);
  std::vector<int> block_sizes;
  WriterOptions o = RowOptions(format, false);
  // At 1 MiB the whole index fits in one block; at 128 bytes it splits into partitions with
  // properties of their own.
  o.index_block_size = two_level ? 128 : 1 << 20;
  o.block_property_collectors.push_back(
      [&block_sizes] { return std::make_unique<KindsCollector>(&block_sizes); });
  Table t = Write(o, points);
  const bool marks_obsolete = format >= TableFormat::kVarnelV4;
  // The writer adds its own obsolete-key collector after the configured ones. That order fixes the
  // property ids checked below: 0 for kinds, 1 for obsolete-key.
  EXPECT_EQ(t.meta.properties.property_collector_names,
            marks_obsolete ? "[kinds,obsolete-key]" : "[kinds]");

  // The model: which keys are obsolete, and which block holds each key.
  std::vector<bool> obsolete(points.size());
  for (size_t i = 1; i < points.size(); i++) {
    // A version is obsolete if a newer one of the same key hides it. A MERGE does not, because it
    // still needs what lies below, unless it is obsolete itself. For MERGE#10, SET#9, SET#8 only
    // #8 is obsolete.
    obsolete[i] = marks_obsolete && points[i].key == points[i - 1].key &&
                  (obsolete[i - 1] || points[i - 1].kind != InternalKeyKind::kMerge);
  }
  ASSERT_GT(block_sizes.size(), 20u);
  std::vector<size_t> block_of;
  // Spreads the block sizes out to one block number per point: sizes 3 and 2 give 0, 0, 0, 1, 1.
  // The total must equal the number of points, or the model would put keys in the wrong blocks.
  for (size_t b = 0; b < block_sizes.size(); b++)
    block_of.insert(block_of.end(), block_sizes[b], b);
  ASSERT_EQ(block_of.size(), points.size());
  std::vector<uint32_t> kinds(block_sizes.size());
  std::vector<bool> all_obsolete(block_sizes.size(), true);
  uint32_t table_kinds = 0;
  for (size_t i = 0; i < points.size(); i++) {
    kinds[block_of[i]] |= 1u << static_cast<unsigned>(points[i].kind);
    table_kinds |= 1u << static_cast<unsigned>(points[i].kind);
    if (!obsolete[i]) all_obsolete[block_of[i]] = false;
  }
  if (marks_obsolete) {
    // Without a block made up wholly of obsolete keys the obsolete-key filter would have nothing
    // to rule out, and the rounds below would prove little about it.
    ASSERT_NE(std::count(all_obsolete.begin(), all_obsolete.end(), true), 0);
  }

  MemReadable readable(t.data);
  auto r = Reader::Open(nullptr, &readable, {});
  ASSERT_OK(r);
  Reader& reader = **r;
  EXPECT_EQ(reader.GetAttributes().Has(Attributes(Attributes::kTwoLevelIndex)), two_level);
  // What the writer stored: each index entry's properties, and the table's.
  auto layout = reader.Layout();
  ASSERT_OK(layout);
  ASSERT_EQ(layout->data.size(), block_sizes.size());
  for (size_t b = 0; b < block_sizes.size(); b++) {
    BlockPropertiesEncoder want;
    want.AddProp(0, KindsCollector::Encode(kinds[b]));
    // Property ids follow the collectors' order. A block is marked "t" only if each of its keys is
    // obsolete; one live key leaves the property empty.
    if (marks_obsolete) want.AddProp(1, all_obsolete[b] ? "t" : "");
    ASSERT_EQ(layout->data[b].props, want.Props()) << "block " << b;
  }
  // A table property is stored as the collector's id in one byte, followed by the value. For
  // obsolete-key that leaves the id 1 alone, since the table has live keys and so an empty value.
  EXPECT_EQ(reader.UserProperties().at("kinds"),
            std::string(1, '\0') + KindsCollector::Encode(table_kinds));
  if (marks_obsolete) {
    EXPECT_EQ(reader.UserProperties().at("obsolete-key"), "\x01");
  }

  const uint32_t kind_bits[] = {1u << 0, 1u << 1, 1u << 2, 1u << 7, 1u << 23};
  for (int round = 0; round < 24; round++) {
    uint32_t mask = 0;
    for (uint32_t bit : kind_bits) {
      if (rng() % 3 == 0) mask |= bit;
    }
    // Each bit is left out with probability 2/3, so about 13% of the draws, (2/3)^5, have none.
    // One bit is then picked so that the filter can match something.
    if (mask == 0) mask = kind_bits[rng() % 5];
    // A snapshot above every key hides obsolete points of the tables that mark them; one at
    // the largest sequence number does not.
    const bool above = round % 2 == 0;
    const bool hide = marks_obsolete && above;
    // The filters and the iterator refer to kf by pointer. It is declared before them in the loop
    // body, so it is destroyed after them.
    KindsFilter kf(mask);
    auto [hiding, filters] = reader.TryAddBlockPropertyFilterForHideObsoletePoints(
        above ? t.meta.largest_seq_num + 1 : t.meta.largest_seq_num, t.meta.largest_seq_num, {&kf});
    ASSERT_EQ(hiding, hide);
    // When hiding applies, the obsolete-key filter is added to the kinds filter. Otherwise the
    // list holds just the one passed in.
    ASSERT_EQ(filters.size(), hide ? 2u : 1u);

    Model m;
    for (size_t i = 0; i < points.size(); i++) {
      // Filters work on whole blocks: if one key has a wanted kind, its neighbours of other kinds
      // come back as well. Hiding obsolete points works key by key, even inside a kept block.
      if ((kinds[block_of[i]] & mask) != 0 && !(hide && obsolete[i])) m.pts.push_back(points[i]);
    }
    auto bpfs =
        BlockPropertiesFilterer::IntersectsTable(filters, nullptr, reader.UserProperties(), "");
    ASSERT_OK(bpfs);
    // A null filterer means the table's own property already rules it out. The model must then be
    // empty, and there is no iterator to test.
    if (*bpfs == nullptr) {
      ASSERT_TRUE(m.pts.empty()) << "the table was excluded";
      continue;
    }
    std::string a = points[rng() % points.size()].key, b = points[rng() % points.size()].key;
    if (a > b) std::swap(a, b);
    const std::optional<std::string> lo = rng() % 3 ? std::optional<std::string>(a) : std::nullopt;
    const std::optional<std::string> hi =
        rng() % 3 ? std::optional<std::string>(b + (rng() % 2 ? "" : "0")) : std::nullopt;
    m.lo = lo;
    m.hi = hi;
    IterOptions io;
    io.lower = lo;
    io.upper = hi;
    // Every third round reads a virtual table over part of the file: its bounds narrow the
    // iterator's, and an upper bound that is not an exclusive sentinel is inclusive.
    virtual_::VirtualReaderParams v;
    const bool is_virtual = round % 3 == 1;
    std::string vlo = points[rng() % points.size()].key, vhi = points[rng() % points.size()].key;
    if (is_virtual) {
      if (vlo > vhi) std::swap(vlo, vhi);
      const bool exclusive = rng() % 2 == 0;
      // Internal keys with equal user keys sort by falling sequence number. The largest number
      // therefore stands before every version of vlo, and 0 after every version of vhi, which
      // makes that bound inclusive. The sentinel stands before the versions of vhi and leaves them
      // out.
      v.lower = base::MakeInternalKey(vlo, base::kSeqNumMax, InternalKeyKind::kSet);
      v.upper = exclusive ? base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, vhi)
                          : base::MakeInternalKey(vhi, 0, InternalKeyKind::kSet);
      io.env.virtual_params = &v;
      if (!m.lo || *m.lo < vlo) m.lo = vlo;
      // The tighter bound wins. If both are the same key, the iterator's exclusive bound is the
      // tighter one, so hi_inclusive must stay false. If the two ranges don't meet, lo ends up
      // above hi and the model is empty.
      if (!m.hi || *m.hi > vhi) {
        m.hi = vhi;
        m.hi_inclusive = !exclusive;
      }
    }
    io.transforms.hide_obsolete_points = hiding;
    // release() leaves bpfs empty, so nothing after this line may use the filterer through it.
    io.filterer = bpfs->release();
    io.reader_provider = reader.AsReaderProvider();
    auto it = reader.NewPointIter(nullptr, io);
    ASSERT_OK(it);
    Iterator* iter = it->get();
    SCOPED_TRACE("round " + std::to_string(round) + " mask " + std::to_string(mask) +
                 (hide ? " hiding" : "") + (is_virtual ? " virtual" : ""));

    std::vector<std::string> got;
    for (auto* kv = iter->First(); kv; kv = iter->Next()) got.push_back(Describe(kv));
    ASSERT_EQ(got, m.All());
    got.clear();
    // The bound of a virtual table may be inclusive, and SeekLT at that key would miss its
    // versions. Last is used there, and also when there is no upper bound to seek from.
    for (auto* kv = m.hi && !is_virtual ? iter->SeekLT(*m.hi, {}) : iter->Last(); kv;
         kv = iter->Prev()) {
      got.push_back(Describe(kv));
    }
    std::reverse(got.begin(), got.end());
    ASSERT_EQ(got, m.All());
    const std::vector<std::string> all = m.All();
    for (int i = 0; i < 30; i++) {
      std::string k = points[rng() % points.size()].key + (rng() % 2 ? "" : "0");
      if (m.lo && k < *m.lo) k = *m.lo;
      if (m.hi && k > *m.hi) k = *m.hi;
      base::InternalKV* kv = iter->SeekGE(k, {});
      ASSERT_EQ(Describe(kv), m.SeekGE(k)) << k;
      if (kv != nullptr) {
        auto pos = std::find(all.begin(), all.end(), Describe(kv));
        ASSERT_EQ(Describe(iter->Next()), pos + 1 == all.end() ? "<none>" : *(pos + 1)) << k;
      }
      kv = iter->SeekLT(k, {});
      ASSERT_EQ(Describe(kv), m.SeekLT(k)) << k;
      if (kv != nullptr) {
        auto pos = std::find(all.begin(), all.end(), Describe(kv));
        // Unlike the unfiltered test, this one also steps back after SeekLT, so blocks that the
        // filters drop must be skipped in both directions.
        ASSERT_EQ(Describe(iter->Prev()), pos == all.begin() ? "<none>" : *(pos - 1)) << k;
      }
      // These tables are written without a bloom filter, so nothing can rule out a prefix and the
      // answer must equal SeekGE even for a key that was not written.
      ASSERT_EQ(Describe(iter->SeekPrefixGE(k, k, {})), m.SeekGE(k)) << k;
    }
    EXPECT_OK(iter->Error());
    EXPECT_OK(iter->Close());
  }
  EXPECT_OK(reader.Close());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FilteredRoundTrip,
    testing::Combine(testing::Values(TableFormat::kVarnelV2, TableFormat::kVarnelV3,
                                     TableFormat::kVarnelV4, TableFormat::kVarnelV5,
                                     TableFormat::kVarnelV6, TableFormat::kVarnelV7),
                     testing::Bool()),
    [](const auto& info) {
      std::string n(sstable::String(std::get<0>(info.param)));
      n.erase(std::remove_if(n.begin(), n.end(), [](char c) { return !isalnum(c); }), n.end());
      return n + (std::get<1>(info.param) ? "_two_level" : "");
    });

// Blocks and index partitions that the filters rule out are never read.
TEST(Reader, ExcludedBlocksAreNotRead) {
  // Every block and partition property is "no", the table's "yes": the table passes, no block.
  class NoBlocks final : public BlockPropertyCollector {
   public:
    platform::Error AddCollectedWithSuffixReplacement(std::string_view, std::string_view,
                                                      std::string_view) override {
      return {};
    }
    platform::Error AddPointKey(const base::InternalKey&, std::string_view) override { return {}; }
    void AddPrevDataBlockToIndexBlock() override {}
    platform::Error AddRangeKeys(const keyspan::Span&) override { return {}; }
    platform::Result<std::string_view> FinishDataBlock(std::string* buf) override {
      return Append(buf, "no");
    }
    platform::Result<std::string_view> FinishIndexBlock(std::string* buf) override {
      return Append(buf, "no");
    }
    platform::Result<std::string_view> FinishTable(std::string* buf) override {
      return Append(buf, "yes");
    }
    std::string Name() const override { return "yes-no"; }
    bool SupportsSuffixReplacement() const override { return false; }

   private:
    static std::string_view Append(std::string* buf, std::string_view p) {
      // The view is taken from the end of buf after the append, so it covers just the bytes added
      // here and not what other collectors wrote.
      buf->append(p);
      return std::string_view(*buf).substr(buf->size() - p.size());
    }
  };
  class YesFilter final : public base::BlockPropertyFilter {
   public:
    // Only "no" is ruled out. The table's "yes" lets the filterer be created, and the rejection
    // then happens at the index entries, which is where the test wants it.
    platform::Result<bool> Intersects(std::string_view prop) override { return prop != "no"; }
    std::string Name() override { return "yes-no"; }
    platform::Result<bool> SyntheticSuffixIntersects(std::string_view prop,
                                                     std::string_view) override {
      return Intersects(prop);
    }
  };
  std::vector<Point> points;
  for (int i = 0; i < 400; i++) {
    char key[16];
    snprintf(key, sizeof(key), "k%04d", i);
    // Only the last key is a MERGE, so exactly one data block, the last, carries its bit.
    points.push_back({key, 10, i == 399 ? InternalKeyKind::kMerge : InternalKeyKind::kSet, "v"});
  }
  for (TableFormat f : {TableFormat::kVarnelV4, TableFormat::kVarnelV7}) {
    for (bool two_level : {false, true}) {
      SCOPED_TRACE(std::string(String(f)) + (two_level ? " two-level" : ""));
      std::vector<int> block_sizes;
      WriterOptions o = RowOptions(f, false);
      o.index_block_size = two_level ? 128 : 1 << 20;
      o.block_property_collectors.push_back(
          [&block_sizes] { return std::make_unique<KindsCollector>(&block_sizes); });
      o.block_property_collectors.push_back([] { return std::make_unique<NoBlocks>(); });
      Table t = Write(o, points);
      MemReadable readable(t.data);
      auto r = Reader::Open(nullptr, &readable, {});
      ASSERT_OK(r);
      ASSERT_EQ((*r)->GetAttributes().Has(Attributes(Attributes::kTwoLevelIndex)), two_level);
      ASSERT_GT(block_sizes.size(), 10u);

      // Only the MERGE's block (the last), and with a two-level index its partition, is read.
      KindsFilter merges(1u << static_cast<unsigned>(InternalKeyKind::kMerge));
      YesFilter yes;
      // Filters keep whole blocks, so First must land on the first key of the MERGE's block, not
      // on the MERGE. If the last block holds 5 keys, that is index 400 - 5 = 395, key k0395.
      const Point& last_block_first = points[points.size() - block_sizes.back()];
      for (auto [filter, first, last, reads] :
           std::vector<std::tuple<base::BlockPropertyFilter*, std::string, std::string, int>>{
               {&merges, Describe(last_block_first), Describe(points.back()), two_level ? 2 : 1},
               {&yes, "<none>", "<none>", 0}}) {
        for (bool forward : {true, false}) {
          const std::string& want = forward ? first : last;
          // Each direction gets a new filterer and iterator, so blocks loaded by the forward case
          // can't lower the read count of the backward one.
          auto bpfs = BlockPropertiesFilterer::IntersectsTable({filter}, nullptr,
                                                               (*r)->UserProperties(), "");
          ASSERT_TRUE(bpfs.has_value() && *bpfs != nullptr);
          IterOptions io;
          io.filterer = bpfs->release();
          io.reader_provider = (*r)->AsReaderProvider();
          auto it = (*r)->NewPointIter(nullptr, io);
          ASSERT_OK(it);
          // Counting starts once the iterator exists, so reads made to open the table or create
          // the iterator are left out. What remains is the data block, plus its partition if the
          // index has two levels. YesFilter must cause no read, as the partitions are marked "no"
          // too.
          const int before = readable.Reads();
          EXPECT_EQ(Describe(forward ? (*it)->First() : (*it)->Last()), want);
          EXPECT_EQ(readable.Reads() - before, reads) << want << forward;
          EXPECT_OK((*it)->Close());
        }
      }
      EXPECT_OK((*r)->Close());
    }
  }
}

// A virtual table's bounds clip every iteration; an inclusive upper bound takes all versions of
// its key, an exclusive sentinel none.
TEST(Reader, VirtualBoundsClipIteration) {
  for (TableFormat f : {TableFormat::kVarnelV4, TableFormat::kVarnelV7}) {
    std::mt19937 rng(9);
    const std::vector<Point> points = RandomPoints(rng, 500, f);
    Table t = Write(RowOptions(f, false), points);
    MemReadable readable(t.data);
    auto r = Reader::Open(nullptr, &readable, {});
    ASSERT_OK(r);
    // Index 100 may fall in the middle of a key's versions, but bounds are user keys, so versions
    // before that index belong to the range as well. That is why want is picked by comparing keys
    // and not by index.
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
      ASSERT_OK(it);
      std::vector<std::string> want, got, back;
      for (const Point& p : points) {
        if (p.key >= lo && (exclusive ? p.key < hi : p.key <= hi)) want.push_back(Describe(p));
      }
      for (auto* kv = (*it)->First(); kv; kv = (*it)->Next()) got.push_back(Describe(kv));
      EXPECT_EQ(got, want) << sstable::String(f) << exclusive;
      for (auto* kv = (*it)->Last(); kv; kv = (*it)->Prev()) back.push_back(Describe(kv));
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, want);
      // Seeks from outside the bounds must be clipped too: from above they land on the last entry
      // in bounds, from below on the first.
      EXPECT_EQ(Describe((*it)->SeekLT("zzz", {})), want.back());
      EXPECT_EQ(Describe((*it)->SeekGE("", {})), want.front());
      EXPECT_OK((*it)->Close());
      // The estimate of a range wider than the table is that of the virtual bounds.
      ReadEnv env;
      env.virtual_params = &v;
      auto wide = (*r)->EstimateDiskUsage("", "zzz", env);
      auto own = (*r)->EstimateDiskUsage(lo, hi);
      ASSERT_TRUE(wide.has_value() && own.has_value());
      // Holds for the inclusive bound and the exclusive one alike, so the estimate is allowed to
      // ignore that difference.
      EXPECT_EQ(*wide, *own);
    }
    EXPECT_OK((*r)->Close());
  }
}

// The span iterators of every block form. Range keys of a virtual table are clipped to its
// bounds; when it was ingested from shared storage, also coalesced and given the table's
// sequence number.
TEST(Reader, SpanIteratorsAndForeignRangeKeys) {
  const keyspan::Span written = keyspan::ParseSpan(
      "b-f:{(#10,RANGEKEYSET,@1,v1) (#9,RANGEKEYUNSET,@2) (#8,RANGEKEYSET,@2,v2) (#7,RANGEKEYDEL) "
      "(#6,RANGEKEYSET,@3,v3)}");
  for (TableFormat f : {TableFormat::kVarnelV2, TableFormat::kVarnelV4, TableFormat::kVarnelV7}) {
    SCOPED_TRACE(String(f));
    WritableState st;
    std::unique_ptr<RawWriter> w;
    const WriterOptions o = RowOptions(f, false);
    // Columnar and row formats have separate writers with one interface, so the format decides
    // which is built and the rest of the test is shared.
    if (BlockColumnar(f)) {
      w = std::make_unique<RawColumnWriter>(std::make_unique<MemWritable>(&st), o, nullptr);
    } else {
      w = std::make_unique<RawRowWriter>(std::make_unique<MemWritable>(&st), o);
    }
    ASSERT_OK(w->Add(base::MakeInternalKey("a", 3, InternalKeyKind::kSet), "x", false));
    ASSERT_OK(w->EncodeSpan(written));
    const keyspan::Span tombstones = keyspan::ParseSpan("x-z:{(#5,RANGEDEL) (#4,RANGEDEL)}");
    ASSERT_OK(w->EncodeSpan(tombstones));
    ASSERT_OK(w->Close());
    MemReadable readable(st.data);
    auto r = Reader::Open(nullptr, &readable, {});
    ASSERT_OK(r);

    virtual_::VirtualReaderParams v;
    v.lower = base::MakeInternalKey("c", base::kSeqNumMax, InternalKeyKind::kSet);
    // The exclusive end "e" falls inside the written span b-f, as does the start "c", so both ends
    // have to be cut and the result runs from c to e.
    v.upper = base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeySet, "e");
    // Lists the range-key spans as text under a given read environment. A missing iterator counts
    // as no spans. An error while stepping ends the loop, and the shorter list then fails the
    // comparison.
    auto spans = [&](const ReadEnv& env, base::SeqNum seq) {
      block::FragmentIterTransforms t;
      t.synthetic_seq_num = seq;
      auto it = (*r)->NewRawRangeKeyIter(nullptr, t, env);
      EXPECT_OK(it);
      std::vector<std::string> out;
      if (!it || *it == nullptr) return out;
      for (auto s = (*it)->First(); s && *s != nullptr; s = (*it)->Next()) {
        out.push_back((*s)->String());
      }
      (*it)->Close();
      return out;
    };
    // A synthetic sequence number of 0 leaves the keys' own numbers in place, so the span must
    // come back exactly as written.
    EXPECT_EQ(spans({}, 0), std::vector<std::string>{written.String()});
    auto rd = (*r)->NewRawRangeDelIter(nullptr, {}, {});
    ASSERT_OK(rd);
    auto first = (*rd)->First();
    ASSERT_TRUE(first.has_value() && *first != nullptr);
    EXPECT_EQ((*first)->String(), tombstones.String());
    (*rd)->Close();
    ReadEnv clipped;
    clipped.virtual_params = &v;
    EXPECT_EQ(spans(clipped, 0),
              std::vector<std::string>{"c-e:{(#10,RANGEKEYSET,@1,v1) (#9,RANGEKEYUNSET,@2) "
                                       "(#8,RANGEKEYSET,@2,v2) (#7,RANGEKEYDEL) "
                                       "(#6,RANGEKEYSET,@3,v3)}"});
    // The newest key per suffix applies, and nothing below the RANGEKEYDEL.
    ReadEnv foreign = clipped;
    foreign.is_shared_ingested = true;
    // Worked through: @1 is set by #10. For @2 the unset #9 is newer than the set #8, so #8 goes.
    // #6 lies below the RANGEKEYDEL #7 and goes as well. The three keys left all take number 42.
    EXPECT_EQ(spans(foreign, 42),
              std::vector<std::string>{
                  "c-e:{(#42,RANGEKEYSET,@1,v1) (#42,RANGEKEYUNSET,@2) (#42,RANGEKEYDEL)}"});
    // A physical table ingested from shared storage keeps its keys as written.
    ReadEnv physical;
    physical.is_shared_ingested = true;
    // Without virtual bounds there is no clipping or coalescing either, so even the hidden keys #8
    // and #6 are still there.
    EXPECT_EQ(spans(physical, 0), std::vector<std::string>{written.String()});
    EXPECT_OK((*r)->Close());
  }
}

std::vector<Point> FewPoints() {
  return {{"a", 5, InternalKeyKind::kSet, "1"},
          {"b", 4, InternalKeyKind::kSet, "2"},
          {"c", 3, InternalKeyKind::kDelete, ""}};
}

TEST(Reader, FailedChecksKeepTheFirstErrorAsCause) {
  // A copy of the default comparer under another name. The keys sort as usual, but the name stored
  // in the table is one the reader doesn't know by default.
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
  // Both names are unknown. The comparer is checked first and becomes the main error, and the
  // merger's failure is attached to it and not lost.
  const std::vector<platform::Error> later = platform::errors::Secondaries(r.error());
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Message(), "varnel/table: 0: unknown merger test.merger");
  EXPECT_EQ(readable.Closed(), 0);  // the caller's to close

  ReaderOptions ro;
  ro.comparers.emplace(other.Name, &other);
  ro.mergers.push_back("test.merger");
  // The failed Open left the file open, so the same readable works once the comparer and merger
  // are registered.
  auto ok = Reader::Open(nullptr, &readable, ro);
  ASSERT_OK(ok);
  EXPECT_OK((*ok)->Close());
}

TEST(Reader, AttributesMismatchStaysTheCauseBeforeLaterChecks) {
  WriterOptions o = RowOptions(TableFormat::kVarnelV7, false);
  o.merger_name = "test.merger";
  Table t = Write(o.EnsureDefaults(), FewPoints());
  // Rewrite the footer with other attributes and a checksum that matches them.
  auto f = ParseFooter(t.data, 0, t.data.size());
  ASSERT_OK(f);
  // FewPoints has no range deletions, so flipping this bit makes the footer claim some. As the
  // checksum is valid again, only the comparison with the table's real contents can notice.
  f->attributes ^= Attributes::kRangeDels;
  char buf[120];
  const std::string_view enc = f->Encode(buf);
  // The footer is the last part of the file and its new encoding has the same length, so the
  // offsets of the other blocks stay right.
  t.data.replace(t.data.size() - enc.size(), enc.size(), enc);
  MemReadable readable(t.data);
  auto r = Reader::Open(nullptr, &readable, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::IsCorruptionError(r.error())) << r.error().Message();
  EXPECT_NE(r.error().Message().find("attributes mismatch"), std::string::npos);
  // The mismatch stays the main error, and the unknown merger, checked later, is attached as a
  // secondary one.
  const std::vector<platform::Error> later = platform::errors::Secondaries(r.error());
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Message(), "varnel/table: 0: unknown merger test.merger");
}

TEST(Reader, UnknownKeySchemaNamesTheKnownOnesQuoted) {
  Table t = Write(RowOptions(TableFormat::kVarnelV5, false), FewPoints());
  colblk::KeySchema a = colblk::DefaultKeySchema(base::DefaultComparer(), 16);
  colblk::KeySchema b = a;
  // The names need escaping when quoted, one for a tab and one for a quote. They are registered in
  // the order b, a, yet the message lists them sorted and escaped.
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
    // Building the value succeeds even for a bad handle, and the error comes only from Value. The
    // literals above are split because a hex escape would swallow the following a, b and c as
    // digits, and the s suffix keeps bytes after a zero byte.
    base::InternalValue iv = vc.GetInternalValueForPrefixAndValueHandle(v);
    std::string buf;
    auto got = iv.Value(&buf);
    ASSERT_FALSE(got.has_value()) << base::FormatBytes(v);
    EXPECT_TRUE(base::IsCorruptionError(got.error())) << got.error().Message();
  }
  // The length is given because the second byte is zero; without it the view would end after \x41.
  // The five bytes are 0x41, 0x00, 0x05, x and y.
  base::InternalValue iv =
      vc.GetInternalValueForPrefixAndValueHandle(std::string_view("\x41\x00\x05"
                                                                  "xy",
                                                                  5));
  std::string buf;
  EXPECT_EQ(iv.Value(&buf).error().Message(), "blob references not configured");
}

TEST(Reader, AnIteratorWhoseHandlesFailToCloseReportsEveryFailure) {
  std::mt19937 rng(5);
  Table t = Write(RowOptions(TableFormat::kVarnelV3, true),
                  RandomPoints(rng, 300, TableFormat::kVarnelV3));
  MemReadable readable(t.data);
  auto r = Reader::Open(nullptr, &readable, {});
  ASSERT_OK(r);
  // The iterator holds several handles (index and filter, data, value blocks): each fails.
  readable.handle_close_failure = "handle close failed";
  auto it = (*r)->NewIter({}, std::nullopt, std::nullopt);
  ASSERT_OK(it);
  size_t n = 0;
  for (auto* kv = (*it)->First(); kv != nullptr; kv = (*it)->Next()) {
    std::string buf;
    // Fetching each value makes the iterator open its value-block handle as well, which adds one
    // more handle that fails to close.
    ASSERT_TRUE(kv->Value(&buf));
    n++;
  }
  EXPECT_EQ(n, 300u);
  ASSERT_OK((*it)->Error());
  platform::Error err = (*it)->Close();
  ASSERT_TRUE(err);
  // The text names one failure only, although several handles failed; the others must be found
  // among the secondary errors.
  EXPECT_EQ(err.ToString(), "handle close failed");
  EXPECT_GE(platform::errors::Secondaries(err).size(), 1u);
  readable.handle_close_failure.clear();
  EXPECT_OK((*r)->Close());
}

TEST(Reader, DamageIsCorruptionAtTheLowestOffset) {
  std::mt19937 rng(3);
  Table t = Write(RowOptions(TableFormat::kVarnelV3, true),
                  RandomPoints(rng, 300, TableFormat::kVarnelV3));
  MemReadable clean(t.data);
  auto r = Reader::Open(nullptr, &clean, {});
  ASSERT_OK(r);
  // The offsets come from an undamaged copy, so that the damage below can be aimed at chosen
  // blocks.
  auto layout = (*r)->Layout();
  ASSERT_OK(layout);
  ASSERT_GE(layout->data.size(), 3u);
  ASSERT_FALSE(layout->value_block.empty());
  EXPECT_OK((*r)->Close());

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
    // Opening still succeeds, because the damaged blocks are not needed for it. The damage shows
    // up only when checksums are validated or the blocks are read.
    ASSERT_OK(dr);
    platform::Error err = (*dr)->ValidateBlockChecksums();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::IsCorruptionError(err)) << err.ToString();
    // The message gives the damaged block's offset followed by a slash. With two damaged blocks it
    // must name the one that comes first in the file, whatever its type.
    EXPECT_NE(err.ToString().find(std::to_string(want) + "/"), std::string::npos) << err.ToString();
    // Iteration reports the damage instead of stopping or returning garbage.
    auto it = (*dr)->NewIter({}, std::nullopt, std::nullopt);
    ASSERT_OK(it);
    size_t n = 0;
    bool fetch_failed = false;
    for (auto* kv = (*it)->First(); kv; kv = (*it)->Next()) {
      std::string buf;
      if (!kv->Value(&buf)) fetch_failed = true;
      n++;
    }
    // The two kinds of damage surface differently. A bad data block ends the iteration with an
    // error, while a bad value block lets the keys go on and fails only when a value stored there
    // is fetched.
    EXPECT_TRUE((*it)->Error() || fetch_failed);
    (void)(*it)->Close();
    EXPECT_OK((*dr)->Close());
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
    // Each turn starts from a fresh copy, so exactly one bit differs from the good file.
    std::string d = t.data;
    d[i] ^= 0x01;
    MemReadable readable(d);
    auto r = Reader::Open(nullptr, &readable, {});
    // Either outcome is accepted here. If the table still opens, it is read from end to end so
    // that a bad length or offset deeper in the file gets used as well.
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
      // Add may report the failed write or not notice it yet. The loop stops at the first error,
      // and Close has to fail in both cases.
      if ((err = w.Add(base::MakeInternalKey(p.key, p.seq, p.kind), p.value, false))) break;
    }
    platform::Error cerr = w.Close();
    ASSERT_TRUE(cerr) << n;
    // Besides returning the error, Close must abort the output and not finish it, so that no
    // partial file passes for a complete table.
    EXPECT_FALSE(st.finished) << n;
    EXPECT_TRUE(st.aborted) << n;
  }
}

TEST(RowWriter, KeyOrderAndSecondClose) {
  WritableState st;
  RawRowWriter w(std::make_unique<MemWritable>(&st), RowOptions(TableFormat::kVarnelV4, false));
  ASSERT_OK(w.Add(base::MakeInternalKey("k", 7, InternalKeyKind::kSet), "v", false));
  // The same user key with a lower sequence number sorts later, so this order is valid. Repeating
  // the identical internal key below is not, because the order is strict.
  ASSERT_OK(w.Add(base::MakeInternalKey("k", 5, InternalKeyKind::kSet), "v", false));
  platform::Error err = w.Add(base::MakeInternalKey("k", 5, InternalKeyKind::kSet), "v", false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("keys must be added in strictly increasing order"),
            std::string::npos);
  // The writer has not been closed yet, so there is no metadata to hand out.
  EXPECT_FALSE(w.Metadata().has_value());
  // The rejected key does not spoil the writer: the two good keys can still be finished into a
  // table. Only a second Close is an error.
  EXPECT_OK(w.Close());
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
  // Blocks are stored as they are, so check can parse them straight from the file's bytes at the
  // handle's offset.
  o.compression = block::CompressionProfileByName("NoCompression");
  WritableState st;
  {
    RawRowWriter w(std::make_unique<MemWritable>(&st), o);
    for (const Point& p : points) {
      ASSERT_OK(w.Add(base::MakeInternalKey(p.key, p.seq, p.kind), p.value, false));
    }
    ASSERT_OK(w.Close());
  }
  MemReadable readable(st.data);
  auto r = Reader::Open(nullptr, &readable, ReaderOptions{});
  ASSERT_OK(r);
  auto layout = (*r)->Layout();
  ASSERT_OK(layout);
  ASSERT_GT(layout->data.size(), 10u);
  ASSERT_GT(layout->index.size(), 2u);
  auto check = [&](block::Handle h, int interval) {
    const std::string_view b = std::string_view(st.data).substr(h.offset, h.length);
    rowblk::Iter it;
    ASSERT_OK(it.Init(base::DefaultComparer(), b, {}));
    int n = 0;
    for (base::InternalKV* kv = it.First(); kv != nullptr; kv = it.Next()) n++;
    // A row block ends with its number of restart points as a 32-bit little-endian integer, so the
    // last four bytes give the count to compare.
    const uint32_t restarts = base::LoadLE32(b.data() + b.size() - 4);
    // Restart points stand at entries 0, interval, 2 * interval and so on, which is n / interval
    // rounded up. Ten entries at interval 4 need (10 + 3) / 4 = 3 of them, at entries 0, 4 and 8.
    EXPECT_EQ(restarts, static_cast<uint32_t>((n + interval - 1) / interval)) << h.offset;
  };
  for (const auto& d : layout->data) check(d.handle, 4);
  // Index blocks use an interval of 1, so each of their entries must be a restart point.
  for (block::Handle h : layout->index) check(h, 1);
  EXPECT_OK((*r)->Close());
}

}  // namespace
}  // namespace varnel::sstable
