// The seed search of a compaction out of a level below L0, without a walk over both levels.
//
// Every node of the seed level's B-tree caches the best table of its subtree: the one with the
// smallest overlap ratio, ignoring which tables are being compacted or lie in problem spans.
// Its ratios depend on the output level's tables over the node's key span, so the entry also
// records what those were (their count and the stamps of their insertions, which identify
// them: a table inserted since carries a larger stamp, a table removed lowers the count) and
// the snapshots under which their range-deletion estimates count the same. An installed
// version shares its untouched nodes, and with them every entry whose span its edit did not
// reach; only the paths that changed are rated again.
//
// Exclusions change without a new version, so they are applied when asking: a cached best that
// is excluded sends the search into the node's children, and the tables beside them are rated
// one by one. Virtual tables stay out of the entries: their backing's garbage changes with
// other tables. An entry over tables whose statistics have not all loaded holds only until the
// next table's statistics load (StatsGeneration).
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "varnel/compaction_picker.h"
#include "varnel/internal/problemspans/problemspans.h"
#include "varnel/table_key_compare.h"

namespace varnel {

namespace {

using manifest::kNumLevels;
using manifest::TableMetadata;
using manifest::TablePtr;
using Node = manifest::BTreeNode<TablePtr>;

// The addresses name the cached values in the nodes' annotation slots.
struct SlotKeys {
  char out_range = 0;
  char seed[kNumLevels] = {};
};
const SlotKeys kSlotKeys;

manifest::AnnotationSlot* FindSlot(const Node* n, const void* key) {
  {
    std::shared_lock lock(n->annot_mu);
    for (const auto& a : n->annot) {
      if (a->annotator == key) return a.get();
    }
  }
  std::unique_lock lock(n->annot_mu);
  for (const auto& a : n->annot) {
    if (a->annotator == key) return a.get();
  }
  n->annot.push_back(std::make_unique<manifest::AnnotationSlot>(key));
  return n->annot.back().get();
}

template <class V>
std::shared_ptr<const V> Cached(manifest::AnnotationSlot* slot) {
  // valid is set after v is stored (release): seeing it loads that value or a newer one.
  if (!slot->valid.load(std::memory_order_acquire)) return nullptr;
  return std::static_pointer_cast<const V>(slot->v.load(std::memory_order_acquire));
}

template <class V>
void Store(manifest::AnnotationSlot* slot, std::shared_ptr<const V> v) {
  slot->v.store(std::static_pointer_cast<const void>(std::move(v)), std::memory_order_release);
  slot->valid.store(true, std::memory_order_release);
}

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// What the seed ratios read of a run of output tables.
struct OutAgg {
  int64_t count = 0;
  uint64_t max_stamp = 0;
  // Sum of mixed stamps: tells runs apart even between versions that are not one another's
  // ancestors, where count and largest stamp alone may agree.
  uint64_t stamp_hash = 0;
  base::SeqNum max_lss = 0;
  base::SeqNum min_lss = UINT64_MAX;
  bool stats_valid = true;
  uint64_t stats_gen = 0;  // when cached with statistics missing: the generation, plus one

  void AddTable(const TableMetadata& t, uint64_t stamp) {
    count++;
    max_stamp = std::max(max_stamp, stamp);
    stamp_hash += Mix(stamp);
    max_lss = std::max(max_lss, t.largest_seq_num);
    min_lss = std::min(min_lss, t.largest_seq_num);
    stats_valid = stats_valid && t.StatsValid();
  }
  void Add(const OutAgg& o) {
    count += o.count;
    max_stamp = std::max(max_stamp, o.max_stamp);
    stamp_hash += o.stamp_hash;
    max_lss = std::max(max_lss, o.max_lss);
    min_lss = std::min(min_lss, o.min_lss);
    stats_valid = stats_valid && o.stats_valid;
  }
};

struct SeedEntry {
  const TablePtr* best = nullptr;  // physical tables only; exclusions ignored
  uint64_t ratio = UINT64_MAX;
  int64_t num_virtual = 0;
  bool settled = true;     // every statistic it read was loaded
  uint64_t stats_gen = 0;  // when not settled: the generation it holds under, plus one
  // What it was computed against.
  int64_t out_count = 0;
  uint64_t out_max_stamp = 0;
  uint64_t out_stamp_hash = 0;
  base::SeqNum snap_lo = 0, snap_hi = UINT64_MAX;  // inclusive
};

struct Best {
  const TablePtr* t = nullptr;
  uint64_t ratio = UINT64_MAX;
  void Merge(const TablePtr* c, uint64_t r) {
    if (c != nullptr && r < ratio) t = c, ratio = r;
  }
};

// A stored entry or aggregate (allocation, publication) against one table visited.
constexpr int64_t kNodeCost = 8;

std::atomic<int64_t> min_budget{64};

class SeedSearch {
 public:
  SeedSearch(const manifest::Version* vers, const manifest::VirtualBackings* vb,
             const PickerOptions& opts, int level, int output_level, base::SeqNum snapshot,
             problemspans::ByLevel* problem_spans)
      : cmp_(opts.Cmp()),
        vb_(vb),
        level_(level),
        output_level_(output_level),
        snapshot_(snapshot),
        problem_spans_(problem_spans),
        out_(vers->levels[size_t(output_level)].tree()),
        key_(&kSlotKeys.seed[output_level]),
        gen_(manifest::StatsGeneration()) {}

  // None when the search gave up (see budget_). tables: those of both levels, what the walk
  // visits.
  std::optional<Best> Run(const Node* root, int64_t tables) {
    budget_ = std::max<int64_t>(min_budget.load(std::memory_order_relaxed), tables / 4);
    const Best b = Query(root);
    if (budget_ < 0) return std::nullopt;
    return b;
  }

 private:
  static const TableMetadata& First(const Node* n) {
    while (!n->leaf) n = n->child(0).get();
    return *n->items[0];
  }
  static const TableMetadata& Last(const Node* n) {
    while (!n->leaf) n = n->child(n->count).get();
    return *n->items[size_t(n->count - 1)];
  }

  // Null when the budget ran out before the node's aggregate was complete.
  std::shared_ptr<const OutAgg> NodeOutAgg(const Node* n) {
    manifest::AnnotationSlot* slot = FindSlot(n, &kSlotKeys.out_range);
    if (auto c = Cached<OutAgg>(slot); c && (c->stats_valid || c->stats_gen == gen_ + 1)) {
      return c;
    }
    budget_ -= n->count + kNodeCost;
    auto agg = std::make_shared<OutAgg>();
    for (int i = 0; i <= n->count; i++) {
      if (!n->leaf) {
        std::shared_ptr<const OutAgg> c = NodeOutAgg(n->child(i).get());
        if (c == nullptr || budget_ < 0) return nullptr;
        agg->Add(*c);
      }
      if (i < n->count) agg->AddTable(*n->items[size_t(i)], n->stamps[size_t(i)]);
    }
    // Only a table's statistics change while it is in a tree, and only from absent to loaded.
    if (!agg->stats_valid) agg->stats_gen = gen_ + 1;
    Store<OutAgg>(slot, agg);
    return agg;
  }

  // The output tables that overlap [lo, hi]: items are searched only on the paths to the two
  // ends, subtrees between them answer from their caches.
  void RangeOutAgg(const Node* n, const base::InternalKey& lo, const base::InternalKey& hi,
                   bool lo_inside, bool hi_inside, OutAgg* dst) {
    if (lo_inside && hi_inside) {
      if (std::shared_ptr<const OutAgg> c = NodeOutAgg(n)) dst->Add(*c);
      return;
    }
    budget_--;
    int left = 0, right = n->count;
    if (!lo_inside) {
      left = int(std::partition_point(n->items.begin(), n->items.begin() + n->count,
                                      [&](const TablePtr& t) {
                                        return SSTableKeyCompare(cmp_, t->Largest(), lo) < 0;
                                      }) -
                 n->items.begin());
    }
    if (!hi_inside) {
      right = int(std::partition_point(n->items.begin() + left, n->items.begin() + n->count,
                                       [&](const TablePtr& t) {
                                         return SSTableKeyCompare(cmp_, t->Smallest(), hi) <= 0;
                                       }) -
                  n->items.begin());
    }
    for (int i = left; i < right; i++) dst->AddTable(*n->items[size_t(i)], n->stamps[size_t(i)]);
    budget_ -= right - left;
    if (n->leaf) return;
    for (int j = left; j <= right && budget_ >= 0; j++) {
      RangeOutAgg(n->child(j).get(), lo, hi, lo_inside || j > left, hi_inside || j < right, dst);
    }
  }

  OutAgg SpanOutAgg(const Node* n) {
    OutAgg agg;
    if (const Node* root = out_.root().get()) {
      RangeOutAgg(root, First(n).Smallest(), Last(n).Largest(), false, false, &agg);
    }
    return agg;
  }

  bool InProblemSpan(int level, const TableMetadata& t) const {
    return problem_spans_ != nullptr && problem_spans_->Overlaps(level, t.UserKeyBounds());
  }

  // The seed rule's overlap ratio of f; none when exclusions are applied and f is excluded.
  // A cursor, when given, rests at or before f's first overlapping output table (the tables of
  // one level go in key order) and is left at it for the next table.
  std::optional<uint64_t> Rate(const TableMetadata& f, bool apply_exclusions,
                               manifest::TableIter* cursor = nullptr) {
    if (apply_exclusions && (f.IsCompacting() || InProblemSpan(level_, f))) return std::nullopt;
    const base::InternalKey f_smallest = f.Smallest(), f_largest = f.Largest();
    auto before = [&](const TablePtr& t) {
      return SSTableKeyCompare(cmp_, t->Largest(), f_smallest) < 0;
    };
    manifest::TableIter it;
    if (cursor != nullptr && cursor->HasRoot()) {
      while (cursor->Valid() && before(cursor->Cur())) {
        cursor->Next();
        budget_--;
      }
      it = *cursor;
    } else {
      it = out_.Iter();
      it.SeekWith(before);
      if (cursor != nullptr) *cursor = it;
    }
    uint64_t overlap = 0;
    budget_--;
    for (; it.Valid(); it.Next()) {
      budget_--;
      const TableMetadata& t = *it.Cur();
      if (SSTableKeyCompare(cmp_, t.Smallest(), f_largest) > 0) break;
      overlap += t.size;
      if (apply_exclusions && (t.IsCompacting() || InProblemSpan(output_level_, t))) {
        return std::nullopt;
      }
      if (output_level_ == kNumLevels - 1 && t.largest_seq_num < snapshot_) {
        const uint64_t est = t.stats.range_deletions_bytes_estimate;
        overlap = overlap > est ? overlap - est : 0;
      }
      if (SSTableKeyCompare(cmp_, t.Largest(), f_largest) > 0) break;
    }
    const uint64_t size =
        std::max<uint64_t>(TableCompensatedSize(f) + ResponsibleForGarbageBytes(vb_, f), 1);
    return overlap * 1024 / size;
  }

  bool Excluded(const TableMetadata& f) { return !Rate(f, true).has_value(); }

  // The entry of n; when the budget runs out, an empty one that is not stored.
  std::shared_ptr<const SeedEntry> Entry(const Node* n) {
    manifest::AnnotationSlot* slot = FindSlot(n, key_);
    const OutAgg agg = SpanOutAgg(n);
    if (budget_ < 0) return std::make_shared<SeedEntry>();
    if (auto c = Cached<SeedEntry>(slot)) {
      if (c->out_count == agg.count && c->out_max_stamp == agg.max_stamp &&
          c->out_stamp_hash == agg.stamp_hash && c->snap_lo <= snapshot_ &&
          snapshot_ <= c->snap_hi && (c->settled || c->stats_gen == gen_ + 1)) {
        return c;
      }
    }
    budget_ -= kNodeCost;
    auto e = std::make_shared<SeedEntry>();
    Best best;
    // A leaf's tables are adjacent in key order: one cursor serves them all.
    manifest::TableIter cursor;
    for (int i = 0; i <= n->count; i++) {
      if (!n->leaf) {
        std::shared_ptr<const SeedEntry> c = Entry(n->child(i).get());
        if (budget_ < 0) return std::make_shared<SeedEntry>();
        best.Merge(c->best, c->ratio);
        e->num_virtual += c->num_virtual;
        e->settled = e->settled && c->settled;
      }
      if (i == n->count) break;
      const TableMetadata& f = *n->items[size_t(i)];
      if (f.is_virtual) {
        e->num_virtual++;
        continue;
      }
      e->settled = e->settled && f.StatsValid();
      best.Merge(&n->items[size_t(i)], *Rate(f, false, n->leaf ? &cursor : nullptr));
    }
    e->best = best.t;
    e->ratio = best.ratio;
    e->out_count = agg.count;
    e->out_max_stamp = agg.max_stamp;
    e->out_stamp_hash = agg.stamp_hash;
    if (output_level_ == kNumLevels - 1) {
      // Range-deletion estimates count for output tables older than the snapshot.
      e->settled = e->settled && agg.stats_valid;
      if (snapshot_ > agg.max_lss) {
        e->snap_lo = agg.max_lss + 1;
      } else if (snapshot_ <= agg.min_lss) {
        e->snap_hi = agg.min_lss;
      } else {
        e->snap_lo = e->snap_hi = snapshot_;
      }
    }
    if (!e->settled) e->stats_gen = gen_ + 1;
    Store<SeedEntry>(slot, e);
    return e;
  }

  Best Query(const Node* n) {
    std::shared_ptr<const SeedEntry> e = Entry(n);
    if (e->num_virtual == 0 && (e->best == nullptr || !Excluded(**e->best))) {
      return Best{e->best, e->ratio};
    }
    Best best;
    for (int i = 0; i <= n->count && budget_ >= 0; i++) {
      if (!n->leaf) {
        const Best c = Query(n->child(i).get());
        best.Merge(c.t, c.ratio);
      }
      if (i == n->count) break;
      if (std::optional<uint64_t> r = Rate(*n->items[size_t(i)], true)) {
        best.Merge(&n->items[size_t(i)], *r);
      }
    }
    return best;
  }

  const base::Compare& cmp_;
  const manifest::VirtualBackings* vb_;
  const int level_, output_level_;
  const base::SeqNum snapshot_;
  problemspans::ByLevel* problem_spans_;
  const manifest::BTree<TablePtr>& out_;
  const void* key_;
  const uint64_t gen_;  // read before any table
  // What the search may still spend, in tables visited as the walk visits them; a cached value
  // computed and stored costs kNodeCost more. A version that shares few cached values (the
  // first question, or each question while statistics load and make the entries over tables
  // without them stale) would cost more than the walk: past a quarter of the walk's tables the
  // search stops and the walk answers, keeping what was completed for the next question.
  int64_t budget_ = 0;
};

}  // namespace

void SetSeedSearchMinBudgetForTesting(int64_t tables) {
  min_budget.store(tables, std::memory_order_relaxed);
}

manifest::LevelFile PickCompactionSeedFile(const manifest::Version* vers,
                                           const manifest::VirtualBackings* vb,
                                           const PickerOptions& opts, int level, int output_level,
                                           base::SeqNum earliest_snapshot_seq_num,
                                           problemspans::ByLevel* problem_spans) {
  const manifest::LevelMetadata& lm = vers->levels[size_t(level)];
  const Node* root = lm.tree().root().get();
  if (root == nullptr || root->count == 0) return {};
  SeedSearch s(vers, vb, opts, level, output_level, earliest_snapshot_seq_num, problem_spans);
  const std::optional<Best> found =
      s.Run(root, lm.Len() + vers->levels[size_t(output_level)].Len());
  if (!found) {
    return PickCompactionSeedFileLinear(vers, vb, opts, level, output_level,
                                        earliest_snapshot_seq_num, problem_spans);
  }
  const Best best = *found;
  if (best.t == nullptr) return {};
  return manifest::LevelFile(best.t->get(), lm.Find(*best.t));
}

}  // namespace varnel
