// Range keys read through the user iterator: over memtable stand-ins (listed points and
// spans) and levels of tables written by the table writer, with hand-built cases and a
// randomized comparison against a simple model of range keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/file_cache.h"
#include "varnel/internal/keyspan/keyspanimpl/level_iter.h"
#include "varnel/iterator.h"
#include "varnel/iterator_test_util.h"
#include "varnel/level_iter.h"
#include "varnel/merging_iter.h"
#include "varnel/table_test_util.h"

namespace varnel {
namespace {

using tabletest::ListIter;
using tabletest::PrefixComparer;
using tabletest::SpanList;
using tabletest::TableDir;

// Points ("a1.SET.5:v") and fragmented range keys ("a-c:{(#5,RANGEKEYSET,1,v)}") of one
// memtable or one table.
struct Source {
  std::vector<std::string> points;
  std::vector<std::string> range_keys;
};

// Memtables (newest first) over levels of tables (L1 first, each level's tables in key
// order), merged for points and for range keys.
class RangeKeyStack final : public IterStack {
 public:
  RangeKeyStack(const std::vector<Source>& mems, const std::vector<std::vector<Source>>& levels,
                base::SeqNum snapshot) {
    fc_ = FileCache::New(1, 1000);
    dir_.comparer = PrefixComparer();
    dir_.block_size = 64;
    sstable::ReaderOptions ro;
    ro.comparer = PrefixComparer();
    h_ = fc_->NewHandle(nullptr, dir_.provider.get(), nullptr, ro, nullptr);
    levels_.resize(mems.size() + levels.size());
    for (size_t i = 0; i < mems.size(); i++) {
      lists_.push_back(std::make_unique<ListIter>(mems[i].points));
      levels_[i].iter = lists_.back().get();
      if (!mems[i].range_keys.empty()) {
        mem_range_keys_.push_back(std::make_unique<SpanList>(mems[i].range_keys));
      }
    }
    uint64_t num = 1;
    for (size_t l = 0; l < levels.size(); l++) {
      std::vector<manifest::TablePtr> all, with_range_keys;
      for (const Source& t : levels[l]) {
        // Row blocks: the columnar key schema would have to be built for this comparer.
        dir_.Write(num++, t.points, {}, t.range_keys, sstable::TableFormat::kVarnelV4);
        all.push_back(dir_.tables.back());
        if (!t.range_keys.empty()) with_range_keys.push_back(dir_.tables.back());
      }
      slices_.push_back(manifest::NewLevelSliceKeySorted(PrefixComparer()->Compare, all));
      auto li = std::make_unique<LevelIter>();
      li->Init(nullptr, IterOptions{}, PrefixComparer(), h_->NewItersFn(), slices_.back().Iter(),
               manifest::Level(int(l) + 1), InternalIterOpts{});
      li->InitCombinedIterState(&combined_);
      MergingIterLevel& ml = levels_[mems.size() + l];
      ml.iter = li.get();
      ml.level_iter = li.get();
      level_iters_.push_back(std::move(li));
      if (!with_range_keys.empty()) {
        rk_slices_.push_back(
            manifest::NewLevelSliceKeySorted(PrefixComparer()->Compare, with_range_keys));
      }
    }
    m_.Init(nullptr, &stats_, PrefixComparer()->Compare, PrefixComparer()->Split, levels_);
    m_.SetSnapshot(snapshot);
    if (!levels.empty()) m_.SetCombinedIterState(&combined_);
    has_levels_ = !levels.empty();
  }
  ~RangeKeyStack() override {
    EXPECT_OK(h_->Close());
    fc_->Unref();
  }

  base::InternalIterator* Top() override { return &m_; }
  base::InternalIteratorStats* Stats() override { return &stats_; }
  void AddRangeKeySources(rangekeystack::UserIteratorConfig* cfg) override {
    sources_added++;
    for (const auto& s : mem_range_keys_) cfg->AddLevel(s->NewIter());
    FileCacheHandle* h = h_;
    for (size_t i = 0; i < rk_slices_.size(); i++) {
      keyspanimpl::LevelIter* li = cfg->NewLevelIter();
      li->Init(
          nullptr, keyspan::SpanIterOptions{}, PrefixComparer()->Compare,
          [h](const base::Context*, const manifest::TableMetadata* t,
              const keyspan::SpanIterOptions&) { return h->NewRangeKeyIter(nullptr, *t); },
          rk_slices_[i].Iter(), manifest::Level(int(i) + 1), manifest::KeyType::kRange);
      cfg->AddLevel(keyspan::Borrow(li));
    }
  }
  bool RangeKeysInMemory() override { return !mem_range_keys_.empty(); }
  CombinedIterState* LazyCombinedState() override { return has_levels_ ? &combined_ : nullptr; }

  int sources_added = 0;

 private:
  TableDir dir_;
  FileCache* fc_;
  FileCacheHandle* h_;
  std::vector<std::unique_ptr<ListIter>> lists_;
  std::vector<std::unique_ptr<SpanList>> mem_range_keys_;
  std::vector<manifest::LevelSlice> slices_, rk_slices_;
  std::vector<std::unique_ptr<LevelIter>> level_iters_;
  std::vector<MergingIterLevel> levels_;
  CombinedIterState combined_;
  bool has_levels_ = false;
  base::InternalIteratorStats stats_;
  MergingIter m_;
};

struct Fixture {
  Fixture(const std::vector<Source>& mems, const std::vector<std::vector<Source>>& levels,
          IterOptions o = {}, base::SeqNum snapshot = 1000) {
    if (o.key_types == IterKeyType::kPointsOnly) o.key_types = IterKeyType::kPointsAndRanges;
    auto s = std::make_unique<RangeKeyStack>(mems, levels, snapshot);
    stack = s.get();
    Iterator::Parts p;
    p.stack = std::move(s);
    p.comparer = PrefixComparer();
    p.opts = o;
    p.seq_num = snapshot;
    it = std::make_unique<Iterator>(std::move(p));
  }
  ~Fixture() { EXPECT_OK(it->Close()); }

  std::string Cur() { return itertest::State(it.get()); }
  std::string Walk(bool ok, bool forward) {
    std::string out = Cur();
    while (ok) {
      ok = forward ? it->Next() : it->Prev();
      out += " " + Cur();
    }
    return out;
  }

  RangeKeyStack* stack;
  std::unique_ptr<Iterator> it;
};

TEST(IteratorRangeKeys, InterleavesRangeKeysInBothDirections) {
  // A range key over points in a memtable, one from an older level with a point at its start,
  // and a newer unset hiding one suffix of an older set.
  Fixture f({{{"b1.SET.20:b", "c1.SET.21:c"},
              {"a-d:{(#30,RANGEKEYSET,1,x)}", "f-h:{(#31,RANGEKEYUNSET,2)}"}}},
            {{{{"f.SET.3:f", "g.SET.3:g"}, {"f-h:{(#4,RANGEKEYSET,1,y) (#4,RANGEKEYSET,2,z)}"}}}});
  EXPECT_EQ(f.Walk(f.it->First(), true),
            "a:R[a-d)1=x! b1:P=bR[a-d)1=x c1:P=cR[a-d)1=x f:P=fR[f-h)1=y! g:P=gR[f-h)1=y .");
  EXPECT_EQ(f.Walk(f.it->Last(), false),
            "g:P=gR[f-h)1=y! f:P=fR[f-h)1=y c1:P=cR[a-d)1=x! b1:P=bR[a-d)1=x a:R[a-d)1=x .");
}

TEST(IteratorRangeKeys, SeeksIntoRangeKeys) {
  Fixture f({{{"a1.SET.5:a", "c2.SET.5:c", "e1.SET.5:e"}, {"b-d:{(#9,RANGEKEYSET,3,v)}"}}}, {});
  // The seek key itself is a position inside the range key, reported as changed.
  EXPECT_TRUE(f.it->SeekGE("b5"));
  EXPECT_EQ(f.Cur(), "b5:R[b-d)3=v!");
  EXPECT_TRUE(f.it->Next());
  EXPECT_EQ(f.Cur(), "c2:P=cR[b-d)3=v");
  EXPECT_TRUE(f.it->Next());
  EXPECT_EQ(f.Cur(), "e1:P=e!");  // leaving the range key is a change
  // Prev from the ephemeral position steps back once, onto the range key's start.
  EXPECT_TRUE(f.it->SeekGE("b5"));
  EXPECT_TRUE(f.it->Prev());
  EXPECT_EQ(f.Cur(), "b:R[b-d)3=v");
  EXPECT_TRUE(f.it->Prev());
  EXPECT_EQ(f.Cur(), "a1:P=a!");
  // SeekLT into the middle lands on the last point inside, then the start.
  EXPECT_EQ(f.Walk(f.it->SeekLT("c5"), false), "c2:P=cR[b-d)3=v! b:R[b-d)3=v a1:P=a! .");
  // A point at the range key's start shares its position.
  EXPECT_TRUE(f.it->SeekGE("e"));
  EXPECT_EQ(f.Cur(), "e1:P=e");
}

TEST(IteratorRangeKeys, BoundsAndPrefixesCutRangeKeys) {
  std::vector<Source> mem = {{{"a1.SET.5:a", "b2.SET.5:b", "c1.SET.5:c"},
                              {"a-c2:{(#9,RANGEKEYSET,3,v)}", "e-f:{(#9,RANGEKEYSET,4,w)}"}}};
  IterOptions o;
  o.lower_bound = "a5";
  o.upper_bound = "c";
  Fixture f(mem, {}, o);
  EXPECT_EQ(f.Walk(f.it->First(), true), "a5:R[a5-c)3=v! b2:P=bR[a5-c)3=v .");
  EXPECT_EQ(f.Walk(f.it->Last(), false), "b2:P=bR[a5-c)3=v! a5:R[a5-c)3=v .");
  f.it->SetBounds(std::nullopt, std::nullopt);
  EXPECT_FALSE(f.it->Valid());
  EXPECT_EQ(f.Walk(f.it->SeekGE("c"), true), "c:R[a-c2)3=v! c1:P=cR[a-c2)3=v e:R[e-f)4=w! .");

  // A prefix seek shows only range keys of the prefix, cut to it.
  Fixture p(mem, {});
  EXPECT_EQ(p.Walk(p.it->SeekPrefixGE("b"), true), "b:R[b-c)3=v! b2:P=bR[b-c)3=v .");
  EXPECT_EQ(p.Walk(p.it->SeekPrefixGE("d1"), true), ".");
  EXPECT_TRUE(p.it->SeekPrefixGE("e"));
  EXPECT_EQ(p.Cur(), "e:R[e-f)4=w!");
  EXPECT_FALSE(p.it->Prev());
  EXPECT_EQ(p.Cur(), "err(varnel: unsupported reverse prefix iteration)");
  EXPECT_TRUE(p.it->First());  // an absolute positioning clears the error
}

TEST(IteratorRangeKeys, LimitsAndRangeKeyChanges) {
  Fixture f({{{"b1.SET.5:b", "b2.SET.5:c", "e.SET.5:e"}, {"a-d:{(#9,RANGEKEYSET,3,v)}"}}}, {});
  EXPECT_TRUE(f.it->First());
  EXPECT_EQ(f.Cur(), "a:R[a-d)3=v!");
  EXPECT_EQ(f.it->NextWithLimit("b2"), IterValidityState::kValid);
  EXPECT_EQ(f.Cur(), "b1:P=bR[a-d)3=v");
  EXPECT_EQ(f.it->NextWithLimit("b2"), IterValidityState::kAtLimit);
  // Back on the same range key after a pause: reported as changed, since the pause showed it
  // not.
  EXPECT_TRUE(f.it->Next());
  EXPECT_EQ(f.Cur(), "b2:P=cR[a-d)3=v!");

  // Backward, a range key covering the limit and reaching past it refuses the pause.
  EXPECT_EQ(f.it->SeekLTWithLimit("b2", "b5"), IterValidityState::kValid);
  EXPECT_EQ(f.Cur(), "b1:P=bR[a-d)3=v");
  EXPECT_EQ(f.it->SeekLTWithLimit("f", "e1"), IterValidityState::kAtLimit);
}

TEST(IteratorRangeKeys, MasksOlderPointsBySuffix) {
  // With masking suffix 3, the range key of suffix 4 hides points within it whose suffix
  // sorts after 4; a point without a suffix and one of a smaller suffix stay.
  IterOptions o;
  o.range_key_masking.suffix = "3";
  Fixture f({{{"b.SET.5:b", "b3.SET.5:b3", "b5.SET.5:b5", "c7.SET.5:c7", "e9.SET.5:e9"},
              {"a-d:{(#9,RANGEKEYSET,2,x) (#9,RANGEKEYSET,4,y)}"}}},
            {}, o);
  EXPECT_EQ(f.Walk(f.it->First(), true),
            "a:R[a-d)2=x4=y! b:P=bR[a-d)2=x4=y b3:P=b3R[a-d)2=x4=y e9:P=e9! .");
  EXPECT_EQ(f.Walk(f.it->Last(), false),
            "e9:P=e9 b3:P=b3R[a-d)2=x4=y! b:P=bR[a-d)2=x4=y a:R[a-d)2=x4=y .");
  IteratorStats st;
  f.it->Stats(&st);
  EXPECT_EQ(st.range_key_stats.skipped_points, 4);  // b5 and c7, each way
  EXPECT_GT(st.range_key_stats.contained_points, st.range_key_stats.skipped_points);

  // A range key whose suffix sorts before the masking suffix masks nothing.
  o.range_key_masking.suffix = "5";
  Fixture g({{{"b5.SET.5:b5"}, {"a-d:{(#9,RANGEKEYSET,4,y)}"}}}, {}, o);
  EXPECT_EQ(g.Walk(g.it->First(), true), "a:R[a-d)4=y! b5:P=b5R[a-d)4=y .");
}

TEST(IteratorRangeKeys, RangesOnlyAndPointsOnly) {
  std::vector<Source> mem = {{{"b1.SET.5:b", "e.SET.5:e"}, {"a-c:{(#9,RANGEKEYSET,3,v)}"}}};
  IterOptions o;
  o.key_types = IterKeyType::kRangesOnly;
  Fixture f(mem, {}, o);
  EXPECT_EQ(f.Walk(f.it->First(), true), "a:R[a-c)3=v! .");
  EXPECT_EQ(f.Walk(f.it->SeekLT("z"), false), "a:R[a-c)3=v! .");

  auto s = std::make_unique<RangeKeyStack>(mem, std::vector<std::vector<Source>>{}, 1000);
  RangeKeyStack* stack = s.get();
  Iterator::Parts p;
  p.stack = std::move(s);
  p.comparer = PrefixComparer();
  Iterator it(std::move(p));
  ASSERT_TRUE(it.First());
  EXPECT_EQ(it.Key(), "b1");
  EXPECT_TRUE(it.HasPointAndRange().has_point);
  EXPECT_FALSE(it.HasPointAndRange().has_range);
  EXPECT_FALSE(it.RangeStart());
  EXPECT_EQ(stack->sources_added, 0);
  EXPECT_OK(it.Close());
}

TEST(IteratorRangeKeys, SwitchesToCombinedIterationWhenATableHoldsRangeKeys) {
  // No memtable holds range keys: the range-key stack is built only once the point stack
  // meets the table with range keys, and iteration starts at that table's first range key,
  // before the point that revealed it.
  std::vector<Source> mem = {{{"a1.SET.20:a"}, {}}};
  std::vector<std::vector<Source>> levels = {
      {{{"b1.SET.3:b"}, {}}, {{"d1.SET.3:d", "e1.SET.3:e"}, {"c-e:{(#4,RANGEKEYSET,1,x)}"}}}};
  Fixture f(mem, levels);
  EXPECT_TRUE(f.it->First());
  EXPECT_EQ(f.Cur(), "a1:P=a");
  EXPECT_TRUE(f.it->Next());
  EXPECT_EQ(f.Cur(), "b1:P=b");
  EXPECT_EQ(f.stack->sources_added, 0);
  EXPECT_EQ(f.Walk(f.it->Next(), true), "c:R[c-e)1=x! d1:P=dR[c-e)1=x e1:P=e! .");
  EXPECT_EQ(f.stack->sources_added, 1);
  EXPECT_EQ(f.Walk(f.it->Last(), false), "e1:P=e d1:P=dR[c-e)1=x! c:R[c-e)1=x b1:P=b! a1:P=a .");

  // Backward first: the switch happens at the table's last range-key bound.
  Fixture b(mem, levels);
  EXPECT_EQ(b.Walk(b.it->Last(), false), "e1:P=e d1:P=dR[c-e)1=x! c:R[c-e)1=x b1:P=b! a1:P=a .");
  // A seek switches at its own key.
  Fixture s(mem, levels);
  EXPECT_EQ(s.Walk(s.it->SeekGE("c5"), true), "c5:R[c-e)1=x! d1:P=dR[c-e)1=x e1:P=e! .");

  // Without tables of range keys nothing is ever built.
  Fixture n(mem, {{{{"b1.SET.3:b"}, {}}}});
  EXPECT_EQ(n.Walk(n.it->First(), true), "a1:P=a b1:P=b .");
  EXPECT_EQ(n.Walk(n.it->Last(), false), "b1:P=b a1:P=a .");
  EXPECT_EQ(n.stack->sources_added, 0);
}

TEST(IteratorRangeKeys, RangeKeyOverMergedAndDeletedPoints) {
  // A point deleted under a range key leaves the range key alone at its position; a merge
  // folds as usual beside it.
  Fixture f({{{"a.DEL.8", "a.SET.2:old", "b.MERGE.8:2", "b.MERGE.7:1", "c.DEL.9"},
              {"a-d:{(#9,RANGEKEYSET,1,v)}"}}},
            {});
  EXPECT_EQ(f.Walk(f.it->First(), true), "a:R[a-d)1=v! b:P=12R[a-d)1=v .");
  EXPECT_EQ(f.Walk(f.it->Last(), false), "b:P=12R[a-d)1=v! a:R[a-d)1=v .");
}

// --- randomized comparison with a model ---

struct RangeOp {
  std::string start, end;
  uint64_t seq;
  std::string kind;  // RANGEKEYSET, RANGEKEYUNSET, RANGEKEYDEL
  std::string suffix, value;
};
struct PointOp {
  std::string key;
  uint64_t seq;
  bool del;
  std::string value;
};
struct ModelSource {
  std::vector<PointOp> points;
  std::vector<RangeOp> ranges;
};

// Fragments the source's range operations at every boundary, keys in trailer order.
std::vector<std::string> Fragment(const std::vector<RangeOp>& ops) {
  std::set<std::string> bounds;
  for (const RangeOp& o : ops) {
    bounds.insert(o.start);
    bounds.insert(o.end);
  }
  std::vector<std::string> b(bounds.begin(), bounds.end()), out;
  for (size_t i = 0; i + 1 < b.size(); i++) {
    std::vector<const RangeOp*> in;
    for (const RangeOp& o : ops) {
      if (o.start <= b[i] && b[i + 1] <= o.end) in.push_back(&o);
    }
    if (in.empty()) continue;
    std::sort(in.begin(), in.end(), [](const RangeOp* x, const RangeOp* y) {
      return x->seq != y->seq ? x->seq > y->seq : x->kind < y->kind;
    });
    std::string s = b[i] + "-" + b[i + 1] + ":{";
    for (size_t j = 0; j < in.size(); j++) {
      s += (j ? " " : "") + std::string("(#") + std::to_string(in[j]->seq) + "," + in[j]->kind;
      if (in[j]->kind != "RANGEKEYDEL") s += "," + in[j]->suffix;
      if (in[j]->kind == "RANGEKEYSET") s += "," + in[j]->value;
      s += ")";
    }
    out.push_back(s + "}");
  }
  return out;
}

struct Model {
  std::vector<ModelSource> sources;  // every memtable and table
  uint64_t snapshot = 1000;
  std::optional<std::string> lower, upper, mask;

  // The visible suffix=value pairs at key, in suffix order.
  std::string RangeAt(const std::string& k) const {
    std::map<std::string, std::pair<uint64_t, std::string>> newest;  // suffix -> (seq, value)
    uint64_t del_seq = 0;
    for (const ModelSource& s : sources) {
      for (const RangeOp& o : s.ranges) {
        if (o.seq >= snapshot || k < o.start || k >= o.end) continue;
        if (o.kind == "RANGEKEYDEL") {
          del_seq = std::max(del_seq, o.seq);
          continue;
        }
        auto& n = newest[o.suffix];
        if (o.seq > n.first) n = {o.seq, o.kind == "RANGEKEYSET" ? "=" + o.value : ""};
      }
    }
    std::string out;
    for (const auto& [suffix, sv] : newest) {
      if (sv.first > del_seq && !sv.second.empty()) out += suffix + sv.second;
    }
    return out;
  }
  // Elementary intervals between every boundary, and the model's view of each.
  struct Piece {
    std::string start, end, keys;
  };
  std::vector<Piece> Pieces() const {
    std::set<std::string> bounds;
    for (const ModelSource& s : sources) {
      for (const RangeOp& o : s.ranges) {
        bounds.insert(o.start);
        bounds.insert(o.end);
      }
    }
    if (lower) bounds.insert(*lower);
    if (upper) bounds.insert(*upper);
    std::vector<std::string> b(bounds.begin(), bounds.end());
    std::vector<Piece> out;
    for (size_t i = 0; i + 1 < b.size(); i++) {
      if ((lower && b[i] < *lower) || (upper && b[i + 1] > *upper)) continue;
      std::string keys = RangeAt(b[i]);
      if (keys.empty()) continue;
      // Abutting pieces that set the same suffixes to the same values are one range key.
      if (!out.empty() && out.back().end == b[i] && out.back().keys == keys) {
        out.back().end = b[i + 1];
      } else {
        out.push_back({b[i], b[i + 1], keys});
      }
    }
    return out;
  }
  std::optional<std::string> PointAt(const std::string& k) const {
    const PointOp* newest = nullptr;
    for (const ModelSource& s : sources) {
      for (const PointOp& p : s.points) {
        if (p.key == k && p.seq < snapshot && (newest == nullptr || p.seq > newest->seq)) {
          newest = &p;
        }
      }
    }
    if (newest == nullptr || newest->del) return std::nullopt;
    return newest->value;
  }
  bool Masked(const std::string& k, const std::vector<Piece>& pieces) const {
    if (!mask || k.size() < 2) return false;
    std::string suffix = k.substr(1);
    for (const Piece& p : pieces) {
      if (k < p.start || k >= p.end) continue;
      // p.keys is "s=v" pairs of one-byte suffixes and one-byte values.
      for (size_t i = 0; i + 3 <= p.keys.size(); i += 3) {
        std::string s = p.keys.substr(i, 1);
        if (s >= *mask && s < suffix) return true;
      }
    }
    return false;
  }
  // Every position in key order, as the fixture prints it (without the change mark).
  std::map<std::string, std::string> Positions(std::optional<std::string> seek) const {
    std::vector<Piece> pieces = Pieces();
    std::map<std::string, std::string> out;
    auto in_bounds = [&](const std::string& k) {
      return (!lower || k >= *lower) && (!upper || k < *upper);
    };
    auto piece_at = [&](const std::string& k) -> const Piece* {
      for (const Piece& p : pieces) {
        if (p.start <= k && k < p.end) return &p;
      }
      return nullptr;
    };
    auto show = [&](const std::string& k, std::optional<std::string> point) {
      std::string s = k + ":";
      if (point) s += "P=" + *point;
      if (const Piece* p = piece_at(k)) s += "R[" + p->start + "-" + p->end + ")" + p->keys;
      out[k] = s;
    };
    for (const std::string& k : itertest::PrefixedKeys()) {
      if (!in_bounds(k)) continue;
      std::optional<std::string> v = PointAt(k);
      if (v && !Masked(k, pieces)) show(k, v);
    }
    for (const Piece& p : pieces) {
      if (!out.count(p.start)) show(p.start, std::nullopt);
    }
    if (seek && in_bounds(*seek) && piece_at(*seek) && !out.count(*seek)) {
      show(*seek, std::nullopt);
    }
    return out;
  }
};

std::string Strip(std::string s) {
  if (!s.empty() && s.back() == '!') s.pop_back();
  return s;
}

TEST(IteratorRangeKeys, MatchesAModelOfRangeKeys) {
  const std::vector<std::string> bounds = {"a", "a2", "b", "b3", "c", "c1", "d", "e", "e3", "f"};
  for (int seed = 0; seed < 300; seed++) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    Model m;
    uint64_t seq = 1;
    // L2 and L1 of tables, then two memtables; sequence numbers grow upwards.
    std::vector<std::vector<Source>> levels(2);
    std::vector<Source> mems(2);
    std::vector<ModelSource> msources;
    auto random_source = [&](const std::string& lo, const std::string& hi) {
      ModelSource s;
      for (int i = 0, n = int(pick(5)); i < n; i++) {
        const std::string& k = itertest::PrefixedKeys()[pick(itertest::PrefixedKeys().size())];
        if (k < lo || k >= hi) continue;
        bool dup = false;
        for (const PointOp& p : s.points) dup |= p.key == k;
        if (dup) continue;
        s.points.push_back({k, seq++, pick(4) == 0, std::string(1, char('p' + pick(5)))});
      }
      for (int i = 0, n = int(pick(3)); i < n; i++) {
        size_t a = pick(bounds.size() - 1),
               b = a + 1 + pick(std::min<size_t>(3, bounds.size() - a - 1));
        if (bounds[a] < lo || bounds[b] > hi) continue;
        static const char* kinds[] = {"RANGEKEYSET", "RANGEKEYSET", "RANGEKEYUNSET", "RANGEKEYDEL"};
        s.ranges.push_back({bounds[a], bounds[b], seq++, kinds[pick(4)],
                            std::string(1, char('1' + pick(3))),
                            std::string(1, char('v' + pick(3)))});
      }
      return s;
    };
    auto to_source = [](const ModelSource& s) {
      Source out;
      std::vector<PointOp> pts = s.points;
      std::sort(pts.begin(), pts.end(),
                [](const PointOp& a, const PointOp& b) { return a.key < b.key; });
      for (const PointOp& p : pts) {
        out.points.push_back(p.key + (p.del ? ".DEL." : ".SET.") + std::to_string(p.seq) +
                             (p.del ? "" : ":" + p.value));
      }
      out.range_keys = Fragment(s.ranges);
      return out;
    };
    bool use_tables = pick(3) != 0;
    for (int l = 1; l >= 0; l--) {
      if (!use_tables) break;
      // Two tables per level, cut at c.
      for (auto [lo, hi] : {std::pair<std::string, std::string>{"a", "c"}, {"c", "f"}}) {
        ModelSource s = random_source(lo, hi);
        if (s.points.empty() && s.ranges.empty()) continue;
        msources.push_back(s);
        levels[l].push_back(to_source(s));
      }
    }
    for (int i = 1; i >= 0; i--) {
      ModelSource s = random_source("a", "f");
      msources.push_back(s);
      mems[i] = to_source(s);
    }
    levels.erase(std::remove_if(levels.begin(), levels.end(),
                                [](const std::vector<Source>& l) { return l.empty(); }),
                 levels.end());
    m.sources = msources;
    m.snapshot = 1 + pick(seq + 2);
    IterOptions o;
    std::string lo_buf, hi_buf;
    if (pick(3) == 0) {
      lo_buf = itertest::PrefixedKeys()[pick(itertest::PrefixedKeys().size())];
      o.lower_bound = lo_buf;
      m.lower = lo_buf;
    }
    if (pick(3) == 0) {
      hi_buf = itertest::PrefixedKeys()[pick(itertest::PrefixedKeys().size())];
      if (!m.lower || hi_buf > *m.lower) {
        o.upper_bound = hi_buf;
        m.upper = hi_buf;
      }
    }
    std::string mask_buf;
    if (pick(3) == 0) {
      mask_buf = std::string(1, char('1' + pick(3)));
      o.range_key_masking.suffix = mask_buf;
      m.mask = mask_buf;
    }
    SCOPED_TRACE("seed " + std::to_string(seed));

    // Walks in both directions compare positions and change marks with the model.
    for (int round = 0; round < 6; round++) {
      Fixture f(mems, levels, o, m.snapshot);
      std::optional<std::string> seek;
      bool forward = round % 2 == 0;
      bool ok;
      if (round < 2) {
        ok = forward ? f.it->First() : f.it->Last();
      } else {
        seek = itertest::PrefixedKeys()[pick(itertest::PrefixedKeys().size())];
        ok = forward ? f.it->SeekGE(*seek) : f.it->SeekLT(*seek);
      }
      std::string clamped = seek.value_or("");
      if (seek && m.lower && clamped < *m.lower) clamped = *m.lower;
      if (seek && m.upper && clamped > *m.upper) clamped = *m.upper;
      std::map<std::string, std::string> pos =
          m.Positions(forward && seek ? std::optional<std::string>(clamped) : std::nullopt);
      if (forward && !seek && m.lower) pos = m.Positions(m.lower);
      std::vector<std::string> want;
      for (const auto& [k, v] : pos) {
        if (seek && (forward ? k < clamped : k >= clamped)) continue;
        want.push_back(v);
      }
      if (!forward) std::reverse(want.begin(), want.end());
      // Then one direction change in the middle.
      size_t turn = want.empty() ? 0 : pick(want.size());
      std::string prev_range;
      bool prev_valid = false, cut_short = false;
      for (size_t i = 0; i < want.size(); i++) {
        ASSERT_TRUE(ok) << "round " << round << " stopped before " << want[i];
        std::string got = f.Cur();
        EXPECT_EQ(Strip(got), want[i]) << "round " << round << " at " << i;
        std::string range =
            want[i].find("R[") == std::string::npos ? "" : want[i].substr(want[i].find("R["));
        bool changed = !range.empty() ? (!prev_valid || range != prev_range)
                                      : (prev_valid && !prev_range.empty());
        EXPECT_EQ(got.back() == '!', changed) << "round " << round << " at " << got;
        prev_range = range;
        prev_valid = true;
        // Step back and forth again. Going back never revisits the seek key's own position
        // inside a range key: the nearest real position comes instead.
        std::map<std::string, std::string> all = m.Positions(std::nullopt);
        std::string cur(f.it->Key());
        auto back = forward ? all.lower_bound(cur) : all.upper_bound(cur);
        bool has_back = forward ? back != all.begin() : back != all.end();
        if (forward && has_back) back = std::prev(back);
        if (i == turn && has_back && round >= 2) {
          ASSERT_TRUE(forward ? f.it->Prev() : f.it->Next());
          EXPECT_EQ(Strip(f.Cur()), back->second) << "turn of round " << round;
          bool again = forward ? f.it->Next() : f.it->Prev();
          if (!all.count(cur)) {
            // The seek key's position is not found again either: the walk goes on after it.
            auto next = all.upper_bound(back->first);
            ASSERT_EQ(again, next != all.end()) << "turn back of round " << round;
            if (again) {
              EXPECT_EQ(Strip(f.Cur()), next->second) << "turn back of round " << round;
            }
            cut_short = true;
            break;
          }
          ASSERT_TRUE(again);
          EXPECT_EQ(Strip(f.Cur()), want[i]) << "turn back of round " << round;
          prev_valid = true;
        }
        ok = forward ? f.it->Next() : f.it->Prev();
      }
      if (!cut_short) {
        EXPECT_FALSE(ok) << "round " << round << " went on at " << f.Cur();
      }
      EXPECT_OK(f.it->Error());
    }

    // Prefix seeks: the keys of one prefix, range keys cut to the prefix.
    for (int round = 0; round < 3; round++) {
      std::string k = itertest::PrefixedKeys()[pick(itertest::PrefixedKeys().size())];
      if ((m.lower && k < *m.lower) || (m.upper && k >= *m.upper)) continue;
      Model pm = m;
      std::string prefix = k.substr(0, 1), succ(1, char(k[0] + 1));
      if (!pm.lower || *pm.lower < prefix) pm.lower = prefix;
      if (!pm.upper || *pm.upper > succ) pm.upper = succ;
      Fixture f(mems, levels, o, m.snapshot);
      bool ok = f.it->SeekPrefixGE(k);
      bool first = true;
      for (const auto& [key, v] : pm.Positions(k)) {
        if (key < k) continue;
        ASSERT_TRUE(ok) << "prefix seek " << k << " stopped before " << v;
        std::string got = f.Cur();
        EXPECT_EQ(Strip(got), v) << "prefix seek " << k;
        if (first) {
          EXPECT_EQ(got.back() == '!', v.find("R[") != std::string::npos) << got;
        }
        first = false;
        ok = f.it->Next();
      }
      EXPECT_FALSE(ok) << "prefix seek " << k << " went on at " << f.Cur();
      EXPECT_OK(f.it->Error());
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace varnel
