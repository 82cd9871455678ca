/*
 * Carries a version from its place in the list to its destruction, and answers questions about its
 * tables. When the count reaches zero the version is unlinked under the list's mutex, releases
 * what its levels and blob files hold, passes the files nobody needs any more to the callback and
 * deletes itself. Queries treat L0 apart from the other levels, because its tables may overlap in
 * keys and are ordered by sequence number. The ordering checks stop at the first fault, and a
 * version's own check adds its full text to the error.
 */
#include "varnel/internal/manifest/version.h"

#include <mutex>

#include "varnel/internal/base/error.h"

namespace varnel::manifest {

namespace errors = platform::errors;
using platform::ThrowPanic;

int LayerLevel(const Layer& l) {
  switch (l.kind) {
    case Layer::kLevel:
      return l.value;
    case Layer::kL0Sublevel:
      return 0;
    case Layer::kFlushableIngests:
      ThrowPanic("flushable ingests layer");
    default:
      ThrowPanic("invalid layer");
  }
}

int LayerSublevel(const Layer& l) {
  if (l.kind != Layer::kL0Sublevel) ThrowPanic("not an L0 sublevel layer");
  return l.value;
}

// ---- references and the list

bool Version::DropRef() {
  // fetch_sub returns the old count, so n is what remains. The acquire-release order makes
  // everything other threads did before dropping their references visible to the thread that
  // destroys the version.
  int32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n < 0) platform::Panicf("varnel: inconsistent reference count: %d", n);
  if (n > 0) return false;
  // The list's root is never linked, so it fails here too.
  if (list_ == nullptr) ThrowPanic("varnel: version list is inconsistent");
  return true;
}

void Version::Unref() {
  if (!DropRef()) return;
  // Only the last reference takes the lock. The guard refers to the list's mutex and to nothing
  // inside the version, so it can still unlock after Dead has deleted this.
  std::unique_lock<platform::sync::Mutex> g;
  // Has to come before Remove, which clears list_. A list that was never given a mutex is changed
  // without locking.
  if (list_->mu() != nullptr) g = std::unique_lock(*list_->mu());
  list_->Remove(this);
  Dead();
}

void Version::UnrefLocked() {
  if (!DropRef()) return;
  list_->Remove(this);
  Dead();
}

// The version must have been allocated with new. Files are released first so that the callback
// gets the complete set; after the delete no member may be touched, and both callers return at
// once.
void Version::Dead() {
  ObsoleteFiles obsolete = UnrefFiles();
  if (deleted) deleted(std::move(obsolete));
  delete this;
}

ObsoleteFiles Version::UnrefFiles() {
  ObsoleteFiles obsolete;
  for (LevelMetadata& l : levels) l.Release(obsolete);
  // A table with range keys is in both arrays, so both are released into the same set.
  for (LevelMetadata& l : range_key_levels) l.Release(obsolete);
  blob_files.Release(obsolete);
  return obsolete;
}

void VersionList::PushBack(Version* v) {
  if (v->list_ != nullptr || v->prev_ != nullptr || v->next_ != nullptr) {
    ThrowPanic("varnel: version list is inconsistent");
  }
  // The root closes the ring, so inserting just before it appends at the newest end. An empty list
  // needs no special case, as root_.prev_ is then the root itself.
  v->prev_ = root_.prev_;
  v->prev_->next_ = v;
  v->next_ = &root_;
  v->next_->prev_ = v;
  v->list_ = this;
}

void VersionList::Remove(Version* v) {
  if (v == &root_) ThrowPanic("varnel: cannot remove version list root node");
  if (v->list_ != this) ThrowPanic("varnel: version list is inconsistent");
  v->prev_->next_ = v->next_;
  v->next_->prev_ = v->prev_;
  // Cleared links make a second Remove fail the list check and let PushBack accept the version as
  // unlinked.
  v->next_ = nullptr;
  v->prev_ = nullptr;
  v->list_ = nullptr;
}

std::unique_ptr<Version> NewInitialVersion(const base::Comparer* cmp) {
  auto v = std::make_unique<Version>();
  // Only the pointer is kept, so the comparer must outlive the version.
  v->cmp = cmp;
  for (int l = 0; l < kNumLevels; l++) {
    v->levels[l] = LevelMetadata::Make(cmp->Compare, l, {});
    v->range_key_levels[l] = LevelMetadata::Make(cmp->Compare, l, {});
  }
  return v;
}

// ---- queries

LevelSlice Version::Overlaps(int level, const base::UserKeyBounds& bounds) const {
  if (level < 0 || level >= kNumLevels) ThrowPanic("invalid level");
  const base::Compare& c = cmp->Compare;
  if (level > 0) return levels[level].Slice().Overlaps(c, bounds);

  std::vector<TablePtr> l0;
  l0.reserve(size_t(levels[0].Len()));
  levels[0].tree().All([&](const TablePtr& t) {
    l0.push_back(t);
    return true;
  });
  std::vector<bool> selected(l0.size());
  base::UserKeyBounds b = bounds;
  // Selecting a table can widen the bounds and bring in tables passed over earlier, so passes
  // repeat until one widens nothing. Take bounds [c, d] and tables [a, b], then [b, c]: the first
  // pass picks only the second table and moves the start to b, the next picks the first table and
  // moves it to a, and the third changes nothing. Only a newly selected table can cause another
  // pass, so the loop ends.
  for (;;) {
    bool restart = false;
    for (size_t i = 0; i < l0.size(); i++) {
      if (selected[i]) continue;
      const TableMetadata& t = *l0[i];
      if (!t.Overlaps(c, b)) continue;
      selected[i] = true;
      base::UserKeyBounds tb = t.UserKeyBounds();
      // An unset start is already unbounded and cannot widen.
      if (b.start && c(*tb.start, *b.start) < 0) {
        b.start = tb.start;
        restart = true;
      }
      // Inclusiveness counts as well: an end of d) does not cover a real key at d, so it becomes
      // d].
      if (!b.end.IsUpperBoundForInternalKey(c, t.Largest())) {
        b.end = tb.end;
        restart = true;
      }
    }
    if (!restart) break;
  }
  std::vector<TablePtr> out;
  for (size_t i = 0; i < l0.size(); i++) {
    if (selected[i]) out.push_back(l0[i]);
  }
  // Built and released at once: the version keeps every table referenced, so the release
  // frees no file, and the slice keeps the nodes readable.
  BTree<TablePtr> tree(BTreeCmpSeqNum());
  // An insert error here is a broken invariant that the caller could not act on, so it panics.
  for (const TablePtr& t : out) {
    if (Error err = tree.Insert(t); err) ThrowPanic(err.Message());
  }
  LevelSlice s = LevelSlice::Unbounded(tree.Iter());
  tree.Release(AssertNoObsoleteFiles());
  return s;
}

bool Version::Contains(int level, const TableMetadata* t) const {
  bool found = false;
  auto look = [&](TableMetadata* x) {
    found = x == t;
    return !found;
  };
  if (level == 0) {
    levels[0].All(look);
  } else {
    // The same object has the same bounds, so on a sorted level only tables overlapping t need a
    // look. For L0 a plain scan is simpler than Overlaps, which would widen the bounds and build a
    // tree.
    Overlaps(level, t->UserKeyBounds()).All(look);
  }
  return found;
}

void Version::AllLevelsAndSublevels(const std::function<bool(Layer, const LevelSlice&)>& fn) const {
  for (int i = int(l0_sublevel_files.size()) - 1; i >= 0; i--) {
    // Stops the whole visit, levels 1 and up included.
    if (!fn(L0Sublevel(i), l0_sublevel_files[i])) return;
  }
  for (int l = 1; l < kNumLevels; l++) {
    if (!fn(Level(l), levels[l].Slice())) return;
  }
}

Error CheckOrdering(const base::Comparer& cmp, Layer layer, LevelIterator it) {
  const base::FormatKey& fmt = cmp.FormatKey;
  // Tables of L0 as a whole may overlap, so only their sequence order is checked here. A sub-level
  // is another kind of layer and takes the key checks below.
  if (layer == Level(0)) {
    TableMetadata* prev = it.First();
    if (prev == nullptr) return {};
    for (TableMetadata* f = it.Next(); f != nullptr; prev = f, f = it.Next()) {
      // Two neighbours that both have a largest sequence number of 0 are accepted in either order.
      if (prev->largest_seq_num == 0 && f->largest_seq_num == 0) continue;
      if (prev->CmpSeqNum(*f) < 0) continue;
      return base::CorruptionErrorf(
          "L0 files %s and %s are not properly ordered: <#%llu-#%llu> vs <#%llu-#%llu>",
          base::String(prev->table_num).c_str(), base::String(f->table_num).c_str(),
          (unsigned long long)prev->smallest_seq_num, (unsigned long long)prev->largest_seq_num,
          (unsigned long long)f->smallest_seq_num, (unsigned long long)f->largest_seq_num);
    }
    return {};
  }
  TableMetadata* prev = nullptr;
  for (TableMetadata* f = it.First(); f != nullptr; prev = f, f = it.Next()) {
    if (Error err = f->Validate(cmp.Compare, fmt); err) {
      return errors::Wrapf(err, "%s ", layer.String().c_str());
    }
    if (prev == nullptr) continue;
    auto describe = [&](const char* what) {
      return base::CorruptionErrorf(
          "%s files %s and %s %s: [%s-%s] vs [%s-%s]", layer.String().c_str(),
          base::String(prev->table_num).c_str(), base::String(f->table_num).c_str(), what,
          prev->Smallest().Pretty(fmt).c_str(), prev->Largest().Pretty(fmt).c_str(),
          f->Smallest().Pretty(fmt).c_str(), f->Largest().Pretty(fmt).c_str());
    };
    if (prev->CmpSmallestKey(*f, cmp.Compare) >= 0) return describe("are not properly ordered");
    // Neighbours may share a user key only if the first one ends before it: [a, c) followed by [c,
    // e] passes, [a, c] followed by [c, e] overlaps.
    int c = cmp.Compare(prev->Largest().user_key, f->Smallest().user_key);
    if (c > 0 || (c == 0 && !prev->Largest().IsExclusiveSentinel())) {
      return describe("have overlapping ranges");
    }
  }
  return {};
}

Error Version::CheckOrdering() const {
  Error err;
  // The condition on err in both loops keeps the first fault from being overwritten by a later
  // check.
  for (int i = int(l0_sublevel_files.size()) - 1; i >= 0 && !err; i--) {
    err = manifest::CheckOrdering(*cmp, L0Sublevel(i), l0_sublevel_files[i].Iter());
  }
  for (int l = 0; l < kNumLevels && !err; l++) {
    err = manifest::CheckOrdering(*cmp, Level(l), levels[l].Iter());
  }
  if (!err) return {};
  return base::CorruptionErrorf("%s\n%s", err.Message().c_str(), DebugString().c_str());
}

base::UserKeyBounds ExtendKeyRange(const base::Compare& cmp, base::UserKeyBounds bounds,
                                   const std::vector<LevelSlice>& slices) {
  for (const LevelSlice& s : slices) {
    s.All([&](TableMetadata* t) {
      bounds = bounds.Union(cmp, t->UserKeyBounds());
      return true;
    });
  }
  return bounds;
}

base::UserKeyBounds KeyRange(const base::Compare& cmp, const std::vector<LevelSlice>& slices) {
  return ExtendKeyRange(cmp, base::UserKeyBounds{}, slices);
}

// ---- text

std::string Version::Text(const base::FormatKey& fmt, bool verbose) const {
  std::string s;
  auto line = [&](TableMetadata* t) {
    s += "  " + t->DebugString(fmt, verbose) + "\n";
    return true;
  };
  // L0 tables are listed under their sub-levels when these exist. Otherwise the branch below
  // prints them from levels[0], so that they do not vanish from the text.
  if (!l0_sublevel_files.empty()) {
    for (int i = int(l0_sublevel_files.size()) - 1; i >= 0; i--) {
      s += errors::Format("L0.%d:\n", i);
      l0_sublevel_files[i].All(line);
    }
  } else if (!levels[0].Empty()) {
    s += "L0 (no sublevels yet):\n";
    levels[0].All(line);
  }
  for (int l = 1; l < kNumLevels; l++) {
    if (levels[l].Empty()) continue;
    s += errors::Format("L%d:\n", l);
    levels[l].All(line);
  }
  if (blob_files.Count() > 0) {
    s += "Blob files:\n";
    blob_files.All([&](const BlobFileMetadata& b) {
      s += "  " + b.String() + "\n";
      return true;
    });
  }
  return s;
}

std::string Version::String() const { return Text(cmp->FormatKey, false); }
std::string Version::DebugString() const { return Text(cmp->FormatKey, true); }
std::string Version::DebugStringFormatKey(const base::FormatKey& fmt) const {
  return Text(fmt, true);
}

}  // namespace varnel::manifest
