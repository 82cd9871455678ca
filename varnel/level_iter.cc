/*
 * Merges the tables of one layer into a single ordered run of point keys, holding at most one
 * table open. Positioning calls choose a table through the files_ cursor, LoadFile opens it, and
 * the SkipEmptyFile methods move to a neighbour when a table yields nothing. iter_file_ can stay
 * set while iter_ is null, which marks a table that was chosen but not opened. table_opts_ keeps a
 * bound only if it cuts into the current table, so a bound left there also tells the walk to stop.
 * exhausted_dir_ remembers which end was passed, letting Next or Prev turn back. Init comes before
 * any positioning.
 */
#include "varnel/level_iter.h"

#include <utility>

#include "varnel/error_iter.h"

namespace varnel {

using base::InternalKV;
using manifest::TableMetadata;

void LevelIter::Init(base::Context* ctx, const IterOptions& opts, const base::Comparer* comparer,
                     TableNewIters new_iters, manifest::LevelIterator files, manifest::Layer layer,
                     const InternalIterOpts& internal_opts) {
  err_ = platform::Error();
  prefix_.reset();
  iter_file_ = nullptr;
  exhausted_dir_ = 0;
  ctx_ = ctx;
  layer_ = layer;
  logger_ = opts.logger != nullptr ? opts.logger : base::DefaultLogger();
  lower_ = opts.lower_bound;
  upper_ = opts.upper_bound;
  // Replaces table_opts_ as a whole, and internal_opts_ is replaced below, so a snapshot or block
  // filter set before Init would be lost.
  table_opts_ = opts;
  table_opts_.layer = layer;
  comparer_ = comparer;
  // These point into the comparer, which must therefore outlive the iterator.
  cmp_ = &comparer->Compare;
  split_ = &comparer->Split;
  new_iters_ = std::move(new_iters);
  files_ = std::move(files);
  internal_opts_ = internal_opts;
}

// -1: the table lies wholly below the lower bound; +1: wholly at or above the upper bound.
// The table's options carry only the bounds that cut into it.
int LevelIter::InitTableBounds(const TableMetadata* t) {
  const manifest::InternalKeyBounds& b = t->PointKeyBounds();
  table_opts_.lower_bound = lower_;
  if (lower_) {
    // The lower bound is inclusive, so a table whose largest key equals it still counts as
    // overlapping.
    if ((*cmp_)(b.LargestUserKey(), *lower_) < 0) return -1;
    if ((*cmp_)(*lower_, b.SmallestUserKey()) <= 0) table_opts_.lower_bound.reset();
  }
  table_opts_.upper_bound = upper_;
  if (upper_) {
    if ((*cmp_)(b.SmallestUserKey(), *upper_) >= 0) return 1;
    // The upper bound is exclusive, so equality must keep it. With upper d, table [a,b] drops the
    // bound, table [c,d] keeps it to hide d, and table [e,f] has already returned 1.
    if ((*cmp_)(*upper_, b.LargestUserKey()) > 0) table_opts_.upper_bound.reset();
  }
  return 0;
}

// Records where range keys first come into play, for the owner of the shared state to act on. Does
// nothing once that state is initialized, or when the table's range keys lie outside the bounds.
void LevelIter::MaybeTriggerCombinedIteration(const TableMetadata* t, int dir) {
  if (t == nullptr || !t->HasRangeKeys() || combined_iter_state_ == nullptr ||
      combined_iter_state_->initialized) {
    return;
  }
  const manifest::InternalKeyBounds& rk = t->RangeKeyBounds();
  if (upper_ && (*cmp_)(rk.SmallestUserKey(), *upper_) >= 0) return;
  // A range key's end is exclusive, so one ending exactly at the lower bound covers nothing inside
  // the bounds.
  if (lower_ && (*cmp_)(rk.LargestUserKey(), *lower_) <= 0) return;
  // A table known to hold only unsets and deletions shows no range key.
  if (t->StatsValid() && t->stats.num_range_key_sets == 0) return;
  CombinedIterState& s = *combined_iter_state_;
  if (dir > 0) {
    // Keeps the key met earliest in the direction of travel: the smallest start going forward, the
    // largest end going backward. Forward, a start at m followed by one at ca leaves ca.
    if (!s.triggered || (*cmp_)(rk.SmallestUserKey(), s.key) < 0) s.key = rk.SmallestUserKey();
    s.triggered = true;
  } else if (dir < 0) {
    if (!s.triggered || (*cmp_)(rk.LargestUserKey(), s.key) > 0) s.key = rk.LargestUserKey();
    s.triggered = true;
  }
}

// Returns the first table whose point keys can reach key, or null. It starts from iter_file_ when
// stepping is allowed and from a cursor seek otherwise; stepping only goes forward, so key must
// not lie before the current table.
TableMetadata* LevelIter::FindFileGE(std::string_view key, base::SeekGEFlags flags) {
  // While combined iteration is pending a relative seek walks the tables, so that each one
  // passed over is inspected for range keys.
  const bool walk_only =
      flags.RelativeSeek() && combined_iter_state_ != nullptr && !combined_iter_state_->initialized;
  bool stepping = (flags.TrySeekUsingNext() || walk_only) && iter_file_ != nullptr;
  // Up to four tables are stepped over before giving up: if the fifth also ends before key, the
  // cursor seeks instead. A walk for range keys ignores this budget, since a seek would jump over
  // tables it has to inspect.
  int steps_left = 4;
  TableMetadata* m = stepping ? iter_file_ : files_.SeekGE(*cmp_, key);
  while (m != nullptr) {
    if (m->HasRangeKeys()) {
      MaybeTriggerCombinedIteration(m, 1);
      if (!m->HasPointKeys()) {
        m = files_.Next();
        continue;
      }
    }
    // A table with range keys may have been chosen for their extent while its point keys end
    // before key, so its point bounds are checked even after a seek.
    if ((m->HasRangeKeys() || stepping) && (*cmp_)(m->PointKeyBounds().LargestUserKey(), key) < 0) {
      if (stepping && !walk_only && steps_left == 0) {
        m = files_.SeekGE(*cmp_, key);
        stepping = false;
        continue;
      }
      steps_left--;
      m = files_.Next();
      continue;
    }
    // Every point key of a table that ends in a deletion's sentinel at key lies before key.
    base::InternalKey largest = m->PointKeyBounds().Largest();
    if (largest.IsExclusiveSentinel() && (*cmp_)(largest.user_key, key) == 0) {
      m = files_.Next();
      continue;
    }
    return m;
  }
  return nullptr;
}

// Mirror of FindFileGE with no step budget. Key is exclusive here, so a table whose smallest point
// key equals it is passed over.
TableMetadata* LevelIter::FindFileLT(std::string_view key, base::SeekLTFlags flags) {
  const bool stepping = flags.RelativeSeek() && combined_iter_state_ != nullptr &&
                        !combined_iter_state_->initialized && iter_file_ != nullptr;
  TableMetadata* m = stepping ? iter_file_ : files_.SeekLT(*cmp_, key);
  while (m != nullptr) {
    if (m->HasRangeKeys()) {
      MaybeTriggerCombinedIteration(m, -1);
      if (!m->HasPointKeys()) {
        m = files_.Prev();
        continue;
      }
    }
    if ((m->HasRangeKeys() || stepping) &&
        (*cmp_)(m->PointKeyBounds().SmallestUserKey(), key) >= 0) {
      m = files_.Prev();
      continue;
    }
    return m;
  }
  return nullptr;
}

platform::Error LevelIter::CloseTable() {
  // Close runs through iter_ before point_ is released, because iter_ may be interleaving_, which
  // reads from the iterator point_ owns.
  platform::Error err = iter_->Close();
  iter_ = nullptr;
  point_.reset();
  return err;
}

// Makes t the current table, or the nearest one in direction dir that has point keys within the
// bounds. The result tells the caller whether the table iterator kept its old position; kNone
// covers failure as well as the end, with err_ telling them apart.
LevelIter::Load LevelIter::LoadFile(TableMetadata* t, int dir) {
  if (iter_file_ == t && t != nullptr) {
    if (err_) return Load::kNone;
    // With no open iterator the same table falls through and is tried again, as the bounds or the
    // prefix may have changed since it was left unopened.
    if (iter_ != nullptr) {
      MaybeTriggerCombinedIteration(t, dir);
      return Load::kAlreadyLoaded;
    }
  }
  if (iter_ != nullptr) {
    err_ = CloseTable();
    // Done before the error check, so the receiver lets go of the old table's deletions even if
    // closing failed.
    if (range_del_setter_ != nullptr) range_del_setter_->SetRangeDelIter(nullptr);
    if (err_) return Load::kNone;
  }
  for (;;) {
    iter_file_ = t;
    if (t == nullptr) return Load::kNone;
    MaybeTriggerCombinedIteration(t, dir);
    if (!t->HasPointKeys()) {
      t = dir > 0 ? files_.Next() : files_.Prev();
      continue;
    }
    int c = InitTableBounds(t);
    if (c < 0) {
      // Going backward, the remaining tables lie lower still, so the search ends. Going forward, a
      // later table may yet reach the bounds.
      if (dir < 0) return Load::kNone;
      t = files_.Next();
      continue;
    }
    if (c > 0) {
      if (dir > 0) return Load::kNone;
      t = files_.Prev();
      continue;
    }
    break;
  }
  // A table whose smallest key's prefix sorts after the prefix cannot hold it: it stays
  // unopened, and a later seek that steps forward opens it.
  if (prefix_ && (*cmp_)(PrefixOf(t->PointKeyBounds().SmallestUserKey()), *prefix_) > 0) {
    return Load::kNone;
  }
  uint8_t kinds = kIterPointKeys;
  if (range_del_setter_ != nullptr) kinds |= kIterRangeDeletions;
  auto set = new_iters_(ctx_, *t, &table_opts_, internal_opts_, kinds);
  if (!set) {
    err_ = set.error();
    if (range_del_setter_ != nullptr) range_del_setter_->SetRangeDelIter(nullptr);
    return Load::kNone;
  }
  point_ = std::move(set->point);
  // iter_ must be non-null for a loaded table, so one without a point iterator gets an empty one.
  iter_ = point_ ? point_.get() : EmptyIter();
  if (range_del_setter_ != nullptr && set->range_deletion) {
    // The interleaving needs a position of its own in the deletions.
    auto dels = new_iters_(ctx_, *t, &table_opts_, internal_opts_, kIterRangeDeletions);
    if (!dels) {
      platform::Error err = dels.error();
      if (platform::Error cerr = CloseTable(); cerr) {
        err = platform::errors::WithSecondary(err, cerr);
      }
      if (platform::Error cerr = set->CloseAll(); cerr) {
        err = platform::errors::WithSecondary(err, cerr);
      }
      err_ = err;
      return Load::kNone;
    }
    keyspan::InterleavingIterOpts o;
    o.lower_bound = table_opts_.lower_bound;
    o.upper_bound = table_opts_.upper_bound;
    o.interleave_end_keys = true;
    keyspan::FragmentIteratorPtr spans = dels->range_deletion ? std::move(dels->range_deletion)
                                                              : keyspan::Borrow(EmptyKeyspanIter());
    interleaving_.Init(comparer_, iter_, std::move(spans), o);
    iter_ = &interleaving_;
    // Handed over last, so a failed second open leaves the receiver with nothing from this table.
    range_del_setter_->SetRangeDelIter(std::move(set->range_deletion));
  }
  return Load::kNewlyLoaded;
}

// A level that ran off the end of its tables stays there on a seek that may step: what it
// holds at or after the key lies behind it. Seeking afresh would bring back entries that the
// other levels, staying ahead, passed along with the deletions that cover them.
bool LevelIter::StaysPastTheEnd(base::SeekGEFlags flags) const {
  return flags.TrySeekUsingNext() && iter_file_ == nullptr && exhausted_dir_ == 1 && !err_;
}

InternalKV* LevelIter::SeekGE(std::string_view key, base::SeekGEFlags flags) {
  // Must precede the resets below, which clear the state this test reads.
  if (StaysPastTheEnd(flags)) return nullptr;
  err_ = platform::Error();
  exhausted_dir_ = 0;
  prefix_.reset();
  Load l = LoadFile(FindFileGE(key, flags), 1);
  if (l == Load::kNone) {
    ExhaustedForward();
    return nullptr;
  }
  // A fresh table iterator has no position to step from, so it has to seek in full. An already
  // loaded one may keep the flag.
  if (l == Load::kNewlyLoaded) flags = flags.DisableTrySeekUsingNext();
  if (InternalKV* kv = iter_->SeekGE(key, flags)) return kv;
  return SkipEmptyFileForward();
}

InternalKV* LevelIter::SeekPrefixGE(std::string_view prefix, std::string_view key,
                                    base::SeekGEFlags flags) {
  if (StaysPastTheEnd(flags)) return nullptr;
  err_ = platform::Error();
  exhausted_dir_ = 0;
  prefix_buf_.assign(prefix);
  // Views the iterator's own copy, because later Next calls still consult the prefix after the
  // caller's bytes may be gone.
  prefix_ = prefix_buf_;
  Load l = LoadFile(FindFileGE(key, flags), 1);
  if (l == Load::kNone) {
    ExhaustedForward();
    return nullptr;
  }
  if (l == Load::kNewlyLoaded) flags = flags.DisableTrySeekUsingNext();
  if (InternalKV* kv = iter_->SeekPrefixGE(*prefix_, key, flags)) return kv;
  if (iter_->Error()) return nullptr;
  return SkipEmptyFileForward();
}

InternalKV* LevelIter::SeekLT(std::string_view key, base::SeekLTFlags flags) {
  err_ = platform::Error();
  exhausted_dir_ = 0;
  prefix_.reset();
  if (LoadFile(FindFileLT(key, flags), -1) == Load::kNone) {
    ExhaustedBackward();
    return nullptr;
  }
  if (InternalKV* kv = iter_->SeekLT(key, flags)) return kv;
  return SkipEmptyFileBackward();
}

InternalKV* LevelIter::First() {
  err_ = platform::Error();
  exhausted_dir_ = 0;
  prefix_.reset();
  if (LoadFile(files_.First(), 1) == Load::kNone) {
    ExhaustedForward();
    return nullptr;
  }
  if (InternalKV* kv = iter_->First()) return kv;
  return SkipEmptyFileForward();
}

InternalKV* LevelIter::Last() {
  err_ = platform::Error();
  exhausted_dir_ = 0;
  prefix_.reset();
  if (LoadFile(files_.Last(), -1) == Load::kNone) {
    ExhaustedBackward();
    return nullptr;
  }
  if (InternalKV* kv = iter_->Last()) return kv;
  return SkipEmptyFileBackward();
}

InternalKV* LevelIter::Next() {
  // Having run off the front, the layer is entered again from its start.
  if (exhausted_dir_ == -1) {
    // With lower bound b, a Prev that ran off the front followed by Next lands on the first key at
    // or after b. The seek also clears exhausted_dir_.
    if (lower_) return SeekGE(*lower_, base::kSeekGEFlagsNone);
    return First();
  }
  if (err_ || iter_ == nullptr) return nullptr;
  if (InternalKV* kv = iter_->Next()) return kv;
  return SkipEmptyFileForward();
}

InternalKV* LevelIter::Prev() {
  if (exhausted_dir_ == 1) {
    // The upper bound is exclusive, so SeekLT on it gives the last key in range: with upper d and
    // keys c and d, Prev returns c.
    if (upper_) return SeekLT(*upper_, base::kSeekLTFlagsNone);
    return Last();
  }
  if (err_ || iter_ == nullptr) return nullptr;
  if (InternalKV* kv = iter_->Prev()) return kv;
  return SkipEmptyFileBackward();
}

InternalKV* LevelIter::NextPrefix(std::string_view succ) {
  if (err_ || iter_ == nullptr) return nullptr;
  if (InternalKV* kv = iter_->NextPrefix(succ)) return kv;
  if (iter_->Error()) return nullptr;
  // The upper bound lies in this table: nothing after it can be wanted.
  if (table_opts_.upper_bound) {
    ExhaustedForward();
    return nullptr;
  }
  // succ lies ahead of the current position, so the search for its table can step on from this
  // one.
  Load l = LoadFile(
      FindFileGE(succ, base::kSeekGEFlagsNone.EnableTrySeekUsingNext().EnableRelativeSeek()), 1);
  if (l == Load::kNone) {
    ExhaustedForward();
    return nullptr;
  }
  if (InternalKV* kv = iter_->SeekGE(succ, base::kSeekGEFlagsNone)) return kv;
  return SkipEmptyFileForward();
}

// Called when the current table has no further key to give. Loops because the next table may also
// turn out empty within the bounds; a table error stops it, leaving the error for Error() to
// report.
InternalKV* LevelIter::SkipEmptyFileForward() {
  for (;;) {
    if (iter_->Error()) return nullptr;
    if (table_opts_.upper_bound) {
      ExhaustedForward();
      return nullptr;
    }
    // Later tables start past this one's largest key, so past the prefix too.
    if (prefix_ && (*cmp_)(PrefixOf(iter_file_->PointKeyBounds().LargestUserKey()), *prefix_) > 0) {
      ExhaustedForward();
      return nullptr;
    }
    if (LoadFile(files_.Next(), 1) == Load::kNone) {
      ExhaustedForward();
      return nullptr;
    }
    if (InternalKV* kv = iter_->First()) return kv;
  }
}

InternalKV* LevelIter::SkipEmptyFileBackward() {
  for (;;) {
    if (iter_->Error()) return nullptr;
    // The lower bound cuts into this table, so earlier tables lie wholly below it.
    if (table_opts_.lower_bound) {
      ExhaustedBackward();
      return nullptr;
    }
    if (LoadFile(files_.Prev(), -1) == Load::kNone) {
      ExhaustedBackward();
      return nullptr;
    }
    if (InternalKV* kv = iter_->Last()) return kv;
  }
}

void LevelIter::SetBounds(std::optional<std::string_view> lower,
                          std::optional<std::string_view> upper) {
  lower_ = lower;
  upper_ = upper;
  if (iter_ == nullptr) return;
  // A table that still overlaps stays open under its narrowed bounds. Otherwise it is closed but
  // iter_file_ is kept, so a later seek can open it again.
  if (InitTableBounds(iter_file_) == 0) {
    iter_->SetBounds(table_opts_.lower_bound, table_opts_.upper_bound);
    return;
  }
  err_ = CloseTable();
  if (range_del_setter_ != nullptr) range_del_setter_->SetRangeDelIter(nullptr);
}

platform::Error LevelIter::Close() {
  // With no table open, err_ is left alone, so an earlier failure to open one is returned from
  // here.
  if (iter_ != nullptr) err_ = CloseTable();
  if (range_del_setter_ != nullptr) range_del_setter_->SetRangeDelIter(nullptr);
  return err_;
}

platform::Error LevelIter::Error() {
  if (err_) return err_;
  if (iter_ != nullptr) return iter_->Error();
  return platform::Error();
}

void LevelIter::SetContext(const base::Context* ctx) {
  // Stored as well as forwarded, so tables opened later receive the new context too.
  ctx_ = const_cast<base::Context*>(ctx);
  if (iter_ != nullptr) iter_->SetContext(ctx);
}

std::string LevelIter::String() {
  std::string f = iter_file_ != nullptr ? base::String(iter_file_->table_num) : "<nil>";
  return layer_.String() + ": fileNum=" + f;
}

void LevelIter::DebugTree(treeprinter::Node tp) {
  treeprinter::Node n = tp.Child(base::DebugNodeText("varnel::LevelIter", this) + " " + String());
  if (iter_ != nullptr) iter_->DebugTree(n);
}

}  // namespace varnel
