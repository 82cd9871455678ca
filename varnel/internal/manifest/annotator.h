// Annotators: aggregates over the tables of a level (or of the part of a level that overlaps a
// key range) cached in the nodes of the level's B-tree, so that a question costs the nodes on
// the paths an edit changed rather than a walk over every table. Versions share the nodes an
// edit did not touch, and with them their cached aggregates.
//
// An Annotator is identified by its address (the node slots are keyed by it): make it once and
// keep it alive, unmoved, for as long as the trees it annotates.
//
// Aggregates are handed out as shared pointers to immutable values; a level's aggregate may be
// the cached one itself. Callers only read them.
//
// Thread-safety: any number of threads may ask questions at once, over the same or different
// versions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "varnel/internal/base/key_bounds.h"
#include "varnel/internal/manifest/level_metadata.h"
#include "varnel/internal/manifest/version.h"

namespace varnel::manifest {

// How one table contributes to an aggregate of type T and how two aggregates combine.
template <class T>
class AnnotationAggregator {
 public:
  virtual ~AnnotationAggregator() = default;
  // Folds t into dst; false when t's contribution is not settled yet (its statistics are not
  // loaded), so that no aggregate containing it may be cached.
  virtual bool Accumulate(const TableMetadata& t, T* dst) = 0;
  virtual void Merge(const T& src, T* dst) = 0;
  virtual void Zero(T* dst) = 0;
  // Whether a contribution that is not settled is only waiting for statistics to load, so that
  // its aggregate may be cached for as long as no table's statistics load (StatsGeneration).
  virtual bool SettlesWithStats() const { return false; }
  // Aggregators that can count the share of a table that a range covers only in part.
  virtual bool HasPartialOverlap() const { return false; }
  virtual void AccumulatePartialOverlap(const TableMetadata& t, T* dst,
                                        const base::UserKeyBounds& bounds) {
    (void)Accumulate(t, dst);
  }
};

template <class T>
class Annotator {
 public:
  using Node = BTreeNode<TablePtr>;

  explicit Annotator(std::unique_ptr<AnnotationAggregator<T>> aggregator)
      : aggregator_(std::move(aggregator)) {}
  Annotator(const Annotator&) = delete;
  Annotator& operator=(const Annotator&) = delete;

  // The aggregate over every table of the level.
  std::shared_ptr<const T> LevelAnnotation(const LevelMetadata& lm) {
    const Node* root = lm.tree().root().get();
    if (root == nullptr) return NewZero();
    return NodeAnnotation(root, StatsGeneration()).first;
  }
  // A new aggregate over the tables of all the levels.
  std::shared_ptr<T> MultiLevelAnnotation(const std::vector<const LevelMetadata*>& levels) {
    std::shared_ptr<T> dst = NewZero();
    for (const LevelMetadata* lm : levels) {
      if (!lm->Empty()) aggregator_->Merge(*LevelAnnotation(*lm), dst.get());
    }
    return dst;
  }
  // A new aggregate over the level's tables that overlap bounds.
  std::shared_ptr<T> LevelRangeAnnotation(const base::Compare& cmp, const LevelMetadata& lm,
                                          const base::UserKeyBounds& bounds) {
    std::shared_ptr<T> dst = NewZero();
    if (const Node* root = lm.tree().root().get()) {
      AccumulateRange(root, cmp, bounds, false, false, StatsGeneration(), dst.get());
    }
    return dst;
  }
  // A new aggregate over the version's tables that overlap bounds: L0 through its sub-levels,
  // then levels 1 to 6.
  std::shared_ptr<T> VersionRangeAnnotation(const base::Compare& cmp, const Version& v,
                                            const base::UserKeyBounds& bounds) {
    std::shared_ptr<T> dst = NewZero();
    const uint64_t gen = StatsGeneration();
    for (const LevelSlice& s : v.l0_sublevel_files) {
      if (s.Empty()) continue;
      // The whole tree of the sub-level is searched, not only the slice.
      LevelIterator it = s.Iter();
      if (const Node* root = it.tree_iter().root()) {
        AccumulateRange(root, cmp, bounds, false, false, gen, dst.get());
      }
    }
    for (int level = 1; level < kNumLevels; level++) {
      if (const Node* root = v.levels[size_t(level)].tree().root().get()) {
        AccumulateRange(root, cmp, bounds, false, false, gen, dst.get());
      }
    }
    return dst;
  }
  // Marks this annotator's cached aggregates of the level not valid.
  void InvalidateLevelAnnotation(const LevelMetadata& lm) {
    if (const Node* root = lm.tree().root().get()) InvalidateNode(root);
  }

  AnnotationAggregator<T>& aggregator() { return *aggregator_; }

 private:
  // A cached aggregate and the statistics generation it holds under, plus one (0: for good).
  struct Cached {
    uint64_t stats_gen;
    T value;
  };

  std::shared_ptr<T> NewZero() {
    auto z = std::make_shared<T>();
    aggregator_->Zero(z.get());
    return z;
  }

  AnnotationSlot* FindExisting(const Node* n) const {
    std::shared_lock lock(n->annot_mu);
    for (const auto& a : n->annot) {
      if (a->annotator == this) return a.get();
    }
    return nullptr;
  }
  // No second search under the write lock: two first lookups at once may each add a slot, and
  // every later lookup finds the first of them.
  AnnotationSlot* Find(const Node* n) {
    if (AnnotationSlot* a = FindExisting(n)) return a;
    auto slot = std::make_unique<AnnotationSlot>(this);
    std::unique_lock lock(n->annot_mu);
    n->annot.push_back(std::move(slot));
    return n->annot.back().get();
  }

  // The aggregate of n's subtree and whether it is settled. gen is the statistics generation
  // the question began under.
  std::pair<std::shared_ptr<const T>, bool> NodeAnnotation(const Node* n, uint64_t gen) {
    AnnotationSlot* slot = Find(n);
    // valid is set after v is stored (release), so seeing it loads that aggregate or a newer.
    if (slot->valid.load(std::memory_order_acquire)) {
      auto c = std::static_pointer_cast<const Cached>(slot->v.load(std::memory_order_acquire));
      if (c->stats_gen == 0 || c->stats_gen == gen + 1) {
        return {std::shared_ptr<const T>(c, &c->value), c->stats_gen == 0};
      }
    }
    std::shared_ptr<T> dst = NewZero();
    bool ok = true;
    for (int i = 0; i <= n->count; i++) {
      if (!n->leaf) {
        auto [c, cok] = NodeAnnotation(n->child(i).get(), gen);
        aggregator_->Merge(*c, dst.get());
        ok = ok && cok;
      }
      if (i < n->count) ok = aggregator_->Accumulate(*n->items[size_t(i)], dst.get()) && ok;
    }
    if (ok || aggregator_->SettlesWithStats()) {
      auto c = std::make_shared<Cached>(Cached{ok ? 0 : gen + 1, std::move(*dst)});
      slot->v.store(std::static_pointer_cast<const void>(std::shared_ptr<const Cached>(c)),
                    std::memory_order_release);
      slot->valid.store(true, std::memory_order_release);
      return {std::shared_ptr<const T>(c, &c->value), ok};
    }
    return {dst, ok};
  }

  void InvalidateNode(const Node* n) {
    Find(n)->valid.store(false, std::memory_order_release);
    if (n->leaf) return;
    for (int i = 0; i <= n->count; i++) InvalidateNode(n->child(i).get());
  }

  // Only the nodes on the paths to the two ends of the range are searched item by item; the
  // subtrees between them are answered from their caches.
  void AccumulateRange(const Node* n, const base::Compare& cmp, const base::UserKeyBounds& bounds,
                       bool within_lower, bool within_upper, uint64_t gen, T* dst) {
    if (within_lower && within_upper) {
      aggregator_->Merge(*NodeAnnotation(n, gen).first, dst);
      return;
    }
    const std::string_view start = bounds.start.value_or(std::string_view());
    const int count = n->count;
    auto item = [&](int i) -> const TableMetadata& { return *n->items[size_t(i)]; };
    int left = 0, right = count;
    if (!within_lower) {
      int lo = 0, hi = count;
      while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (cmp(start, item(mid).Largest().user_key) <= 0) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      left = lo;
    }
    if (!within_upper) {
      int lo = 0, hi = count;
      while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (!bounds.end.IsUpperBoundFor(cmp, item(mid).Smallest().user_key)) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      right = lo;
    }
    for (int i = left; i < right; i++) {
      if ((i == left || i == right - 1) && aggregator_->HasPartialOverlap()) {
        const base::UserKeyBounds fb = item(i).UserKeyBounds();
        if (cmp(start, fb.start.value_or(std::string_view())) > 0 ||
            bounds.end.CompareUpperBounds(cmp, fb.end) < 0) {
          aggregator_->AccumulatePartialOverlap(item(i), dst, bounds);
          continue;
        }
      }
      (void)aggregator_->Accumulate(item(i), dst);
    }
    if (n->leaf) return;
    int lc = left, rc = right;
    if (left < count && cmp(start, item(left).Smallest().user_key) >= 0) lc = left + 1;
    if (right < count && bounds.end.IsUpperBoundFor(cmp, item(right).Largest().user_key)) {
      rc = right + 1;
    }
    for (int j = lc; j <= rc; j++) {
      AccumulateRange(n->child(j).get(), cmp, bounds, within_lower || j > left,
                      within_upper || j < right, gen, dst);
    }
  }

  std::unique_ptr<AnnotationAggregator<T>> aggregator_;
};

// Sums of unsigned 64-bit contributions (wrapping).
class SumAggregator final : public AnnotationAggregator<uint64_t> {
 public:
  // A table's value and whether it may be cached.
  using AccumulateFunc = std::function<std::pair<uint64_t, bool>(const TableMetadata&)>;
  using PartialOverlapFunc =
      std::function<uint64_t(const TableMetadata&, const base::UserKeyBounds&)>;

  explicit SumAggregator(AccumulateFunc f, PartialOverlapFunc partial = nullptr,
                         bool settles_with_stats = false)
      : accumulate_(std::move(f)),
        partial_(std::move(partial)),
        settles_with_stats_(settles_with_stats) {}
  bool SettlesWithStats() const override { return settles_with_stats_; }
  bool Accumulate(const TableMetadata& t, uint64_t* dst) override {
    auto [v, ok] = accumulate_(t);
    *dst += v;
    return ok;
  }
  void Merge(const uint64_t& src, uint64_t* dst) override { *dst += src; }
  void Zero(uint64_t* dst) override { *dst = 0; }
  bool HasPartialOverlap() const override { return true; }
  void AccumulatePartialOverlap(const TableMetadata& t, uint64_t* dst,
                                const base::UserKeyBounds& bounds) override {
    *dst += partial_ ? partial_(t, bounds) : accumulate_(t).first;
  }

 private:
  AccumulateFunc accumulate_;
  PartialOverlapFunc partial_;
  bool settles_with_stats_;
};

// Picks one table (nullptr: none).
class PickFileAggregator final : public AnnotationAggregator<TableMetadata*> {
 public:
  // Whether a table is eligible, and whether that answer may be cached.
  using FilterFunc = std::function<std::pair<bool, bool>(const TableMetadata&)>;
  // Whether a is to be picked rather than b.
  using CompareFunc = std::function<bool(const TableMetadata& a, const TableMetadata& b)>;

  PickFileAggregator(FilterFunc filter, CompareFunc compare)
      : filter_(std::move(filter)), compare_(std::move(compare)) {}
  bool Accumulate(const TableMetadata& t, TableMetadata** dst) override {
    auto [eligible, ok] = filter_(t);
    if (eligible) Merge(const_cast<TableMetadata*>(&t), dst);
    return ok;
  }
  // Ties keep dst, the table met first in the tree's order.
  void Merge(TableMetadata* const& src, TableMetadata** dst) override {
    if (src != nullptr && (*dst == nullptr || compare_(*src, **dst))) *dst = src;
  }
  void Zero(TableMetadata** dst) override { *dst = nullptr; }

 private:
  FilterFunc filter_;
  CompareFunc compare_;
};

// Tables per compression algorithm.
struct CompressionTypes {
  uint64_t snappy = 0;
  uint64_t zstd = 0;
  uint64_t minlz = 0;
  uint64_t none = 0;
  uint64_t unknown = 0;
  friend bool operator==(const CompressionTypes&, const CompressionTypes&) = default;
};

class CompressionTypeAggregator final : public AnnotationAggregator<CompressionTypes> {
 public:
  bool Accumulate(const TableMetadata& t, CompressionTypes* dst) override;
  void Merge(const CompressionTypes& src, CompressionTypes* dst) override;
  void Zero(CompressionTypes* dst) override { *dst = CompressionTypes{}; }
};

// An annotator summing f's values, without a partial-overlap share.
std::unique_ptr<Annotator<uint64_t>> SumAnnotator(SumAggregator::AccumulateFunc f);

// The disk-usage annotators (all files; remote; remote and never deleted): counts says whether
// a table is counted, estimate gives the bytes of a table between two user keys. A counted
// table contributes Size + EstimatedReferenceSize, or in part the estimate plus the same share
// of its reference size; an estimate that fails counts 0.
using FileSizeEstimate = std::function<Result<uint64_t>(
    const TableMetadata& t, std::string_view start, std::string_view end)>;
std::unique_ptr<Annotator<uint64_t>> NewFileSizeAnnotator(
    std::function<bool(const TableMetadata&)> counts, FileSizeEstimate estimate);

// The engine's process-wide annotators over table statistics (cached once statistics load).
Annotator<uint64_t>& RangeKeySetCounter();
Annotator<uint64_t>& DeletionCounter();
Annotator<uint64_t>& ValueBlockBytesSum();
Annotator<uint64_t>& PointDeletionBytesSum();
Annotator<uint64_t>& RangeDeletionBytesSum();
Annotator<CompressionTypes>& CompressionCounter();
// The table of an elision-only compaction: not compacting, statistics loaded, and dense in
// range deletions or deletions; the smallest largest sequence number wins.
Annotator<TableMetadata*>& ElisionCandidatePicker();
// The table marked for compaction with the smallest largest sequence number.
Annotator<TableMetadata*>& RewriteCandidatePicker();

}  // namespace varnel::manifest
