/*
 * Keeps a min-heap of frontiers ordered by key and uses it to tell an output splitter when the key
 * stream crosses a boundary. Frontiers::Advance fires the splitter's callback, which notes the
 * boundary reached and moves on to the next one. ShouldSplitBefore then consumes that note and
 * weighs it against the table's size. For each key, Advance must therefore run before
 * ShouldSplitBefore.
 */
#include "varnel/internal/compact/splitting.h"

#include <algorithm>

#include "platform/errors/errors.h"
#include "varnel/internal/manifest/table_metadata.h"

namespace varnel::compact {

// The heap stores this address, so the frontier must stay in place while it has a key. Having a
// key and being in the heap go together.
void Frontier::Init(Frontiers* container, std::optional<std::string_view> key, ReachedFn reached) {
  container_ = container;
  key_ = key;
  reached_ = std::move(reached);
  if (key_) container_->Push(this);
}

void Frontier::Update(std::optional<std::string_view> key) {
  const bool active = key_.has_value();
  key_ = key;
  if (!active) {
    if (key_) container_->Push(this);
    return;
  }
  // The heap records no positions in its frontiers, so the slot is found by a linear search.
  auto& items = container_->items_;
  auto it = std::find(items.begin(), items.end(), this);
  if (it == items.end()) platform::ThrowPanic("unreachable");
  const size_t i = size_t(it - items.begin());
  if (key_) {
    container_->Fix(i);
  } else {
    container_->Remove(i);
  }
}

void Frontiers::Push(Frontier* f) {
  items_.push_back(f);
  Up(items_.size() - 1);
}

void Frontiers::Up(size_t j) {
  while (j > 0) {
    size_t parent = (j - 1) / 2;
    if (parent == j || !Less(j, parent)) break;
    std::swap(items_[parent], items_[j]);
    j = parent;
  }
}

// Sifts within the first n items only and reports whether the item moved. Callers try Up only if
// it did not.
bool Frontiers::Down(size_t i0, size_t n) {
  size_t i = i0;
  for (;;) {
    size_t j1 = 2 * i + 1;
    if (j1 >= n) break;
    size_t j = j1;
    if (size_t j2 = j1 + 1; j2 < n && Less(j2, j1)) j = j2;
    if (!Less(j, i)) break;
    std::swap(items_[i], items_[j]);
    i = j;
  }
  return i > i0;
}

void Frontiers::Fix(size_t i) {
  if (!Down(i, items_.size())) Up(i);
}

// The leaving item is swapped to slot n, outside the range that Down and Up compare. This matters
// because its key may already be empty, and Less dereferences keys.
void Frontiers::Remove(size_t i) {
  const size_t n = items_.size() - 1;
  if (n != i) {
    std::swap(items_[i], items_[n]);
    if (!Down(i, n)) Up(i);
  }
  items_.pop_back();
}

// Repeats until the smallest key lies beyond key, so a frontier can fire several times in one
// call. The callback must not alter the heap, as its frontier is expected to be at slot 0
// afterwards.
void Frontiers::Advance(std::string_view key) {
  while (!items_.empty() && cmp_(key, *items_[0]->key_) >= 0) {
    Frontier* f = items_[0];
    f->key_ = f->reached_(key);
    if (f->key_) {
      Fix(0);
    } else {
      Remove(0);
    }
  }
}

std::string Frontiers::String() const {
  std::string s;
  for (const Frontier* f : items_) {
    if (!s.empty()) s += ' ';
    s += base::FormatBytes(*f->key_);
  }
  return s;
}

OutputSplitter::OutputSplitter(const base::Compare& cmp, std::optional<std::string_view> start_key,
                               std::optional<std::string_view> limit, uint64_t target_file_size,
                               Frontiers* frontiers, manifest::LevelIterator grandparents)
    : cmp_(cmp), target_file_size_(target_file_size), grandparent_level_(std::move(grandparents)) {
  if (start_key) start_key_.emplace(*start_key);
  if (limit && !limit->empty()) limit_.emplace(*limit);
  const manifest::TableMetadata* t = nullptr;
  if (start_key_) {
    t = grandparent_level_.SeekGE(cmp_, *start_key_);
    // A grandparent table that already holds the start key gives no boundary.
    if (t != nullptr && cmp_(t->UserKeyBounds().start.value_or(""), *start_key_) <= 0) {
      t = grandparent_level_.Next();
    }
  } else {
    t = grandparent_level_.First();
  }
  SetNextBoundary(t);
  // Starts without a key and stays out of the heap until the first ShouldSplitBefore call, so
  // Advance cannot fire it earlier.
  frontier_.Init(frontiers, std::nullopt,
                 [this](std::string_view key) { return BoundaryReached(key); });
}

// A grandparent must start strictly below the limit to count. With limit f and tables at c, e and
// g, the boundaries are c, e, then f as the limit.
void OutputSplitter::SetNextBoundary(const manifest::TableMetadata* t) {
  if (t != nullptr) {
    std::string_view smallest = t->UserKeyBounds().start.value_or("");
    if (!limit_ || cmp_(smallest, *limit_) < 0) {
      next_boundary_ = Boundary{smallest, true};
      return;
    }
  }
  if (limit_) {
    next_boundary_ = Boundary{*limit_, false};
  } else {
    next_boundary_.reset();
  }
}

std::optional<std::string_view> OutputSplitter::BoundaryReached(std::string_view) {
  // If one step crosses several boundaries, each overwrites the last: going from b to g1 past c, e
  // and g leaves g.
  reached_boundary_ = next_boundary_;
  if (next_boundary_ && next_boundary_->is_grandparent) {
    grandparent_boundaries_observed_++;
    SetNextBoundary(grandparent_level_.Next());
    if (next_boundary_) return next_boundary_->key;
    return std::nullopt;
  }
  next_boundary_.reset();
  return std::nullopt;
}

bool OutputSplitter::ShouldSplitBasedOnSize(uint64_t s, bool reached_grandparent) const {
  const uint64_t t = target_file_size_;
  if (s < t / 2) return false;
  if (s >= 2 * t) return true;
  if (reached_grandparent) {
    // The more grandparent boundaries a table has crossed, the fuller it must be before one of
    // them ends it. k = 0 wraps to the largest step, as the count is unsigned.
    const uint64_t k1 = std::min<uint64_t>(grandparent_boundaries_observed_ - 1, 8);
    // With a 64 MiB target, the second boundary needs 55 % (35.2 MiB) and the third 60 % (38.4
    // MiB). The cap of 8 steps holds this at 90 %.
    return s >= t * (50 + 5 * k1) / 100;
  }
  // Between one and two targets, a grandparent boundary still ahead is worth waiting for; the
  // limit is not.
  if (s >= t) return !(next_boundary_ && next_boundary_->is_grandparent);
  return false;
}

bool OutputSplitter::ShouldSplitBefore(std::string_view key, uint64_t estimated_size,
                                       const std::function<bool(std::string_view)>& same_user_key) {
  // Boundaries at or below the first key are passed by hand, because the frontier was not yet
  // active. Later ones arrive through Advance.
  if (!should_split_called_) {
    should_split_called_ = true;
    while (next_boundary_ && cmp_(next_boundary_->key, key) <= 0) BoundaryReached(key);
    frontier_.Update(next_boundary_ ? std::optional<std::string_view>(next_boundary_->key)
                                    : std::nullopt);
  }
  // Taken and cleared together, so a boundary that finds the table too small is not offered again
  // for the next key.
  std::optional<Boundary> reached = reached_boundary_;
  reached_boundary_.reset();
  if (reached && !reached->is_grandparent) {
    split_key_.emplace(reached->key);
    return true;
  }
  const bool at_grandparent = reached.has_value();
  if (!ShouldSplitBasedOnSize(estimated_size, at_grandparent)) return false;
  if (at_grandparent) {
    // The table ends at the boundary itself, not at key: reaching i1 past boundary i splits at i.
    split_key_.emplace(reached->key);
    return true;
  }
  // Away from a boundary, splitting must not separate versions of one user key, nor end a table at
  // its own start key. Both hold even beyond twice the target.
  if ((start_key_ && cmp_(key, *start_key_) <= 0) || same_user_key(key)) return false;
  split_key_.emplace(key);
  return true;
}

std::optional<std::string_view> OutputSplitter::SplitKey() const {
  if (split_key_) return std::string_view(*split_key_);
  if (limit_) return std::string_view(*limit_);
  return std::nullopt;
}

}  // namespace varnel::compact
