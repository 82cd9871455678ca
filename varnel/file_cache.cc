/*
 * Keeps opened table and blob files in a sharded cache that several handles can share. A handle
 * turns a file number into a key, and a miss opens the file through InitValue. The reference a
 * lookup yields is either given back within the call or travels with an iterator or lent blob
 * reader, whose close hook returns it. Point reads can skip the lookup for tables whose reference
 * sits in a TablePins. Holds keep a handle alive and references keep the FileCache alive; the last
 * one given back frees the object, the handle before the cache it points to.
 */
#include "varnel/file_cache.h"

#include "varnel/error_iter.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/block_property.h"
#include "varnel/sstable/iterator.h"

namespace varnel {

using platform::Error;
using platform::Result;
using platform::Unexpected;

namespace {

// Handle ids are never reused, so a handle allocated where a closed one lived sees none of
// the old one's entries.
std::atomic<uint64_t> next_handle_id{1};
// The calling thread's number, dealt in turn: point reads spread their counters by thread, so
// that up to 16 threads each count on lines of their own.
std::atomic<uint32_t> next_thread_number{0};
// The number is drawn on a thread's first call and kept for its life. Callers reduce it modulo a
// table size, so a wrapped or repeated number only makes two threads share a counter.
uint32_t ThreadNumber() {
  thread_local const uint32_t n = next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return n;
}

}  // namespace

base::InternalIterator* IterSet::Point() const {
  if (point) return point.get();
  return EmptyIter();
}

keyspan::FragmentIterator* IterSet::RangeDeletion() const {
  if (range_deletion) return range_deletion.get();
  return EmptyKeyspanIter();
}

keyspan::FragmentIterator* IterSet::RangeKey() const {
  if (range_key) return range_key.get();
  return EmptyKeyspanIter();
}

// Only the point iterator's Close can yield an error. Each pointer is reset after closing, so a
// second call does nothing. Closing the point iterator also runs its close hook, which returns the
// cache reference.
Error IterSet::CloseAll() {
  Error err;
  if (point) {
    err = point->Close();
    point.reset();
  }
  if (range_deletion) {
    range_deletion->Close();
    range_deletion.reset();
  }
  if (range_key) {
    range_key->Close();
    range_key.reset();
  }
  return err;
}

namespace filecache_internal {

// Mixes the handle's id, the file number and the file type, so equal file numbers under two
// handles hash apart. The handle pointer is left out, since an address can be reused and the id is
// not. The arithmetic is unsigned and may wrap.
size_t KeyHash::operator()(const Key& k) const {
  uint64_t h = k.handle_id * 0x9E3779B97F4A7C15ull;
  h ^= uint64_t(k.file_num) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  h ^= uint64_t(k.file_type) + (h << 6) + (h >> 2);
  return h;
}

// However many callers hold the reader, the provider takes one cache reference: the first call
// looks the file up and later ones only count. The lock keeps two first calls from both taking a
// reference. A failed lookup leaves the count at zero, so the next call tries again.
Result<sstable::valblk::ExternalBlockReader*> ShardReaderProvider::GetReader(
    const base::Context* ctx) {
  std::lock_guard lk(mu_);
  if (ref_count_ > 0) {
    ref_count_++;
    return r_.Value()->table.get();
  }
  auto r = c_->FindOrCreate(const_cast<base::Context*>(ctx), key_);
  if (!r) return Unexpected(r.error());
  r_ = *r;
  ref_count_ = 1;
  return r_.Value()->table.get();
}

// Pairs with one successful GetReader. The last Close returns the cache reference, and one too
// many panics before r_ is touched.
void ShardReaderProvider::Close() {
  std::lock_guard lk(mu_);
  ref_count_--;
  if (ref_count_ < 0) platform::ThrowPanic("varnel: sstable.ReaderProvider misuse");
  if (ref_count_ == 0) r_.Unref();
}

}  // namespace filecache_internal

const filecache_internal::Value* TablePins::Find(const manifest::TableMetadata* t) const {
  // Acquire: the slots' contents were written before the array was published.
  Slot* slots = slots_.load(std::memory_order_acquire);
  if (slots == nullptr) return nullptr;
  // Linear probing from the table's home slot. The mask wraps the index round the end of the
  // array, which needs kSlots to be a power of two.
  for (size_t i = 0, at = Home(t); i < kProbes; i++, at++) {
    const Slot& s = slots[at & (kSlots - 1)];
    const manifest::TableMetadata* p = s.table.load(std::memory_order_acquire);
    // Acquire: the reference the value stands for was stored before it was published. A slot
    // claimed but not yet published answers nullptr: the reader takes the cache's path.
    if (p == t) return s.value.load(std::memory_order_acquire);
    // Offer fills the first free slot of the probe run, and slots are not emptied one at a time,
    // so a free slot proves that t is not further along.
    if (p == nullptr) return nullptr;
  }
  return nullptr;
}

// Tries to keep ref for later point reads of t. On true the reference has moved into the pins and
// the caller's ref is empty; on false the caller still owns it and must give it back.
bool TablePins::Offer(const manifest::TableMetadata* t, filecache_internal::Cache::ValueRef& ref,
                      int64_t limit) {
  // The count is read without a lock, so offers racing here can pass together and end slightly
  // above limit. A limit of zero pins nothing.
  if (h_ == nullptr || count_.load(std::memory_order_relaxed) >= limit) return false;
  Slot* slots = slots_.load(std::memory_order_acquire);
  if (slots == nullptr) {
    auto* made = new Slot[kSlots];
    // Release: publishes the empty slots; acquire on failure: the winner's array.
    if (slots_.compare_exchange_strong(slots, made, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      slots = made;
    } else {
      delete[] made;
    }
  }
  for (size_t i = 0, at = Home(t); i < kProbes; i++, at++) {
    Slot& s = slots[at & (kSlots - 1)];
    const manifest::TableMetadata* p = nullptr;
    // Winning this exchange makes the slot this thread's alone, so s.ref can be written plainly
    // below. On failure p holds the slot's present owner, which the check after the block compares
    // with t.
    if (s.table.compare_exchange_strong(p, t, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      count_.fetch_add(1, std::memory_order_relaxed);
      // A pin counts in both pins_ and holds_: the hold keeps the handle alive, and the pin count
      // lets IterCount leave pins out of the iterators.
      h_->pins_.fetch_add(1, std::memory_order_relaxed);
      h_->holds_.fetch_add(1, std::memory_order_relaxed);
      s.ref = std::exchange(ref, filecache_internal::Cache::ValueRef());
      // Stored last, with release order, so a reader that sees the value also finds the reference
      // behind it in place.
      s.value.store(s.ref.Value(), std::memory_order_release);
      return true;
    }
    if (p == t) return false;  // another read pinned it first
  }
  // All kProbes slots belong to other tables. The table stays unpinned even if the count is below
  // limit, and its reads keep using the cache.
  return false;
}

// Gives back the pinned references and their holds. The exchange makes a second call find no
// array. No Find or Offer may run at the same time, because the array is freed here.
void TablePins::Release() {
  Slot* slots = slots_.exchange(nullptr, std::memory_order_acquire);
  if (slots == nullptr) return;
  int64_t released = 0;
  for (size_t i = 0; i < kSlots; i++) {
    // References go back before the holds below, while the handle, and through it the file cache,
    // is certain to be alive.
    if (slots[i].ref.Valid()) {
      slots[i].ref.Unref();
      released++;
    }
  }
  delete[] slots;
  count_.store(0, std::memory_order_relaxed);
  if (released > 0) {
    // Lowered while the holds still keep h_ alive; after the last Release below h_ may be gone.
    h_->pins_.fetch_sub(released, std::memory_order_relaxed);
    // One by one: the last hold frees a closed handle.
    for (int64_t i = 0; i < released; i++) h_->Release();
  }
}

// The new cache comes with one reference, which belongs to the caller. Zero size or zero shards
// panics.
FileCache* FileCache::New(int shards, int64_t size) {
  if (size == 0) platform::ThrowPanic("varnel: cannot create a file cache of size 0");
  if (shards == 0) platform::ThrowPanic("varnel: cannot create a file cache with 0 shards");
  auto* fc = new FileCache();
  fc->capacity_ = size;
  // The cache calls the first function to open a file on a miss and the second to close it when
  // its value is dropped.
  fc->c_.Init(
      size, shards,
      [](base::Context* ctx, const filecache_internal::Key& key,
         filecache_internal::Cache::ValueRef ref) {
        return FileCacheHandle::InitValue(ctx, key, ref);
      },
      [fc](filecache_internal::Value* v) { FileCacheHandle::ReleaseValue(fc, v); });
  return fc;
}

// The deleter gives back the creator's reference instead of deleting, because handles hold
// references of their own and may outlast the shared pointer.
std::shared_ptr<FileCache> NewFileCache(int shards, int64_t size) {
  return std::shared_ptr<FileCache>(FileCache::New(shards, size), [](FileCache* c) { c->Unref(); });
}

// Only a holder may add a reference. The count then goes to at least 2, so a result of 1 or less
// means the cache had already been given up.
void FileCache::Ref() {
  int64_t v = refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (v <= 1) platform::Panicf("varnel: inconsistent reference count: %lld", (long long)v);
}

void FileCache::Unref() {
  // acq_rel: every holder's use happens before the shards close.
  int64_t v = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (v < 0) platform::Panicf("varnel: inconsistent reference count: %lld", (long long)v);
  if (v == 0) {
    c_.Close();
    delete this;
  }
}

FileCacheHandle* FileCache::NewHandle(cache::Cache* block_cache, objstorage::Provider* provider,
                                      base::Logger* logger,
                                      const sstable::ReaderOptions& reader_opts,
                                      ReportCorruptionFn report_corruption) {
  // This reference belongs to the new handle, whose last Release gives it back.
  Ref();
  return new FileCacheHandle(this, block_cache, provider, logger, reader_opts,
                             std::move(report_corruption));
}

FileCacheHandle::FileCacheHandle(FileCache* fc, cache::Cache* block_cache,
                                 objstorage::Provider* provider, base::Logger* logger,
                                 const sstable::ReaderOptions& reader_opts,
                                 ReportCorruptionFn report_corruption)
    : file_cache_(fc),
      id_(next_handle_id.fetch_add(1, std::memory_order_relaxed)),
      logger_(logger != nullptr ? logger : base::DefaultLogger()),
      block_cache_(block_cache != nullptr ? block_cache->NewHandle() : cache::Handle()),
      provider_(provider),
      reader_opts_(reader_opts),
      report_corruption_(std::move(report_corruption)) {
  // The handle's copy of the options points at the handle's own metrics, so readers opened with it
  // must be closed before the handle is freed. Release evicts them first for that reason.
  reader_opts_.filter_metrics_tracker = &filter_metrics_;
}

// Opens the file that key names and fills the cache value with a table or a blob reader. On
// failure the value holds neither, so the file counts stay as they were.
Error FileCacheHandle::InitValue(base::Context* ctx, const Key& key, ValueRef ref) {
  FileCacheHandle* h = key.handle;
  Value* v = ref.Value();
  // Lets the value's reader provider find this same file in the cache again, with a reference
  // separate from the iterator's.
  v->reader_provider.c_ = &h->file_cache_->c_;
  v->reader_provider.key_ = key;
  v->self = ref;
  v->opener = h;
  // One run returns one reference on the value and one hold on the opener. Whoever hands the hook
  // out must own that reference and must have raised holds_, as NewPointIter and GetValueReader
  // do.
  v->close_hook = [v] {
    // The last reference may release v: read what the release needs first.
    ValueRef r = v->self;
    FileCacheHandle* opener = v->opener;
    r.Unref();
    opener->Release();
  };

  auto readable = h->provider_->OpenForReading(ctx, key.file_type, key.file_num,
                                               objstorage::OpenOptions{.must_exist = true});
  Error err;
  if (!readable) {
    err = readable.error();
  } else {
    std::unique_ptr<objstorage::Readable> obj = std::move(*readable);
    auto meta = h->provider_->Lookup(key.file_type, key.file_num);
    if (!meta) {
      err = meta.error();
    } else {
      sstable::block::ReaderOptions bro;
      bro.cache = h->BlockCache();
      // Blocks are cached under the file number, which is what EvictFile later drops them by.
      bro.file_num = key.file_num;
      bro.load_block_sema = h->reader_opts_.reader_options.load_block_sema;
      switch (key.file_type) {
        case base::FileType::kTable: {
          sstable::ReaderOptions o = h->reader_opts_;
          // Replaces the block options of the handle's copy with those built above, so the reader
          // uses this handle's block cache and file number. The load semaphore has been carried
          // over.
          o.reader_options = bro;
          // The reader works on a borrowed object. Ownership moves into the value only after
          // success; on failure obj stays here for the close below.
          auto r = sstable::Reader::Open(ctx, obj.get(), std::move(o));
          if (r) {
            v->table = std::move(*r);
            v->table_object = std::move(obj);  // closed by the reader
          } else {
            err = r.error();
          }
          break;
        }
        case base::FileType::kBlob: {
          // The blob reader takes the object and closes it on failure.
          auto r = sstable::blob::FileReader::New(ctx, std::move(obj),
                                                  sstable::blob::FileReaderOptions{bro});
          if (r) {
            v->blob = std::move(*r);
          } else {
            err = r.error();
          }
          break;
        }
        default:
          platform::Panicf("varnel: unexpected file cache file type: %s",
                           base::String(key.file_type).c_str());
      }
      // Whether the file is shared is noted once, at opening; point reads use it to decide if
      // obsolete points can be hidden.
      if (!err) v->is_shared = meta->IsShared();
    }
    // obj is still set only if no reader took it, that is, after a failed Lookup or a failed table
    // open. The blob branch has moved it away by now. A close error is attached to the first error
    // and does not replace it.
    if (err && obj) {
      if (Error cerr = obj->Close(); cerr) err = platform::errors::WithSecondary(err, cerr);
    }
  }
  if (err) {
    return platform::errors::Wrapf(err, "varnel: backing file %s error",
                                   base::String(key.file_num).c_str());
  }
  // Counted only once the open has succeeded, to match ReleaseValue, which lowers a count only for
  // a value that holds a reader.
  if (v->table) {
    h->file_cache_->sstables_.fetch_add(1, std::memory_order_relaxed);
  } else {
    h->file_cache_->blob_files_.fetch_add(1, std::memory_order_relaxed);
  }
  return Error();
}

// Undoes InitValue. The table's object is freed after its reader, which reads through it.
void FileCacheHandle::ReleaseValue(FileCache* fc, Value* v) {
  if (v->table) {
    fc->sstables_.fetch_sub(1, std::memory_order_relaxed);
    (void)v->table->Close();
    v->table.reset();
    v->table_object.reset();
  } else if (v->blob) {
    fc->blob_files_.fetch_sub(1, std::memory_order_relaxed);
    (void)v->blob->Close();
    v->blob.reset();
  }
  v->close_hook = nullptr;
  v->self = ValueRef();
  v->opener = nullptr;
}

// Returns the table's cached reader with a reference that does not drop itself at the end of a
// scope: the caller must Unref it or pass it on. The key uses the backing file's number, so
// virtual tables cut from one file share a single reader.
Result<FileCacheHandle::ValueRef> FileCacheHandle::FindTable(base::Context* ctx,
                                                             const manifest::TableMetadata& t) {
  auto r = file_cache_->c_.FindOrCreate(
      ctx, MakeKey(t.table_backing->disk_file_num, base::FileType::kTable));
  if (!r) {
    Error err = r.error();
    // Only corruption goes to the callback, and the error it returns takes the place of the
    // original.
    if (base::IsCorruptionError(err) && report_corruption_) {
      err = report_corruption_(CorruptObject{.table = &t}, err);
    }
    return Unexpected(err);
  }
  return *r;
}

// Works as FindTable does, but reports corruption by blob file number, as there is no table
// metadata at hand.
Result<FileCacheHandle::ValueRef> FileCacheHandle::FindBlob(base::Context* ctx,
                                                            base::DiskFileNum num) {
  auto r = file_cache_->c_.FindOrCreate(ctx, MakeKey(num, base::FileType::kBlob));
  if (!r) {
    Error err = r.error();
    if (base::IsCorruptionError(err) && report_corruption_) {
      err = report_corruption_(CorruptObject{.blob_file_num = num}, err);
    }
    return Unexpected(err);
  }
  return *r;
}

namespace {

sstable::block::SyntheticPrefixAndSuffix Synthetic(const manifest::TableMetadata& t) {
  return sstable::block::SyntheticPrefixAndSuffix::Make(t.synthetic_prefix_and_suffix.prefix,
                                                        t.synthetic_prefix_and_suffix.suffix);
}

// The table filter's answer for a point read's prefix, before any of the table's iterators is
// built: a key the filter excludes then costs neither an iterator nor an index block.
Result<bool> PointFilterMayContain(base::Context* ctx, sstable::Reader* r,
                                   const manifest::TableMetadata& t, std::string_view prefix,
                                   sstable::block::ReadEnv env) {
  // The filter knows keys as the file stores them, without the synthetic prefix. With synthetic
  // prefix "t1/", a search for "t1/ab" asks the filter for "ab", while "t2/ab" cannot be in the
  // table and is answered false without reading the block.
  if (const std::string& synthetic = t.synthetic_prefix_and_suffix.prefix; !synthetic.empty()) {
    if (!prefix.starts_with(synthetic)) return false;
    prefix.remove_prefix(synthetic.size());
  }
  auto h = r->ReadFilterBlock(ctx, env, nullptr, r->FilterHandle());
  if (!h) return Unexpected(h.error());
  const bool may = r->FilterMayContain(h->BlockData(), prefix);
  h->Release();
  return may;
}

// A table whose keys all carry one sequence number reads them with it.
base::SeqNum SyntheticSeqNum(const manifest::TableMetadata& t) {
  // For example, a table spanning 7 to 7 reads its keys at 7, while one spanning 7 to 9 gets 0,
  // which sets no synthetic number.
  return t.smallest_seq_num == t.largest_seq_num ? t.smallest_seq_num : 0;
}

sstable::block::FragmentIterTransforms FragmentTransforms(const manifest::TableMetadata& t) {
  sstable::block::FragmentIterTransforms ft;
  ft.synthetic_seq_num = SyntheticSeqNum(t);
  ft.synthetic_prefix_and_suffix = Synthetic(t);
  return ft;
}

// A table's blob references by their ids in its handles. An id beyond the list (a damaged
// handle) maps to no blob file, so its fetch fails instead of reading past the list.
class TableBlobReferences final : public sstable::BlobReferences {
 public:
  explicit TableBlobReferences(const manifest::BlobReferences* refs) : refs_(refs) {}
  base::BlobFileID BlobFileIDByID(uint32_t id) const override {
    return id < refs_->size() ? refs_->BlobFileIDByID(id) : base::BlobFileID(0);
  }
  std::optional<uint32_t> IDByBlobFileID(base::BlobFileID id) const override {
    return refs_->IDByBlobFileID(id);
  }

 private:
  // Borrowed from the table's metadata, which must outlive this object and thus the iterator using
  // it.
  const manifest::BlobReferences* refs_;
};

}  // namespace

// Opens the kinds of iterator asked for over one cache reference. A kind the table lacks, or that
// a filter rules out, stays null in the set, and the IterSet accessors supply an empty iterator
// for it. The reference leaves with the point iterator if there is one and is otherwise given back
// before returning.
Result<IterSet> FileCacheHandle::NewIters(base::Context* ctx, const manifest::TableMetadata& table,
                                          const IterOptions* opts,
                                          const InternalIterOpts& internal_in, uint8_t kinds) {
  auto found = FindTable(ctx, table);
  if (!found) return Unexpected(found.error());
  ValueRef ref = *found;
  Value* v = ref.Value();
  sstable::Reader* r = v->table.get();

  // A private copy, because the read environment is completed here and later moved into the point
  // iterator.
  InternalIterOpts internal = internal_in;
  // The handle outlives its iterators; two pointers keep the closure free of allocations.
  const manifest::TableMetadata* tp = &table;
  internal.read_env.block.report_corruption = [this, tp](const Error& err) {
    return report_corruption_ ? report_corruption_(CorruptObject{.table = tp}, err) : err;
  };
  // A virtual table reads only its own bounds of the backing; the table outlives its iterators.
  if (table.is_virtual) internal.read_env.virtual_params = &table.virtual_reader_params;

  IterSet set;
  Error err;
  if ((kinds & kIterRangeKeys) != 0 && table.HasRangeKeys()) {
    // A table with range-key deletions is never filtered out: they may hide range keys of
    // other levels.
    bool may_match = true;
    if (opts != nullptr && !opts->range_key_filters.empty() &&
        !r->GetAttributes().Has(sstable::Attributes(sstable::Attributes::kRangeKeyDels))) {
      auto f = sstable::BlockPropertiesFilterer::IntersectsTable(
          opts->range_key_filters, nullptr, r->UserProperties(),
          table.synthetic_prefix_and_suffix.suffix);
      if (!f) {
        err = f.error();
      } else {
        // A null filterer means that no part of the table can match the filters, so no range-key
        // iterator is opened.
        may_match = *f != nullptr;
      }
    }
    if (!err && may_match) {
      auto rk = r->NewRawRangeKeyIter(ctx, FragmentTransforms(table), internal.read_env);
      if (rk) {
        set.range_key = std::move(*rk);
      } else {
        err = rk.error();
      }
    }
  }
  // Built before the point filter is asked and kept whatever it answers: a table without the key
  // may still hold a range deletion that hides the key elsewhere.
  if (!err && (kinds & kIterRangeDeletions) != 0 && table.HasPointKeys() && r->HasRangeDelBlock()) {
    auto rd = r->NewRawRangeDelIter(ctx, FragmentTransforms(table), internal.read_env);
    if (rd) {
      set.range_deletion = std::move(*rd);
    } else {
      err = rd.error();
    }
  }
  if (!err && (kinds & kIterPointKeys) != 0 && internal.point_filter_prefix.has_value() &&
      r->HasFilter()) {
    auto may = PointFilterMayContain(ctx, r, table, *internal.point_filter_prefix,
                                     internal.read_env.block);
    if (!may) {
      err = may.error();
    } else if (!*may) {
      // Drops only the point iterator; the span iterators already in the set remain.
      kinds &= static_cast<uint8_t>(~kIterPointKeys);
    }
  }
  // Tells who returns ref. It stays false when NewPointIter fails or finds nothing to read, since
  // no close hook was handed out in either case.
  bool point_holds_ref = false;
  if (!err && (kinds & kIterPointKeys) != 0) {
    auto p = NewPointIter(ctx, ref, table, opts, internal);
    if (p) {
      set.point = std::move(*p);
      point_holds_ref = set.point != nullptr;
    } else {
      err = p.error();
    }
  }
  if (err) {
    if (Error cerr = set.CloseAll(); cerr) err = platform::errors::WithSecondary(err, cerr);
    // A point iterator closed by CloseAll already gave its reference back.
    if (!point_holds_ref) ref.Unref();
    return Unexpected(err);
  }
  // No point iterator carries the reference and the span iterators have no hook for it, so it goes
  // back now.
  if (!point_holds_ref) ref.Unref();
  return set;
}

// With a non-null iterator as result, ref and one hold on the handle belong to that iterator until
// its close hook runs. After an error or a null result, which means that the filters exclude the
// whole table, ref is still the caller's.
Result<std::unique_ptr<base::InternalIterator>> FileCacheHandle::NewPointIter(
    base::Context* ctx, ValueRef ref, const manifest::TableMetadata& table, const IterOptions* opts,
    InternalIterOpts& internal) {
  Value* v = ref.Value();
  sstable::Reader* r = v->table.get();
  sstable::block::IterTransforms transforms;
  transforms.synthetic_seq_num = SyntheticSeqNum(table);
  transforms.synthetic_prefix_and_suffix = Synthetic(table);
  std::unique_ptr<sstable::BlockPropertiesFilterer> filterer;
  // The largest filter block the iterator may use. The maximum admits any size and zero turns the
  // filter off.
  uint32_t filter_block_size_limit = UINT32_MAX;
  if (opts != nullptr) {
    // Every point of a table older than the read is visible or shadowed within the table, so
    // the points the writer marked obsolete can go unread.
    auto format = r->GetTableFormat();
    if (format && *format >= sstable::TableFormat::kVarnelV4 &&
        table.largest_seq_num < opts->snapshot_for_hide_obsolete_points) {
      transforms.hide_obsolete_points = true;
    }
    if (!opts->point_key_filters.empty() || transforms.hide_obsolete_points ||
        internal.bound_limited_filter != nullptr) {
      // The caller's list is copied so that the obsolete-key filter can be added for this table
      // alone. That filter lets whole blocks of obsolete points be skipped.
      std::vector<base::BlockPropertyFilter*> filters = opts->point_key_filters;
      if (transforms.hide_obsolete_points) {
        static sstable::ObsoleteKeyBlockPropertyFilter obsolete_filter;
        filters.push_back(&obsolete_filter);
      }
      auto f = sstable::BlockPropertiesFilterer::IntersectsTable(
          std::move(filters), internal.bound_limited_filter, r->UserProperties(),
          table.synthetic_prefix_and_suffix.suffix);
      if (!f) return Unexpected(f.error());
      if (*f == nullptr) return std::unique_ptr<base::InternalIterator>();
      filterer = std::move(*f);
    }
    // Unless level 6 filters were asked for, a table in level 6 uses none and a flushable ingest
    // uses only filter blocks up to 65536 bytes. Other levels and L0 sublevels keep the unlimited
    // default, and any other layer panics.
    if (!opts->use_l6_filters) {
      const manifest::Layer& l = opts->layer;
      if (l.kind == manifest::Layer::kLevel) {
        if (l.value == 6) filter_block_size_limit = 0;
      } else if (l.IsFlushableIngests()) {
        filter_block_size_limit = 65536;
      } else if (l.kind != manifest::Layer::kL0Sublevel) {
        platform::ThrowPanic("invalid layer");
      }
    }
  }
  // NewIters has asked the filter already: the iterator need not ask again (nor count twice in
  // the filter metrics).
  if (internal.point_filter_prefix.has_value() && r->HasFilter()) filter_block_size_limit = 0;
  // A shared table ingested whole holds only the newest version of each key.
  if (v->is_shared && table.smallest_seq_num == table.largest_seq_num &&
      table.smallest_seq_num != 0) {
    transforms.hide_obsolete_points = true;
  }
  // Without references a blob handle in this table could not be traced to a file, so the open
  // fails here instead of at the first value fetched.
  if (r->GetAttributes().Has(sstable::Attributes(sstable::Attributes::kBlobValues)) &&
      table.blob_references.empty()) {
    return Unexpected(
        platform::errors::Newf("varnel: sstable %s has blob values but no blob references",
                               base::String(table.table_num).c_str()));
  }
  sstable::TableBlobContext blob_context;
  std::function<void()> close_hook = v->close_hook;
  if (!table.blob_references.empty()) {
    // The references live as long as the iterator: its close hook keeps them.
    auto refs = std::make_shared<TableBlobReferences>(&table.blob_references);
    blob_context.references = refs.get();
    blob_context.value_fetcher = internal.blob_value_fetcher;
    // The context holds only a bare pointer to refs. Capturing the shared pointer in the hook
    // keeps it valid until the iterator lets go of the hook.
    close_hook = [refs, hook = v->close_hook] { hook(); };
  }
  // Statistics are collected by reader and category, unless the caller brought its own
  // accumulator. With no options there is no category, and nothing is set.
  if (internal.read_env.block.iter_stats == nullptr && opts != nullptr) {
    internal.read_env.block.iter_stats = sst_stats_.Accumulator(
        reinterpret_cast<uintptr_t>(r), sstable::block::Category{opts->category});
  }
  Result<std::unique_ptr<sstable::Iterator>> it;
  // A compaction reads without bounds or a filterer; one made above is simply freed on return.
  if (internal.compaction) {
    it = r->NewCompactionIter(transforms, internal.read_env, &v->reader_provider, blob_context);
  } else {
    sstable::IterOptions io;
    if (opts != nullptr) {
      io.lower = opts->lower_bound;
      io.upper = opts->upper_bound;
    }
    io.transforms = transforms;
    // Ownership of the filterer passes to the iterator's options here.
    io.filterer = filterer.release();
    io.filter_block_size_limit = filter_block_size_limit;
    io.env = std::move(internal.read_env);  // NewIters is done with it
    io.reader_provider = &v->reader_provider;
    io.blob_context = std::move(blob_context);
    it = r->NewPointIter(ctx, std::move(io));
  }
  if (!it) return Unexpected(it.error());
  // Raised only once the iterator exists, so the error returns above have no hold to undo. The
  // close hook gives it back.
  holds_.fetch_add(1, std::memory_order_relaxed);
  (*it)->SetCloseHook(std::move(close_hook));
  return std::unique_ptr<base::InternalIterator>(std::move(*it));
}

// Looks up one key in one table without building a point iterator. The result carries the table's
// range deletions, if it has any, beside the point found, and the caller must apply and close
// them. Pins may be null, in which case the reader comes from the cache.
Result<TablePointGet> FileCacheHandle::PointGet(base::Context* ctx,
                                                const manifest::TableMetadata& table,
                                                std::string_view key, std::string_view prefix,
                                                base::SeqNum seq_num, std::string* value,
                                                TablePins* pins) {
  TablePointGet out;
  // Virtual bounds, synthetic prefixes or suffixes and blob values are not handled here. The
  // caller gets kUnsupported before any file is opened and has to read the table through
  // iterators.
  if (table.is_virtual || !table.synthetic_prefix_and_suffix.prefix.empty() ||
      !table.synthetic_prefix_and_suffix.suffix.empty() || !table.blob_references.empty())
      [[unlikely]] {
    out.point.status = sstable::PointLookupResult::Status::kUnsupported;
    return out;
  }
  // Held only when the table's reader is not pinned.
  ValueRef ref;
  // A pinned reader is used without taking a reference: the pin's own keeps it open, so the pins
  // must not be released during the call.
  const Value* v = pins != nullptr ? pins->Find(&table) : nullptr;
  if (v != nullptr) {
    // The cache does not see this read, so the hit is counted here and added in by Metrics.
    pinned_hits_[ThreadNumber() % pinned_hits_.size()].n.fetch_add(1, std::memory_order_relaxed);
  } else {
    auto found = FindTable(ctx, table);
    if (!found) [[unlikely]] {
      return Unexpected(found.error());
    }
    ref = *found;
    v = ref.Value();
    // Pins may fill up to a quarter of the cache: a capacity of 100 allows 25, and one below 4
    // allows none. If the offer succeeds ref becomes empty, but v stays valid because the pin now
    // holds the value.
    if (pins != nullptr) (void)pins->Offer(&table, ref, file_cache_->capacity_ / 4);
  }
  sstable::Reader* r = v->table.get();
  sstable::ReadEnv env;
  const manifest::TableMetadata* tp = &table;
  env.block.report_corruption = [this, tp](const Error& err) {
    return report_corruption_ ? report_corruption_(CorruptObject{.table = tp}, err) : err;
  };
  Error err;
  // Opened before the filter is asked, since the deletions matter to the caller even when the key
  // is not in this table.
  if (table.HasPointKeys() && r->HasRangeDelBlock()) {
    auto rd = r->NewRawRangeDelIter(ctx, FragmentTransforms(table), env);
    if (rd) {
      out.range_deletion = std::move(*rd);
    } else {
      err = rd.error();
    }
  }
  // A table without a filter has to be searched.
  bool may = true;
  if (!err && r->HasFilter()) {
    auto m = PointFilterMayContain(ctx, r, table, prefix, env.block);
    if (m) {
      may = *m;
    } else {
      err = m.error();
    }
  }
  if (!err && may) {
    sstable::block::IterTransforms transforms;
    transforms.synthetic_seq_num = SyntheticSeqNum(table);
    // As for the point iterator: a table older than the read hides the points its writer
    // marked obsolete, and a shared table ingested whole holds only each key's newest version.
    auto format = r->GetTableFormat();
    // Strictly older: with a largest sequence number of 10, a read at 11 hides obsolete points and
    // a read at 10 does not.
    if (format && *format >= sstable::TableFormat::kVarnelV4 && table.largest_seq_num < seq_num) {
      transforms.hide_obsolete_points = true;
    }
    if (v->is_shared && table.smallest_seq_num == table.largest_seq_num &&
        table.smallest_seq_num != 0) {
      transforms.hide_obsolete_points = true;
    }
    // By thread, not by table: the readers of one table would share one shard's lock.
    env.block.iter_stats = sst_stats_.Accumulator(ThreadNumber(), sstable::block::Category{});
    auto p = r->LookupPoint(ctx, env.block, transforms, key, seq_num, value);
    if (p) {
      out.point = *p;
    } else {
      err = p.error();
    }
  }
  // Empty if the reader was pinned before or the offer took the reference; otherwise the lookup's
  // reference ends here, on success and failure alike.
  if (ref.Valid()) ref.Unref();
  if (err) [[unlikely]] {
    // The result is dropped on an error, so the caller would have no way to close this iterator.
    if (out.range_deletion) out.range_deletion->Close();
    return Unexpected(err);
  }
  return out;
}

// The function captures the bare handle, which must outlive it.
TableNewIters FileCacheHandle::NewItersFn() {
  return
      [this](base::Context* ctx, const manifest::TableMetadata& t, const IterOptions* o,
             const InternalIterOpts& io, uint8_t kinds) { return NewIters(ctx, t, o, io, kinds); };
}

// Asks NewIters for range keys only, so no cache reference is left with the caller. A table
// without range keys yields a borrowed empty iterator, not null, which the result does not own.
Result<keyspan::FragmentIteratorPtr> FileCacheHandle::NewRangeKeyIter(
    base::Context* ctx, const manifest::TableMetadata& table) {
  auto s = NewIters(ctx, table, nullptr, InternalIterOpts{}, kIterRangeKeys);
  if (!s) return Unexpected(s.error());
  if (s->range_key) return std::move(s->range_key);
  return keyspan::Borrow(EmptyKeyspanIter());
}

Result<keyspan::FragmentIteratorPtr> FileCacheHandle::NewRangeDelIter(
    base::Context* ctx, const manifest::TableMetadata& table) {
  auto s = NewIters(ctx, table, nullptr, InternalIterOpts{}, kIterRangeDeletions);
  if (!s) return Unexpected(s.error());
  if (s->range_deletion) return std::move(s->range_deletion);
  return keyspan::Borrow(EmptyKeyspanIter());
}

// Runs fn on the table's reader while holding a reference for just that long, so fn must not keep
// the reader. A virtual table's bounds are passed along in the read environment.
Error FileCacheHandle::WithReader(
    base::Context* ctx, const sstable::block::ReadEnv& env, const manifest::TableMetadata& table,
    const std::function<Error(sstable::Reader*, const sstable::ReadEnv&)>& fn) {
  auto found = FindTable(ctx, table);
  if (!found) return found.error();
  ValueRef ref = *found;
  sstable::ReadEnv re;
  re.block = env;
  if (table.is_virtual) re.virtual_params = &table.virtual_reader_params;
  const manifest::TableMetadata* tp = &table;
  auto report = report_corruption_;
  re.block.report_corruption = [report, tp](const Error& err) {
    return report ? report(CorruptObject{.table = tp}, err) : err;
  };
  Error err;
  // Panics travel as exceptions; without this the reference would leak and the file would stay in
  // use.
  try {
    err = fn(ref.Value()->table.get(), re);
  } catch (...) {
    ref.Unref();
    throw;
  }
  ref.Unref();
  return err;
}

// Returns the reader's disk-usage estimate for the span from lower to upper. An error from the
// lookup or the estimate is returned in place of a size.
Result<uint64_t> FileCacheHandle::EstimateSize(const manifest::TableMetadata& table,
                                               std::string_view lower, std::string_view upper) {
  uint64_t size = 0;
  Error err = WithReader(nullptr, sstable::block::ReadEnv{}, table,
                         [&](sstable::Reader* r, const sstable::ReadEnv& env) -> Error {
                           auto s = r->EstimateDiskUsage(lower, upper, env);
                           if (!s) return s.error();
                           size = *s;
                           return Error();
                         });
  if (err) return Unexpected(err);
  return size;
}

Result<sstable::Properties> FileCacheHandle::GetTableProperties(
    const manifest::TableMetadata& table) {
  auto found = FindTable(nullptr, table);
  if (!found) return Unexpected(found.error());
  ValueRef ref = *found;
  auto props = ref.Value()->table->ReadPropertiesBlock(nullptr, nullptr);
  ref.Unref();
  return props;
}

// Lends a blob reader together with the hook that returns it. The lookup's reference and the hold
// taken here pass to the borrower, who must run the hook once. Until then the loan counts in
// IterCount.
Result<sstable::blob::ReaderProvider::Lent> FileCacheHandle::GetValueReader(base::Context* ctx,
                                                                            base::DiskFileNum num) {
  auto found = FindBlob(ctx, num);
  if (!found) return Unexpected(found.error());
  holds_.fetch_add(1, std::memory_order_relaxed);
  Value* v = found->Value();
  return Lent{v->blob.get(), v->close_hook};
}

// Drops one file of this handle, whose reader must no longer be in use. The cache's panic for a
// file in use is raised again with the file's number and type added. Its blocks leave the block
// cache only after the reader is gone.
void FileCacheHandle::Evict(base::DiskFileNum num, base::FileType type) {
  try {
    file_cache_->c_.Evict(MakeKey(num, type));
  } catch (const platform::Panic& p) {
    platform::Panicf("varnel: evicting in-use file %s(%s): %s", base::String(num).c_str(),
                     base::String(type).c_str(), p.message.c_str());
  }
  if (cache::Handle* bc = BlockCache()) bc->EvictFile(num);
}

// The cache's hits and misses, file counts and size cover all handles of the file cache, whereas
// the pinned hits and the filter metrics are this handle's own.
FileCacheMetrics FileCacheHandle::Metrics(sstable::FilterMetrics* filter_metrics) const {
  genericcache::Metrics m = file_cache_->c_.Metrics();
  FileCacheMetrics out;
  out.hits = m.hits;
  for (const PinnedHits& h : pinned_hits_) out.hits += h.n.load(std::memory_order_relaxed);
  out.misses = m.misses;
  out.table_count = file_cache_->sstables_.load(std::memory_order_relaxed);
  out.blob_file_count = file_cache_->blob_files_.load(std::memory_order_relaxed);
  // Adds the size of the reader objects themselves to what the cache reports for its entries.
  out.size = m.size + out.table_count * int64_t(sizeof(sstable::Reader)) +
             out.blob_file_count * int64_t(sizeof(sstable::blob::FileReader));
  if (filter_metrics != nullptr) *filter_metrics = filter_metrics_.Load();
  return out;
}

// Counts open point iterators and lent blob readers. With two iterators and three pins holds_ is
// 6, and 6 - 1 - 3 gives 2.
int64_t FileCacheHandle::IterCount() const {
  // The store's own hold counts until Close.
  return holds_.load(std::memory_order_relaxed) - 1 - pins_.load(std::memory_order_relaxed);
}

// Gives up the store's own hold, after which the handle may be gone and must not be used.
// Outstanding iterators make it return an error but do not stop it: their holds keep the handle
// alive, and the last Release cleans up.
Error FileCacheHandle::Close() {
  int64_t n = IterCount();
  Error err;
  if (n > 0) {
    err = platform::errors::Newf("leaked iterators: %lld", (long long)n);
  } else if (pins_.load(std::memory_order_relaxed) == 0) {
    // Pins outlive Close only in a read state that a leaked iterator holds (the store reports
    // it): their files go with the last of them, as a leaked iterator's do.
    uint64_t id = id_;
    std::vector<Key> evicted =
        file_cache_->c_.EvictAll([id](const Key& k) { return k.handle_id == id; });
    if (cache::Handle* bc = BlockCache()) {
      // The blocks of the files just evicted go too, as no later read through this handle will ask
      // for them.
      for (const Key& k : evicted) bc->EvictFile(k.file_num);
    }
  }
  Release();
  return err;
}

void FileCacheHandle::Release() {
  // acq_rel: the last holder sees every other holder's work before freeing.
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // After a Close that found leaked iterators the files are still cached: nobody holds them
    // now, and no later lookup can name this handle.
    uint64_t id = id_;
    // Must come before the delete: the readers count into the handle's filter metrics, and closing
    // them needs the file cache that this handle's reference keeps alive.
    file_cache_->c_.EvictAll([id](const Key& k) { return k.handle_id == id; });
    // Saved because the delete destroys the member. The cache's reference is given back last, as
    // that may free the cache itself.
    FileCache* fc = file_cache_;
    delete this;
    fc->Unref();
  }
}

}  // namespace varnel
