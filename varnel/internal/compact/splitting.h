// Deciding where a compaction's output tables end.
//
// A Frontiers heap holds frontiers: user keys at which a callback fires once the compaction's
// key stream (every input key, including those dropped) reaches them. The output splitter puts
// its next boundary there (a grandparent table's smallest key, or the hard limit), so crossing
// a boundary costs nothing per key.
//
// One compaction task uses a heap, its frontiers and its splitters.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/internal/base/comparer.h"
#include "varnel/internal/manifest/level_metadata.h"

namespace varnel::compact {

class Frontiers;

class Frontier {
 public:
  // Called with the key the stream reached; gives the next key to fire at, or none to
  // deactivate. The returned bytes must stay valid while the frontier waits on them.
  using ReachedFn = std::function<std::optional<std::string_view>(std::string_view)>;

  Frontier() = default;
  Frontier(const Frontier&) = delete;
  Frontier& operator=(const Frontier&) = delete;

  void Init(Frontiers* container, std::optional<std::string_view> key, ReachedFn reached);
  // Moves to key; none removes an active frontier from the heap.
  void Update(std::optional<std::string_view> key);
  const std::optional<std::string_view>& key() const { return key_; }

 private:
  friend class Frontiers;
  Frontiers* container_ = nullptr;
  std::optional<std::string_view> key_;
  ReachedFn reached_;
};

class Frontiers {
 public:
  Frontiers() = default;
  Frontiers(const Frontiers&) = delete;
  Frontiers& operator=(const Frontiers&) = delete;

  void Init(const base::Compare& cmp) { cmp_ = cmp; }
  // Fires, in ascending order, every frontier whose key is at or below key.
  void Advance(std::string_view key);
  size_t size() const { return items_.size(); }
  std::string String() const;

 private:
  friend class Frontier;
  bool Less(size_t i, size_t j) const { return cmp_(*items_[i]->key_, *items_[j]->key_) < 0; }
  void Push(Frontier* f);
  void Fix(size_t i);
  void Remove(size_t i);
  void Up(size_t j);
  bool Down(size_t i, size_t n);

  base::Compare cmp_;
  std::vector<Frontier*> items_;
};

// Decides, before every key written, whether the current output table ends there. One per
// output table.
class OutputSplitter {
 public:
  // limit: a hard upper bound that no table crosses (none or empty: no limit). grandparents is
  // an iterator over the level below the output level.
  OutputSplitter(const base::Compare& cmp, std::optional<std::string_view> start_key,
                 std::optional<std::string_view> limit, uint64_t target_file_size,
                 Frontiers* frontiers, manifest::LevelIterator grandparents);
  OutputSplitter(const OutputSplitter&) = delete;
  OutputSplitter& operator=(const OutputSplitter&) = delete;
  ~OutputSplitter() { frontier_.Update(std::nullopt); }

  // Whether the table must end before key. same_user_key(key): key's user key equals that of
  // the last key written.
  bool ShouldSplitBefore(std::string_view key, uint64_t estimated_size,
                         const std::function<bool(std::string_view)>& same_user_key);
  // The exclusive upper bound of the finished table: the split key, else the limit (or none).
  // Valid while the splitter lives.
  std::optional<std::string_view> SplitKey() const;
  // Takes the frontier off the heap, so that it never fires for the next table.
  void Deactivate() { frontier_.Update(std::nullopt); }

 private:
  struct Boundary {
    std::string_view key;
    bool is_grandparent = false;
  };

  void SetNextBoundary(const manifest::TableMetadata* t);
  std::optional<std::string_view> BoundaryReached(std::string_view key);
  bool ShouldSplitBasedOnSize(uint64_t estimated_size, bool reached_grandparent) const;

  base::Compare cmp_;
  std::optional<std::string> start_key_;
  std::optional<std::string> limit_;
  uint64_t target_file_size_;
  Frontier frontier_;
  bool should_split_called_ = false;
  std::optional<Boundary> next_boundary_;
  std::optional<Boundary> reached_boundary_;
  uint64_t grandparent_boundaries_observed_ = 0;
  manifest::LevelIterator grandparent_level_;
  std::optional<std::string> split_key_;
};

}  // namespace varnel::compact
