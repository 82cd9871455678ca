/*
 * Scans one pinned state of the store and passes raw internal keys to the caller's visitors.
 * ScanStore gathers memtables, version and sequence number into a ScanReadEnv; ScanInternal checks
 * the bounds, builds a ScanInternalIterator, runs ScanInternalImpl and closes the iterator. When a
 * shared or external visitor is set, tables of the lowest levels are first cut to the scan's range
 * and handed over as descriptions, and the iterator leaves those tables out. The remaining keys
 * then come from one stack of merging and interleaving iterators. Both halves take their boundary
 * from ScanSkipLevel, so a change to one must be matched in the other.
 */
#include "varnel/scan_internal.h"

#include <algorithm>
#include <utility>

#include "platform/defer/defer.h"
#include "platform/text/text.h"
#include "varnel/db_impl.h"
#include "varnel/errors.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/keyspan/interleaving_iter.h"
#include "varnel/internal/keyspan/keyspanimpl/level_iter.h"
#include "varnel/internal/keyspan/keyspanimpl/merging_iter.h"
#include "varnel/internal/keyspan/truncate_iter.h"
#include "varnel/internal/rangekeystack/rangekeystack.h"
#include "varnel/level_iter.h"
#include "varnel/merging_iter.h"
#include "varnel/point_collapsing_iter.h"

namespace varnel {

using base::InternalKey;
using base::InternalKeyKind;
using platform::Error;
using platform::Result;
using platform::Unexpected;

namespace {

const char kBoundsRequired[] =
    "lower and upper bounds must be specified in skip-shared iteration mode";

// In a SharedSSTMeta an empty user key means "no bound of this kind". The truncation code relies
// on this to tell a table without point keys or without range keys from one that has them.
bool IsEmptyKey(const InternalKey& k) { return k.user_key.empty(); }

// Wrapping keeps ErrSkipSharedIteration in the error's chain, so a caller can recognise the kind
// of failure whatever the context text says.
Error SkipSharedError(const std::string& context) {
  return platform::errors::Wrap(ErrSkipSharedIteration(), context);
}

// Pads to at least six digits: 7 gives "000007", while 1234567 is printed whole. A 64-bit number
// has at most 20 digits, so the buffer is large enough.
std::string FileNumText(base::DiskFileNum n) {
  char buf[32];
  snprintf(buf, sizeof buf, "%06llu", static_cast<unsigned long long>(uint64_t(n)));
  return buf;
}

}  // namespace

// --- table descriptions ---

std::string* SharedSSTMeta::BufOf(const InternalKey* key) {
  // The key is identified by its address, and its position in this array is the index of its
  // buffer in bufs_. The order may be anything, but it must stay the same for the life of an
  // object, or two keys would share a buffer.
  const InternalKey* keys[] = {&smallest,           &largest,
                               &smallest_range_key, &largest_range_key,
                               &smallest_point_key, &largest_point_key};
  for (int i = 0; i < 6; i++) {
    if (keys[i] == key) return &bufs_[i];
  }
  // Reached when the key passed in belongs to another description, for example a copy's field used
  // with the original.
  platform::ThrowPanic("varnel: not a key of the description");
}

// Copies the key's bytes into the description's own buffer and points the field at them, so the
// description outlives the iterator or table the key came from. The buffer is assigned before the
// view is taken, because assigning may move its storage. An empty key also gets a zero trailer, so
// that an absent bound has one form.
void SharedSSTMeta::Set(InternalKey* key, const InternalKey& k) {
  std::string* buf = BufOf(key);
  buf->assign(k.user_key);
  key->user_key = *buf;
  key->trailer = k.user_key.empty() ? base::InternalKeyTrailer(0) : k.trailer;
}

// A memberwise copy would leave the key views pointing into the other object's buffers, so each
// key goes through Set. The backing handle is shared between the copies, not duplicated: closing
// it through one closes it for both.
SharedSSTMeta& SharedSSTMeta::operator=(const SharedSSTMeta& o) {
  if (this == &o) return *this;
  backing = o.backing;
  level = o.level;
  size = o.size;
  table_num = o.table_num;
  Set(&smallest, o.smallest);
  Set(&largest, o.largest);
  Set(&smallest_range_key, o.smallest_range_key);
  Set(&largest_range_key, o.largest_range_key);
  Set(&smallest_point_key, o.smallest_point_key);
  Set(&largest_point_key, o.largest_point_key);
  return *this;
}

// Fills in what the table's metadata knows and resets the backing and level, which the caller must
// set afterwards. Bounds of an absent key kind are cleared explicitly, since the object may still
// hold those of an earlier table.
void SharedSSTMeta::CloneFromFileMeta(const manifest::TableMetadata& t) {
  backing.reset();
  level = 0;
  Set(&smallest, t.Smallest());
  Set(&largest, t.Largest());
  if (t.HasPointKeys()) {
    Set(&smallest_point_key, t.PointKeyBounds().Smallest());
    Set(&largest_point_key, t.PointKeyBounds().Largest());
  } else {
    Set(&smallest_point_key, InternalKey());
    Set(&largest_point_key, InternalKey());
  }
  if (t.HasRangeKeys()) {
    Set(&smallest_range_key, t.RangeKeyBounds().Smallest());
    Set(&largest_range_key, t.RangeKeyBounds().Largest());
  } else {
    Set(&smallest_range_key, InternalKey());
    Set(&largest_range_key, InternalKey());
  }
  size = t.size;
  table_num = t.table_num;
}

// Orders by level number, lowest first. The sort is not stable, so tables of the same level may
// come out in any order.
void SortSharedByLevel(std::vector<SharedSSTMeta>* tables) {
  std::sort(tables->begin(), tables->end(),
            [](const SharedSSTMeta& a, const SharedSSTMeta& b) { return a.level < b.level; });
}

// Describes a shared table as if it held only the keys in [lower, upper). Starts from the table's
// full bounds and, where the scan cuts into them, opens the table and seeks to find the real first
// and last keys left. On success the caller receives an open backing handle, unless skip is set,
// in which case the handle has already been closed and dropped.
Result<TruncatedShared> TruncateSharedFile(const ScanReadEnv& env, std::string_view lower,
                                           std::string_view upper, int level,
                                           const manifest::TableMetadata& table,
                                           const objstorage::ObjectMetadata& obj) {
  const base::Compare& cmp = env.comparer->Compare;
  TruncatedShared out;
  SharedSSTMeta& sst = out.meta;
  sst.CloneFromFileMeta(table);
  sst.level = uint8_t(level);
  auto handle = env.provider->RemoteObjectBacking(obj);
  if (!handle) return Unexpected(handle.error());
  sst.backing = std::shared_ptr<objstorage::RemoteObjectBackingHandle>(std::move(*handle));
  // The caller gets only the error and no description, so the backing handle has to be closed
  // here.
  auto fail = [&](Error err) -> Result<TruncatedShared> {
    sst.backing->Close();
    return Unexpected(std::move(err));
  };

  const bool cut_lower = cmp(lower, table.Smallest().user_key) > 0;
  // The upper bound is exclusive. With upper "m", a table ending at "p" or at a point key "m" must
  // be cut; one ending at "k", or at an exclusive sentinel on "m", already fits.
  const bool cut_upper =
      cmp(upper, table.Largest().user_key) < 0 ||
      (cmp(upper, table.Largest().user_key) == 0 && !table.Largest().IsExclusiveSentinel());
  // The table lies wholly within the scan, so its recorded bounds and size hold and it need not be
  // opened.
  if (!cut_lower && !cut_upper) return out;

  if (level < 0 || level >= manifest::kNumLevels) platform::ThrowPanic("invalid level");
  IterOptions io;
  io.lower_bound = lower;
  io.upper_bound = upper;
  io.layer = manifest::Level(level);
  auto set = env.file_cache->NewIters(env.ctx, table, &io, InternalIterOpts{},
                                      kIterPointKeys | kIterRangeDeletions | kIterRangeKeys);
  if (!set) return fail(set.error());
  IterSet iters = std::move(*set);
  // Spans can reach across the scan's bounds, so they are clipped before any seek. A range
  // deletion [a, z) in a scan of [c, m) then reports c and m as its ends.
  const base::UserKeyBounds bounds = base::UserKeyBoundsEndExclusive(lower, upper);
  if (iters.range_deletion) {
    iters.range_deletion = keyspan::Truncate(cmp, std::move(iters.range_deletion), bounds);
  }
  if (iters.range_key) {
    iters.range_key = keyspan::Truncate(cmp, std::move(iters.range_key), bounds);
  }
  // From here on each return, including those through fail, closes the table's iterators. The
  // lambda refers to iters itself, so it also covers the truncated span iterators that replaced
  // the originals.
  platform::Defer closer([&iters] { (void)iters.CloseAll(); });

  auto less = [&](const InternalKey& a, const InternalKey& b) {
    return base::InternalCompare(cmp, a, b) < 0;
  };
  // Finds the new lower bounds. Range deletions count towards the point key bounds, so the
  // smallest point key is the lesser of the first point at or after lower and the first range
  // deletion's start. With lower "c", a first point "f" and a deletion clipped to start at "c",
  // the result is "c".
  if (cut_lower) {
    sst.Set(&sst.smallest_point_key, InternalKey());
    bool found = false;
    if (base::InternalKV* kv = iters.Point()->SeekGE(lower, base::kSeekGEFlagsNone)) {
      sst.Set(&sst.smallest_point_key, kv->k);
      found = true;
    } else if (Error err = iters.Point()->Error(); err) {
      return fail(err);
    }
    if (iters.range_deletion) {
      keyspan::SpanResult r = iters.range_deletion->SeekGE(lower);
      if (!r) return fail(r.error());
      if (*r != nullptr && (IsEmptyKey(sst.smallest_point_key) ||
                            less((*r)->SmallestKey(), sst.smallest_point_key))) {
        sst.Set(&sst.smallest_point_key, (*r)->SmallestKey());
        found = true;
      }
    }
    // Neither a point nor a range deletion is left, so the upper bound goes too: one bound without
    // the other would describe a key range that does not exist.
    if (!found) {
      sst.Set(&sst.smallest_point_key, InternalKey());
      sst.Set(&sst.largest_point_key, InternalKey());
    }
    sst.Set(&sst.smallest_range_key, InternalKey());
    if (iters.range_key) {
      keyspan::SpanResult r = iters.range_key->SeekGE(lower);
      if (!r) return fail(r.error());
      if (*r != nullptr) {
        sst.Set(&sst.smallest_range_key, (*r)->SmallestKey());
      } else {
        // No range key reaches past lower, so the pair is cleared together, as for point keys.
        sst.Set(&sst.largest_range_key, InternalKey());
      }
    }
  }
  // The mirror image for the upper bounds: SeekLT, because upper itself is outside the scan, and
  // the greater of the last point and the last range deletion's end. It may run after the lower
  // cut or alone.
  if (cut_upper) {
    sst.Set(&sst.largest_point_key, InternalKey());
    bool found = false;
    if (base::InternalKV* kv = iters.Point()->SeekLT(upper, base::kSeekLTFlagsNone)) {
      sst.Set(&sst.largest_point_key, kv->k);
      found = true;
    } else if (Error err = iters.Point()->Error(); err) {
      return fail(err);
    }
    if (iters.range_deletion) {
      keyspan::SpanResult r = iters.range_deletion->SeekLT(upper);
      if (!r) return fail(r.error());
      if (*r != nullptr &&
          (IsEmptyKey(sst.largest_point_key) || less(sst.largest_point_key, (*r)->LargestKey()))) {
        sst.Set(&sst.largest_point_key, (*r)->LargestKey());
        found = true;
      }
    }
    if (!found) {
      sst.Set(&sst.smallest_point_key, InternalKey());
      sst.Set(&sst.largest_point_key, InternalKey());
    }
    sst.Set(&sst.largest_range_key, InternalKey());
    if (iters.range_key) {
      keyspan::SpanResult r = iters.range_key->SeekLT(upper);
      if (!r) return fail(r.error());
      if (*r != nullptr) {
        sst.Set(&sst.largest_range_key, (*r)->LargestKey());
      } else {
        sst.Set(&sst.smallest_range_key, InternalKey());
      }
    }
  }
  // Without a range key iterator there is nothing to bound, so bounds taken from the metadata must
  // not survive into the overall ones below.
  if (!iters.range_key) {
    sst.Set(&sst.smallest_range_key, InternalKey());
    sst.Set(&sst.largest_range_key, InternalKey());
  }

  // The point bound wins a tie.
  if (IsEmptyKey(sst.smallest_range_key)) {
    // The overall bounds must cover both kinds of key, and a kind that is absent must not take
    // part, since its empty key would otherwise be compared as a real one. Points c to k with
    // range keys e to m give c to m.
    sst.Set(&sst.smallest, sst.smallest_point_key);
  } else if (IsEmptyKey(sst.smallest_point_key)) {
    sst.Set(&sst.smallest, sst.smallest_range_key);
  } else {
    sst.Set(&sst.smallest, less(sst.smallest_range_key, sst.smallest_point_key)
                               ? sst.smallest_range_key
                               : sst.smallest_point_key);
  }
  if (IsEmptyKey(sst.largest_range_key)) {
    sst.Set(&sst.largest, sst.largest_point_key);
  } else if (IsEmptyKey(sst.largest_point_key)) {
    sst.Set(&sst.largest, sst.largest_range_key);
  } else {
    sst.Set(&sst.largest, less(sst.largest_point_key, sst.largest_range_key)
                              ? sst.largest_range_key
                              : sst.largest_point_key);
  }
  // Nothing of the table is left in the scan although its metadata overlapped it. This is not an
  // error: the handle is released and the caller is told to pass over the table.
  if (IsEmptyKey(sst.smallest)) {
    sst.backing->Close();
    sst.backing.reset();
    out.skip = true;
    return out;
  }
  auto size = env.file_cache->EstimateSize(table, sst.smallest.user_key, sst.largest.user_key);
  if (!size) return fail(size.error());
  // An estimate of 0 becomes 1, so a table that does hold keys is not reported as empty.
  sst.size = std::max<uint64_t>(*size, 1);
  return out;
}

// Cuts by comparing the bounds alone; unlike a shared table, an external one is not opened. The
// resulting range may therefore start or end at a scan bound where the table has no key.
Result<ExternalFile> TruncateExternalFile(const ScanReadEnv& env, std::string_view lower,
                                          std::string_view upper, int level,
                                          const manifest::TableMetadata& table,
                                          const objstorage::ObjectMetadata& obj) {
  const base::Compare& cmp = env.comparer->Compare;
  ExternalFile f;
  f.level = uint8_t(level);
  f.obj_name = obj.remote.custom_object_name;
  f.locator = obj.remote.locator;
  // These flags and the size describe the whole table even when its key range is cut below.
  f.has_point_key = table.HasPointKeys();
  f.has_range_key = table.HasRangeKeys();
  f.size = table.size;
  f.synthetic_prefix = table.synthetic_prefix_and_suffix.prefix;
  f.synthetic_suffix = table.synthetic_prefix_and_suffix.suffix;
  const InternalKey smallest = table.Smallest(), largest = table.Largest();
  // The start is the greater of the two: with lower "c", a table starting at "a" begins at "c" and
  // one starting at "f" keeps "f".
  f.start_key =
      cmp(lower, smallest.user_key) <= 0 ? std::string(smallest.user_key) : std::string(lower);
  if (cmp(upper, largest.user_key) < 0) {
    f.end_key = std::string(upper);
    f.end_key_is_inclusive = false;
  } else {
    f.end_key = std::string(largest.user_key);
    f.end_key_is_inclusive = !largest.IsExclusiveSentinel();
  }
  // A start equal to the end is valid only when the end is inclusive, as for a table with the
  // single key "k". Anything emptier means the caller chose a table outside the scan.
  int c = cmp(f.start_key, f.end_key);
  if (c > 0 || (c == 0 && !f.end_key_is_inclusive)) {
    return Unexpected(platform::errors::AssertionFailedf(
        "varnel: invalid external file bounds after truncation [%s, %s)",
        platform::text::Quote(f.start_key).c_str(), platform::text::Quote(f.end_key).c_str()));
  }
  return f;
}

// --- the iterator stack ---

int ScanSkipLevel(const ScanInternalOptions& o) {
  // The first level whose tables may go to a visitor: 5 and below for shared tables, 6 for
  // external ones. With no visitor the result lies past the last level, so the iterator reads
  // every level.
  if (o.visit_shared_file) return 5;
  if (o.visit_external_file) return 6;
  return manifest::kNumLevels;
}

// Owns every iterator of the scan. The members hold pointers to one another, so the object lives
// on the heap and must not be moved or copied, and a member must be declared with its destruction
// order in mind.
struct ScanInternalIterator::Stack {
  // First, so that it goes after every table iterator that hands out its values.
  BlobValueFetcher blob_fetcher;
  std::vector<std::unique_ptr<base::InternalIterator>> mem_iters;
  std::vector<std::unique_ptr<LevelIter>> level_iters;
  // The filtered tables of the skip level: at most one slice for point keys and one for range
  // keys.
  std::vector<manifest::LevelSlice> slices;
  std::vector<MergingIterLevel> levels;
  // Runs parallel to levels: entry i says where the keys of merging level i come from.
  // CurrentLevel depends on the two staying in step.
  std::vector<IteratorLevel> iter_levels;
  base::InternalIteratorStats stats;
  MergingIter merging;
  std::optional<keyspan::TransformerFunc> visible;
  keyspanimpl::MergingBuffers range_del_bufs;
  keyspanimpl::MergingIter range_dels;
  std::vector<std::unique_ptr<keyspanimpl::LevelIter>> range_del_level_iters;
  std::vector<keyspan::FragmentIteratorPtr> range_del_inputs;
  PointCollapsingIter collapsing;
  keyspan::InterleavingIter plain;
  base::InternalIterator* point_layer = nullptr;
  bool collapse = false;
  rangekeystack::Buffers range_key_bufs;
  rangekeystack::UserIteratorConfig range_keys;
  keyspan::FragmentIterator* range_key_top = nullptr;
  keyspan::InterleavingIter top;
  // These two flags record how far Build got, which tells Close what there is to close.
  bool point_ready = false;
  bool top_ready = false;
};

ScanInternalIterator::ScanInternalIterator(const ScanReadEnv& env, ScanInternalOptions opts)
    : env_(env), opts_(std::move(opts)), stack_(std::make_unique<Stack>()) {
  if (env_.merger == nullptr) env_.merger = base::DefaultMerger();
  // The bounds' bytes are the iterator's own.
  IterOptions& io = opts_.iter_options;
  std::optional<std::string_view> lower = io.lower_bound, upper = io.upper_bound;
  // Both bounds are appended before any view is taken, because appending may move the storage.
  // Bounds "b" and "dd" give "bdd", with the lower view on the first byte and the upper view on
  // the rest.
  bounds_buf_.clear();
  if (lower) bounds_buf_.append(*lower);
  if (upper) bounds_buf_.append(*upper);
  std::string_view all = bounds_buf_;
  io.lower_bound.reset();
  io.upper_bound.reset();
  if (lower) io.lower_bound = all.substr(0, lower->size());
  if (upper) io.upper_bound = all.substr(lower ? lower->size() : 0);
  // These settings replace whatever the caller put in the options.
  io.key_types = IterKeyType::kPointsAndRanges;
  io.logger = env_.logger;
  io.category = opts_.category;
  io.disable_lazy_combined_iteration = true;
}

ScanInternalIterator::~ScanInternalIterator() { Close(); }

Result<std::unique_ptr<ScanInternalIterator>> ScanInternalIterator::New(const ScanReadEnv& env,
                                                                        ScanInternalOptions opts) {
  std::unique_ptr<ScanInternalIterator> it(new ScanInternalIterator(env, std::move(opts)));
  // A failed Build leaves a partly built stack, which Close can handle. The destructor calls Close
  // again, without effect.
  if (platform::Error err = it->Build(); err) {
    it->Close();
    return Unexpected(err);
  }
  return it;
}

// Builds from the bottom up: point sources, newest first, into a merging iterator; range deletions
// interleaved with it, through the collapsing iterator unless obsolete keys are wanted; and range
// keys interleaved on top. It may return early with an error at several places, so the ready flags
// must be set as soon as the layer they stand for can be closed.
platform::Error ScanInternalIterator::Build() {
  Stack& s = *stack_;
  IterOptions& io = opts_.iter_options;
  const base::Comparer* comparer = env_.comparer;
  const int skip_level = ScanSkipLevel(opts_);
  manifest::Version* v = env_.version;

  // Memtables created at or after the scan's number hold nothing it may see.
  size_t n_mems = env_.memtables.size();
  while (n_mems > 0 && env_.memtables[n_mems - 1]->log_seq_num >= env_.seq_num) n_mems--;

  // At the skip level, the tables a visitor receives are left out of the walk.
  auto kept_at_skip_level = [&](manifest::LevelIterator it,
                                manifest::KeyType type) -> Result<manifest::LevelSlice> {
    std::vector<manifest::TablePtr> kept;
    for (manifest::TableMetadata* t = it.First(); t != nullptr; t = it.Next()) {
      // Only the range key walk drops tables by content; a table without range keys would add
      // nothing to it.
      if (type == manifest::KeyType::kRange && !t->HasRangeKeys()) continue;
      auto meta = env_.provider->Lookup(base::FileType::kTable, t->table_backing->disk_file_num);
      if (!meta) return Unexpected(meta.error());
      if ((meta->IsShared() && opts_.visit_shared_file) ||
          (meta->IsExternal() && opts_.visit_external_file)) {
        continue;
      }
      kept.push_back(it.tree_iter().Cur());
    }
    return manifest::NewLevelSliceKeySorted(comparer->Compare, kept);
  };

  struct TableLevel {
    manifest::LevelIterator files;
    manifest::Layer layer;
    IteratorLevel level;
  };
  std::vector<TableLevel> table_levels;
  if (v != nullptr) {
    // A higher sublevel holds newer data, so the sublevels are added from the highest down to 0,
    // ahead of levels 1 and deeper.
    for (size_t i = v->l0_sublevel_files.size(); i-- > 0;) {
      if (i > 65535) platform::ThrowPanic("invalid sublevel");
      table_levels.push_back({v->l0_sublevel_files[i].Iter(), manifest::L0Sublevel(int(i)),
                              IteratorLevel{IteratorLevel::kLSMLevel, 0, 0, int64_t(i)}});
    }
    for (int l = 1; l < manifest::kNumLevels && l <= skip_level; l++) {
      if (v->levels[l].Empty()) continue;
      manifest::LevelIterator files = v->levels[l].Iter();
      // Levels above this one are read whole and deeper ones not at all. Here the tables are
      // split: local ones stay in the walk, the visitor's are removed so that their keys are not
      // reported twice.
      if (l == skip_level) {
        auto kept = kept_at_skip_level(files, manifest::KeyType::kPoint);
        if (!kept) return kept.error();
        s.slices.push_back(std::move(*kept));
        files = s.slices.back().Iter();
      }
      table_levels.push_back(
          {files, manifest::Level(l), IteratorLevel{IteratorLevel::kLSMLevel, 0, l, 0}});
    }
  }

  // Sized once for all sources, so two memtables and three table levels give five entries, filled
  // in order through li.
  s.levels.resize(n_mems + table_levels.size());
  size_t li = 0;
  // Walks the memtables from the last to the first, so that the newest comes first in the merge.
  for (size_t i = n_mems; i-- > 0;) {
    Flushable* f = env_.memtables[i]->flushable.get();
    s.mem_iters.push_back(f->NewIter(&io));
    s.levels[li++].iter = s.mem_iters.back().get();
    s.iter_levels.push_back(IteratorLevel{IteratorLevel::kFlushable, int64_t(i), 0, 0});
    if (keyspan::FragmentIteratorPtr rd = f->NewRangeDelIter(&io)) {
      s.range_del_inputs.push_back(std::move(rd));
    }
  }
  // Set before the table iterators below are initialised with these options.
  io.snapshot_for_hide_obsolete_points = env_.seq_num;
  FileCacheHandle* fc = env_.file_cache;
  base::Context* ctx = env_.ctx;
  InternalIterOpts internal;
  if (env_.version != nullptr && fc != nullptr) {
    s.blob_fetcher.Init(&env_.version->blob_files, fc);
    internal.blob_value_fetcher = s.blob_fetcher.Get();
  }
  for (TableLevel& tl : table_levels) {
    auto it = std::make_unique<LevelIter>();
    it->Init(ctx, io, comparer, fc->NewItersFn(), tl.files, tl.layer, internal);
    s.levels[li].iter = it.get();
    s.levels[li].level_iter = it.get();
    li++;
    s.level_iters.push_back(std::move(it));
    s.iter_levels.push_back(tl.level);
    // Each table level gets a second iterator for its range deletions. It walks the same files by
    // their point key bounds, since those include the range deletions.
    auto rd = std::make_unique<keyspanimpl::LevelIter>();
    rd->Init(
        ctx, io.SpanIterOptions(), comparer->Compare,
        [fc](const base::Context* c, const manifest::TableMetadata* t,
             const keyspan::SpanIterOptions&) {
          return fc->NewRangeDelIter(const_cast<base::Context*>(c), *t);
        },
        tl.files, tl.layer, manifest::KeyType::kPoint);
    // The merging iterator only borrows this pointer; range_del_level_iters keeps the ownership.
    // The borrow has to be made before the move empties rd.
    s.range_del_inputs.push_back(keyspan::Borrow(rd.get()));
    s.range_del_level_iters.push_back(std::move(rd));
  }
  s.merging.Init(&io, &s.stats, comparer->Compare, comparer->Split, s.levels);
  s.merging.SetSnapshot(env_.seq_num);
  s.visible.emplace(keyspan::VisibleTransform(env_.seq_num));
  s.range_dels.Init(comparer, &*s.visible, &s.range_del_bufs, std::move(s.range_del_inputs));

  keyspan::InterleavingIterOpts bounds;
  bounds.lower_bound = io.lower_bound;
  bounds.upper_bound = io.upper_bound;
  s.collapse = !opts_.include_obsolete_keys;
  // The collapsing iterator contains its own interleaving iterator, so in both modes the same
  // inputs are wired in here and only the layer on top differs.
  keyspan::InterleavingIter* point_interleaving = s.collapse ? &s.collapsing.iter() : &s.plain;
  if (s.collapse) s.collapsing.Init(comparer, env_.merger, env_.seq_num);
  point_interleaving->Init(comparer, &s.merging, keyspan::Borrow(&s.range_dels), bounds);
  s.point_layer = s.collapse ? static_cast<base::InternalIterator*>(&s.collapsing) : &s.plain;
  // From here on a failure must close the point layer, and the range key part below can still
  // fail.
  s.point_ready = true;

  // Range keys, in their internal view, newest source first.
  keyspan::FragmentIterator* rk = s.range_key_top =
      s.range_keys.Init(comparer, env_.seq_num, io.lower_bound, io.upper_bound, nullptr, nullptr,
                        /*internal_keys=*/true, &s.range_key_bufs);
  for (size_t i = n_mems; i-- > 0;) {
    if (keyspan::FragmentIteratorPtr r = env_.memtables[i]->flushable->NewRangeKeyIter(&io)) {
      s.range_keys.AddLevel(std::move(r));
    }
  }
  if (v != nullptr) {
    std::vector<manifest::TableMetadata*> l0;
    // All visits the tables in forward order only, so they are collected first and then added in
    // reverse.
    v->range_key_levels[0].All([&](manifest::TableMetadata* t) {
      l0.push_back(t);
      return true;
    });
    for (auto t = l0.rbegin(); t != l0.rend(); ++t) {
      auto r = fc->NewRangeKeyIter(ctx, **t);
      if (!r) return r.error();
      s.range_keys.AddLevel(std::move(*r));
    }
    for (int l = 1; l < manifest::kNumLevels && l <= skip_level; l++) {
      if (v->range_key_levels[l].Empty()) continue;
      manifest::LevelIterator files = v->range_key_levels[l].Iter();
      if (l == skip_level) {
        auto kept = kept_at_skip_level(files, manifest::KeyType::kRange);
        if (!kept) return kept.error();
        s.slices.push_back(std::move(*kept));
        files = s.slices.back().Iter();
      }
      keyspanimpl::LevelIter* rli = s.range_keys.NewLevelIter();
      rli->Init(
          ctx, io.SpanIterOptions(), comparer->Compare,
          [fc](const base::Context* c, const manifest::TableMetadata* t,
               const keyspan::SpanIterOptions&) {
            return fc->NewRangeKeyIter(const_cast<base::Context*>(c), *t);
          },
          files, manifest::Level(l), manifest::KeyType::kRange);
      s.range_keys.AddLevel(keyspan::Borrow(rli));
    }
  }
  s.top.Init(comparer, s.point_layer, keyspan::Borrow(rk), bounds);
  s.top_ready = true;
  return platform::Error();
}

base::InternalKV* ScanInternalIterator::SeekGE(std::string_view key) {
  return kv_ = stack_->top.SeekGE(key, base::kSeekGEFlagsNone);
}

base::InternalKV* ScanInternalIterator::First() { return kv_ = stack_->top.First(); }

base::InternalKV* ScanInternalIterator::Next() { return kv_ = stack_->top.Next(); }

platform::Error ScanInternalIterator::Error() { return stack_->top.Error(); }

const keyspan::Span* ScanInternalIterator::RangeKeySpan() const { return stack_->top.Span(); }

const keyspan::Span* ScanInternalIterator::RangeDelSpan() const {
  return stack_->collapse ? stack_->collapsing.Span() : stack_->plain.Span();
}

// Gives the source of the key at the top of the merge. An index outside the table of levels yields
// a default IteratorLevel instead of a wrong source.
IteratorLevel ScanInternalIterator::CurrentLevel() const {
  int i = stack_->merging.TopLevelIndex();
  if (i < 0 || size_t(i) >= stack_->iter_levels.size()) return IteratorLevel{};
  return stack_->iter_levels[size_t(i)];
}

// May be called more than once: ScanInternal closes explicitly and the destructor calls it again.
void ScanInternalIterator::Close() {
  if (closed_) return;
  closed_ = true;
  Stack& s = *stack_;
  if (s.top_ready) {
    // Closes the whole stack below it.
    (void)s.top.Close();
  } else {
    // Construction stopped half-way: close what was opened.
    if (s.point_ready) (void)s.point_layer->Close();
    if (s.range_key_top != nullptr) s.range_key_top->Close();
  }
  (void)static_cast<bool>(s.blob_fetcher.Close());
}

// --- the scan ---

Error ScanInternalImpl(std::optional<std::string_view> lower, std::optional<std::string_view> upper,
                       ScanInternalIterator* iter, const ScanInternalOptions& opts) {
  // Hands over tables first and keys second, so a visitor for files sees all of its tables before
  // any key is reported. The first error from a visitor ends the scan and is returned as it is.
  const ScanReadEnv& env = iter->env();
  if ((opts.visit_shared_file || opts.visit_external_file) && (!lower || !upper)) {
    // Without both bounds the tables handed over could not be cut to the scan's range.
    return platform::errors::Newf("%s", kBoundsRequired);
  }
  if (opts.visit_shared_file && opts.visit_external_file) {
    return platform::errors::AssertionFailedf(
        "cannot provide both a shared-file and external-file visitor");
  }
  const base::Compare& cmp = env.comparer->Compare;
  if (opts.visit_shared_file || opts.visit_external_file) {
    if (env.provider == nullptr) {
      platform::ThrowPanic("expected non-nil Provider in skip-shared iteration mode");
    }
    const int skip_level = ScanSkipLevel(opts);
    manifest::Version* v = env.version;
    for (int level = skip_level; v != nullptr && level < manifest::kNumLevels; level++) {
      manifest::LevelIterator files = v->levels[level].Iter();
      for (manifest::TableMetadata* t = files.SeekGE(cmp, *lower);
           t != nullptr && cmp(t->Smallest().user_key, *upper) < 0; t = files.Next()) {
        // The table ends just before lower. With lower "c", a table whose last entry is a range
        // deletion [a, c) is found by the seek but has nothing in the scan.
        if (cmp(t->Largest().user_key, *lower) == 0 && t->Largest().IsExclusiveSentinel()) {
          continue;
        }
        base::DiskFileNum num = t->table_backing->disk_file_num;
        auto meta = env.provider->Lookup(base::FileType::kTable, num);
        if (!meta) return meta.error();
        const bool shared = meta->IsShared(), external = meta->IsExternal();
        // Below the skip level the iterator reads nothing, so a local table there would be lost
        // silently. At the skip level itself a local table is fine, because the iterator walks it.
        if (level > skip_level && !shared && !external) {
          return SkipSharedError("file " + FileNumText(num) + " is not shared or external");
        }
        if (shared && !opts.visit_shared_file) {
          return SkipSharedError("shared file is present but no shared file visitor is defined");
        }
        if (external && !opts.visit_external_file) {
          return SkipSharedError(
              "external file is present but no external file visitor is defined");
        }
        // A table is handed over as a whole file, so keys newer than the snapshot could not be
        // filtered out of it.
        if (!base::Visible(t->largest_seq_num, env.seq_num, base::kSeqNumMax)) {
          return SkipSharedError("file " + FileNumText(num) + " contains keys newer than snapshot");
        }
        if (shared) {
          if (t->is_virtual) {
            return platform::errors::Newf("varnel: virtual shared table %s cannot be handed over",
                                          FileNumText(num).c_str());
          }
          auto d = TruncateSharedFile(env, *lower, *upper, level, *t, *meta);
          if (!d) return d.error();
          if (d->skip) continue;
          if (Error err = opts.visit_shared_file(d->meta); err) return err;
        } else if (external) {
          auto d = TruncateExternalFile(env, *lower, *upper, level, *t, *meta);
          if (!d) return d.error();
          if (Error err = opts.visit_external_file(*d); err) return err;
        }
      }
    }
  }

  base::InternalKV* kv = lower ? iter->SeekGE(*lower) : iter->First();
  for (; kv != nullptr; kv = iter->Next()) {
    // Called for every key, before the visitor and even when no visitor wants that kind.
    if (opts.rate_limit_func) {
      if (Error err = opts.rate_limit_func(kv->k, kv->v.LazyValue()); err) return err;
    }
    switch (kv->Kind()) {
      case InternalKeyKind::kRangeKeySet:
      case InternalKeyKind::kRangeKeyUnset:
      case InternalKeyKind::kRangeKeyDelete: {
        // This break leaves the switch and not the loop, so the scan goes on with the next key.
        if (!opts.visit_range_key) break;
        const keyspan::Span* span = iter->RangeKeySpan();
        if (span == nullptr) break;
        std::vector<keyspan::Key> keys;
        keys.reserve(span->keys.size());
        for (const keyspan::Key& k : span->keys) {
          // The visitor gets its own copies, since the span belongs to the iterator. Sequence
          // numbers are replaced by 0, which changes the trailers, so the keys are sorted again.
          keys.push_back(
              keyspan::Key(base::MakeTrailer(base::SeqNum(0), k.Kind()), k.suffix, k.value)
                  .Clone());
        }
        keyspan::SortKeysByTrailer(keys);
        if (Error err = opts.visit_range_key(*span->start, *span->end, std::move(keys)); err) {
          return err;
        }
        break;
      }
      case InternalKeyKind::kRangeDelete: {
        if (!opts.visit_range_del) break;
        const keyspan::Span* span = iter->RangeDelSpan();
        if (span == nullptr || span->keys.empty()) {
          platform::ThrowPanic("varnel: Span contains no keys");
        }
        // Only the sequence number of the first key is passed on, and which key comes first
        // depends on this order.
        if (span->keys_order != keyspan::KeysOrder::kTrailerOrder) {
          platform::ThrowPanic("varnel: span's keys unexpectedly not in trailer order");
        }
        if (Error err = opts.visit_range_del(*span->start, *span->end, span->keys[0].SeqNum());
            err) {
          return err;
        }
        break;
      }
      default:
        if (!opts.visit_point_key) break;
        if (Error err = opts.visit_point_key(kv->k, kv->v.LazyValue(), iter->CurrentLevel()); err) {
          return err;
        }
    }
  }
  // The loop ends both at the end of the data and on a read failure; only this call tells them
  // apart.
  return iter->Error();
}

Error ScanInternal(const ScanReadEnv& env, ScanInternalOptions opts) {
  std::optional<std::string_view> lower = opts.iter_options.lower_bound;
  std::optional<std::string_view> upper = opts.iter_options.upper_bound;
  // Checked before anything is opened: caller input, not an internal fault.
  if ((opts.visit_shared_file || opts.visit_external_file) && (!lower || !upper)) {
    return platform::errors::Newf("%s", kBoundsRequired);
  }
  // The options are copied, not moved, because the scan below still needs the visitors.
  auto it = ScanInternalIterator::New(env, opts);
  if (!it) return it.error();
  Error err = ScanInternalImpl(lower, upper, it->get(), opts);
  (*it)->Close();
  return err;
}

namespace {

// seq_num nullptr: the visible sequence number, read once the state is pinned.
Error ScanStore(DBImpl* d, const base::SeqNum* seq_num, manifest::Version* version,
                ScanInternalOptions opts) {
  d->CheckOpen();
  ScanReadEnv env;
  env.comparer = d->opts.comparer.get();
  env.merger = d->opts.merger.get();
  env.file_cache = d->file_cache;
  env.provider = d->obj_provider.get();
  env.logger = d->opts.logger;
  // An explicit version is scanned alone, without memtables, and needs a non-null seq_num. No
  // reference is taken here, so the caller must keep the version alive until the scan returns.
  if (version != nullptr) {
    env.version = version;
    env.seq_num = *seq_num;
    return ScanInternal(env, std::move(opts));
  }
  ReadState* rs = d->LoadReadState();
  env.memtables = rs->memtables();
  env.version = rs->current();
  // Read after the state is pinned, so that nothing it shows is missing from the state.
  env.seq_num = seq_num != nullptr ? *seq_num : d->mu.versions->visible_seq_num.Load();
  Error err = ScanInternal(env, std::move(opts));
  // ScanInternal has closed its iterators by now, on success and on failure alike, so nothing
  // still reads from the pinned state.
  rs->Unref();
  return err;
}

}  // namespace

Error ScanInternal(DB* db, ScanInternalOptions opts) {
  return ScanStore(static_cast<DBImpl*>(db), nullptr, nullptr, std::move(opts));
}

Error ScanInternalAt(DB* db, base::SeqNum seq_num, manifest::Version* version,
                     ScanInternalOptions opts) {
  return ScanStore(static_cast<DBImpl*>(db), &seq_num, version, std::move(opts));
}

}  // namespace varnel
