// Loading, ordering, linking, stamping and placing the tables of an ingestion.
#include "varnel/ingest.h"

#include <algorithm>
#include <ctime>
#include <functional>

#include "platform/text/text.h"
#include "varnel/errors.h"
#include "varnel/format_major_version.h"
#include "varnel/internal/base/error.h"
#include "varnel/objstorage/objstorageprovider/vfs_readable.h"
#include "varnel/sstable/block/category_stats.h"
#include "varnel/sstable/format.h"
#include "varnel/sstable/iterator.h"
#include "varnel/sstable/reader.h"
#include "varnel/table_stats.h"

namespace varnel {

namespace errors = platform::errors;
using base::InternalKey;
using base::InternalKeyKind;
using platform::Unexpected;

namespace {

// Split returns the length of the prefix, so a suffix exists when that is shorter than the key: a
// prefix of 3 in a key of 5 bytes leaves a suffix of 2. A comparer without Split has no suffixes
// at all.
bool HasSuffix(const base::Comparer* c, std::string_view key) {
  return c->Split && c->Split(key) < key.size();
}

std::string Fmt(const base::Comparer* c, std::string_view key) {
  return c->FormatKey ? c->FormatKey(key) : base::FormatBytes(key);
}

// The defragmenting rule of range keys: the same keys, position by position.
bool SpansDefragment(const base::Comparer* c, const keyspan::Span& a, const keyspan::Span& b) {
  // Only the keys are compared here, not the bounds. Validate has already checked that the two
  // spans touch.
  if (a.keys.size() != b.keys.size()) return false;
  for (size_t i = 0; i < a.keys.size(); i++) {
    const keyspan::Key& x = a.keys[i];
    const keyspan::Key& y = b.keys[i];
    if (x.trailer != y.trailer || x.value != y.value) return false;
    // Suffixes go through the comparer when it can order them, because suffixes with different
    // bytes may still count as equal. Trailers and values must match exactly.
    const int sc = c->CompareRangeSuffixes ? c->CompareRangeSuffixes(x.suffix, y.suffix)
                                           : x.suffix.compare(y.suffix);
    if (sc != 0) return false;
  }
  return true;
}

}  // namespace

// Ingested keys must carry sequence number 0, because the real number is assigned to the whole
// table later by SetSeqNumInMetadata. A key with its own number would contradict that.
Error IngestValidateKey(const Options& opts, const InternalKey& key) {
  const base::Comparer* c = opts.comparer.get();
  // A lambda, so the key is formatted only when a check fails.
  auto pretty = [&] { return key.Pretty(c->FormatKey ? c->FormatKey : base::FormatBytes); };
  if (key.Kind() == InternalKeyKind::kInvalid) {
    return base::CorruptionErrorf("varnel: external sstable has corrupted key: %s",
                                  pretty().c_str());
  }
  if (key.SeqNum() != 0) {
    return base::CorruptionErrorf("varnel: external sstable has non-zero seqnum: %s",
                                  pretty().c_str());
  }
  if (c->ValidateKey) {
    // The comparer's own error is wrapped with the key and then marked as corruption, so callers
    // can treat all three checks alike.
    if (Error err = c->ValidateKey(key.user_key); err) {
      return base::MarkCorruptionError(errors::Wrap(
          err, errors::Format("varnel: external sstable has corrupted key: %s", pretty().c_str())));
    }
  }
  return {};
}

// Checks the seam between two neighboring tables: last_range_key is the last span of the table
// before, next the first span of the table after, or null when that one has no range keys or the
// input has ended. A span cut at a suffixed key must continue in the next table, or the versions
// of one prefix would be covered only in part.
Error RangeKeyIngestValidator::Validate(const keyspan::Span* next) const {
  // A null comparer switches the check off; IngestLoad leaves it null when the seams cannot be
  // judged.
  if (comparer == nullptr) return {};
  if (last_range_key.Valid()) {
    const std::string_view end = *last_range_key.end;
    if (!HasSuffix(comparer, end)) return {};
    // The next span must begin exactly where the last one ended. A gap, or no next span, leaves
    // the cut open.
    if (next == nullptr || !comparer->Equal(*next->start, end)) {
      return errors::AssertionFailedf(
          "varnel: ingest sstable has suffixed largest range key that does not match the start "
          "key of the next sstable: %s",
          Fmt(comparer, end).c_str());
    }
    if (!SpansDefragment(comparer, last_range_key, *next)) {
      return errors::AssertionFailedf(
          "varnel: ingest sstable has suffixed range key that won't defragment with next "
          "sstable: %s",
          Fmt(comparer, end).c_str());
    }
    return {};
  }
  // Nothing came before, so a suffixed start has no left half to join. For a comparer that splits
  // at "@", a first span starting at "b" passes and one starting at "b@4" fails.
  if (next != nullptr && HasSuffix(comparer, *next->start)) {
    return errors::Newf(
        "varnel: ingest sstable has suffixed range key start that won't "
        "defragment: %s",
        Fmt(comparer, *next->start).c_str());
  }
  return {};
}

namespace {

// Reads the bounds of a table's spans: the smallest key of the first span and an exclusive
// sentinel at the end of the last (with the kind of its last key), each checked as an ingested
// key. on_first (may be null) sees the first span while it is current; on_last sees the last,
// or null when the table has none, with the bounds, which live until it returns.
Error LoadSpanBounds(const Options& opts, keyspan::FragmentIterator* iter,
                     const std::function<Error(const keyspan::Span& first)>& on_first,
                     const std::function<Error(const keyspan::Span* last, const InternalKey& start,
                                               const InternalKey& end)>& on_last) {
  keyspan::SpanResult first = iter->First();
  if (!first) return first.error();
  std::string start_buf, end_buf;
  InternalKey start_key;
  if (*first != nullptr) {
    InternalKey k = (*first)->SmallestKey();
    if (Error e = IngestValidateKey(opts, k); e) return e;
    // The clone is needed because iter->Last() below moves the iterator, which ends the life of
    // the first span's bytes.
    start_key = k.Clone(&start_buf);
    if (on_first) {
      if (Error e = on_first(**first); e) return e;
    }
  }
  keyspan::SpanResult last = iter->Last();
  if (!last) return last.error();
  // Without spans on_first has not run, so on_last with null is the caller's only notice that the
  // table is empty of them.
  if (*last == nullptr) return on_last(nullptr, start_key, InternalKey());
  InternalKey k = (*last)->SmallestKey();
  if (Error e = IngestValidateKey(opts, k); e) return e;
  end_buf.assign(*(*last)->end);
  const InternalKeyKind kind = (*last)->keys.back().Kind();
  // The sentinel marks end_buf as exclusive: spans covering [a, c) give a largest key at c that
  // does not include c itself.
  return on_last(*last, start_key, base::MakeExclusiveSentinelKey(kind, end_buf));
}

}  // namespace

// Opens one table, checks that this database can read it, and derives its metadata by visiting
// only the first and last entry of each kind: points, range deletions, range keys. Takes ownership
// of readable. A table without any keys is a success whose result has a null table, which callers
// must test for. The keys between the ends are not checked here.
Result<IngestLoad1Result> IngestLoad1(base::Context* ctx, const Options& opts,
                                      uint64_t format_major_version,
                                      std::unique_ptr<objstorage::Readable> readable,
                                      cache::Handle* cache_handle, base::TableNum table_num,
                                      const RangeKeyIngestValidator& validator) {
  sstable::ReaderOptions ro = opts.MakeReaderOptions();
  ro.reader_options.cache = cache_handle;
  ro.reader_options.file_num = base::DiskFileNum(uint64_t(table_num));
  const int64_t object_size = readable->Size();
  Result<std::unique_ptr<sstable::Reader>> opened =
      sstable::Reader::Open(ctx, readable.get(), std::move(ro));
  if (!opened) {
    Error err = opened.error();
    // No reader exists to close the readable on this path, so it is closed here. The open error
    // stays the main one and a close error is only attached to it.
    if (Error cerr = readable->Close(); cerr) err = errors::WithSecondary(err, cerr);
    return Unexpected(err);
  }
  // The reader closes the readable; the object itself stays ours until the reader is done.
  std::unique_ptr<sstable::Reader> r = std::move(*opened);
  // Every return after this point goes through finish or fail so that the reader is closed exactly
  // once. A load error wins over a close error, but a failed close turns a good result into an
  // error.
  auto finish = [&](Result<IngestLoad1Result> res) -> Result<IngestLoad1Result> {
    Error cerr = r->Close();
    if (!res) return res;
    if (cerr) return Unexpected(cerr);
    return res;
  };
  auto fail = [&](const Error& e) { return finish(Unexpected(e)); };

  const base::Comparer* cmp = opts.comparer.get();
  const base::Compare& compare = cmp->Compare;
  const auto fmv = static_cast<FormatMajorVersion>(format_major_version);
  Result<sstable::TableFormat> tf = r->GetTableFormat();
  if (!tf) return fail(tf.error());
  // Both limits are inclusive. They depend on the database's format version, so the same file can
  // be refused now and accepted after an upgrade.
  if (*tf < MinTableFormat(fmv) || *tf > MaxTableFormat(fmv)) {
    return fail(errors::Newf(
        "varnel: table format %s is not within range supported at DB format major version "
        "%d, (%s,%s)",
        std::string(sstable::String(*tf)).c_str(), int(format_major_version),
        std::string(sstable::String(MinTableFormat(fmv))).c_str(),
        std::string(sstable::String(MaxTableFormat(fmv))).c_str()));
  }
  if (r->GetAttributes().Has(sstable::Attributes(sstable::Attributes::kBlobValues))) {
    return fail(errors::New("varnel: ingesting tables with blob references is not supported"));
  }
  const sstable::Properties& props = r->Props();
  // Only columnar formats name a key schema, and without that schema in the options their keys
  // could not be decoded later.
  if (sstable::BlockColumnar(*tf) && !opts.key_schemas.contains(props.key_schema_name)) {
    return fail(errors::Newf("varnel: table uses key schema %s unknown to the database",
                             platform::text::Quote(props.key_schema_name).c_str()));
  }

  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = table_num;
  // An object that reports no size is recorded as 1 byte, so the metadata's size is at least 1.
  t->size = object_size > 0 ? uint64_t(object_size) : 1;
  t->creation_time = int64_t(std::time(nullptr));
  t->InitPhysicalBacking();
  (void)MaybeSetStatsFromProperties(t.get(), props, opts.logger);

  // Copies of bound keys: the iterators' views die with their next step.
  std::string smallest_buf, largest_buf;
  InternalKey smallest;
  {
    Result<std::unique_ptr<sstable::Iterator>> it = r->NewIter({}, std::nullopt, std::nullopt);
    if (!it) return fail(it.error());
    std::unique_ptr<sstable::Iterator> iter = std::move(*it);
    // The iterator reads through the reader, so it has to be closed before fail or finish closes
    // the reader. The exchange empties iter, and the old iterator is destroyed once Close returns.
    auto close_iter = [&]() -> Error { return std::exchange(iter, nullptr)->Close(); };
    if (base::InternalKV* kv = iter->First(); kv != nullptr) {
      if (Error e = IngestValidateKey(opts, kv->k); e) {
        (void)close_iter();
        return fail(e);
      }
      smallest = kv->k.Clone(&smallest_buf);
    }
    // A null from First means either an empty table or a failed read, and only Error tells them
    // apart. Skipping this check would let a broken table pass as an empty one. The same holds
    // after Last.
    if (Error e = iter->Error(); e) {
      (void)close_iter();
      return fail(e);
    }
    if (base::InternalKV* kv = iter->Last(); kv != nullptr) {
      if (Error e = IngestValidateKey(opts, kv->k); e) {
        (void)close_iter();
        return fail(e);
      }
      InternalKey largest = kv->k.Clone(&largest_buf);
      // Runs only when the table has points; otherwise the point bounds stay unset unless a range
      // deletion sets them below.
      t->ExtendPointKeyBounds(compare, smallest, largest);
    }
    if (Error e = iter->Error(); e) {
      (void)close_iter();
      return fail(e);
    }
    if (Error e = close_iter(); e) return fail(e);
  }

  {
    Result<keyspan::FragmentIteratorPtr> rd = r->NewRawRangeDelIter(ctx, {}, {});
    if (!rd) return fail(rd.error());
    if (*rd) {
      Error e = LoadSpanBounds(
          opts, rd->get(), nullptr,
          [&](const keyspan::Span* last, const InternalKey& start, const InternalKey& end) {
            // Range deletions count toward the point key bounds. Points from b to d with a
            // deletion over [a, f) give bounds from a to f, f excluded. Without this, reads and
            // overlap checks outside [b, d] would miss the deletion.
            if (last != nullptr) t->ExtendPointKeyBounds(compare, start, end);
            return Error();
          });
      if (e) return fail(e);
    }
  }

  IngestLoad1Result out;
  {
    Result<keyspan::FragmentIteratorPtr> rk = r->NewRawRangeKeyIter(ctx, {}, {});
    if (!rk) return fail(rk.error());
    Error e;
    if (!*rk) {
      // The validator must run even when this table has no range keys, because the table before
      // may have ended in a cut span that needs a continuation.
      e = validator.Validate(nullptr);
    } else {
      e = LoadSpanBounds(
          opts, rk->get(), [&](const keyspan::Span& first) { return validator.Validate(&first); },
          [&](const keyspan::Span* last, const InternalKey& start, const InternalKey& end) {
            // Reached when the iterator exists but holds no spans. The first-span callback was not
            // called then, so the seam is checked here instead.
            if (last == nullptr) return validator.Validate(nullptr);
            t->ExtendRangeKeyBounds(compare, start, end);
            // Cloned because the span belongs to the iterator, which is gone when this block ends,
            // while IngestLoad needs it for the next table's check.
            out.last_range_key = last->Clone();
            return Error();
          });
    }
    if (e) return fail(e);
  }

  // Drops the partly filled metadata. The seam check above has already run, so an empty table
  // cannot hide an unfinished span.
  if (!t->HasPointKeys() && !t->HasRangeKeys()) return finish(IngestLoad1Result{});
  if (Error e = t->Validate(compare, cmp->FormatKey); e) return fail(e);
  out.table = std::move(t);
  return finish(std::move(out));
}

// The order is local, shared, external, which differs from the order in which IngestUpdateSeqNum
// hands out numbers. Do not derive a table's sequence number from its position here.
std::vector<manifest::TablePtr> IngestLoadResult::Tables() const {
  std::vector<manifest::TablePtr> out;
  for (const IngestLocalMeta& t : local_tables) out.push_back(t.table);
  for (const IngestSharedMeta& t : shared_tables) out.push_back(t.table);
  for (const IngestExternalMeta& t : external_tables) out.push_back(t.table);
  return out;
}

// Builds a virtual table from the sender's description alone, without opening the object, so its
// bounds are only as good as that description.
Result<manifest::TablePtr> IngestSynthesizeShared(const Options& opts, const SharedSSTMeta& sm,
                                                  base::TableNum table_num) {
  const base::Comparer* c = opts.comparer.get();
  if (sm.size == 0) return Unexpected(errors::New("varnel: cannot ingest shared file with size 0"));
  // An empty largest user key is how the description says that it has no keys of that kind.
  const bool has_points = !sm.largest_point_key.user_key.empty();
  const bool has_range_keys = !sm.largest_range_key.user_key.empty();
  // Without bounds the table could not be placed or read.
  if (!has_points && !has_range_keys) {
    return Unexpected(errors::New("varnel: cannot ingest shared file with no point or range keys"));
  }
  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = table_num;
  t->creation_time = int64_t(std::time(nullptr));
  t->is_virtual = true;
  t->size = sm.size;
  if (has_points) {
    // The real trailers are replaced: both bounds get number 0 like any ingested key, to be
    // stamped later, and an exclusive end stays exclusive.
    InternalKey smallest =
        base::MakeInternalKey(sm.smallest_point_key.user_key, 0, InternalKeyKind::kDeleteSized);
    InternalKey largest =
        sm.largest_point_key.IsExclusiveSentinel()
            ? base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete,
                                             sm.largest_point_key.user_key)
            : base::MakeInternalKey(sm.largest_point_key.user_key, 0, InternalKeyKind::kDelete);
    // With one user key k at both ends, an exclusive largest would describe the empty range [k,
    // k). Swapping makes the numbered key at k the largest, so k itself is inside the bounds.
    if (c->Compare(smallest.user_key, largest.user_key) == 0 && largest.IsExclusiveSentinel()) {
      std::swap(smallest, largest);
    }
    t->ExtendPointKeyBounds(c->Compare, smallest, largest);
  }
  if (has_range_keys) {
    // The end of a range key span is exclusive, so the largest bound is made a sentinel without
    // looking at the kind it came with.
    t->ExtendRangeKeyBounds(
        c->Compare,
        base::MakeInternalKey(sm.smallest_range_key.user_key, 0, InternalKeyKind::kRangeKeySet),
        base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeyDelete,
                                       sm.largest_range_key.user_key));
  }
  // A virtual table needs a backing object. This one is new, takes its disk file number from
  // table_num and has the same size as the table.
  auto b = std::make_shared<manifest::TableBacking>();
  b->disk_file_num = base::DiskFileNum(uint64_t(table_num));
  b->size = sm.size;
  t->AttachVirtualBacking(std::move(b));
  if (Error e = t->Validate(c->Compare, c->FormatKey); e) return Unexpected(e);
  return t;
}

// Builds a virtual table from the caller's description without opening the file. Unlike
// IngestSynthesizeShared it attaches no backing and does not run Validate, so a caller must not
// count on table_backing being set.
Result<manifest::TablePtr> IngestLoad1External(const Options& opts, base::TableNum table_num,
                                               const ExternalFile& e) {
  const base::Comparer* c = opts.comparer.get();
  if (e.size == 0) {
    return Unexpected(errors::New("varnel: cannot ingest external file with size 0"));
  }
  if (!e.has_point_key && !e.has_range_key) {
    return Unexpected(
        errors::New("varnel: cannot ingest external file with no point or range keys"));
  }
  const int order = c->Compare(e.start_key, e.end_key);
  // A range with equal ends holds something only when the end is inclusive: [b, b] is accepted,
  // [b, b) is empty and refused, and so is any start beyond its end.
  if (order > 0 || (order == 0 && !e.end_key_is_inclusive)) {
    return Unexpected(errors::Newf("varnel: external file bounds [%s, %s) are invalid",
                                   platform::text::Quote(e.start_key).c_str(),
                                   platform::text::Quote(e.end_key).c_str()));
  }
  // Both bounds must be bare prefixes. For a comparer that splits at "@", "b" passes and "b@4" is
  // refused, so a bound cannot fall between two versions of the same prefix.
  if (HasSuffix(c, e.start_key)) {
    return Unexpected(errors::Newf("varnel: external file bounds start key %s has suffix",
                                   platform::text::Quote(e.start_key).c_str()));
  }
  if (HasSuffix(c, e.end_key)) {
    return Unexpected(errors::Newf("varnel: external file bounds end key %s has suffix",
                                   platform::text::Quote(e.end_key).c_str()));
  }
  auto t = std::make_shared<manifest::TableMetadata>();
  t->table_num = table_num;
  t->creation_time = int64_t(std::time(nullptr));
  t->is_virtual = true;
  t->size = e.size;
  // The bounds view the description's bytes until ExtendPointKeyBounds copies them.
  if (e.has_point_key) {
    const InternalKey largest =
        e.end_key_is_inclusive
            ? base::MakeInternalKey(e.end_key, 0, InternalKeyKind::kDelete)
            : base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeDelete, e.end_key);
    // As for shared tables, the kinds are placeholders with number 0; what matters is the user
    // keys and whether the end is exclusive.
    t->ExtendPointKeyBounds(
        c->Compare, base::MakeInternalKey(e.start_key, 0, InternalKeyKind::kDeleteSized), largest);
  }
  if (e.has_range_key) {
    t->ExtendRangeKeyBounds(
        c->Compare, base::MakeInternalKey(e.start_key, 0, InternalKeyKind::kRangeKeySet),
        base::MakeExclusiveSentinelKey(InternalKeyKind::kRangeKeyDelete, e.end_key));
  }
  // Only recorded here. The bounds above are taken from the description as they are, without
  // applying the prefix or suffix.
  t->synthetic_prefix_and_suffix.prefix = e.synthetic_prefix;
  t->synthetic_prefix_and_suffix.suffix = e.synthetic_suffix;
  return t;
}

Result<IngestLoadResult> IngestLoad(base::Context* ctx, const Options& opts,
                                    uint64_t format_major_version,
                                    const std::vector<std::string>& paths,
                                    const std::vector<SharedSSTMeta>& shared,
                                    const std::vector<ExternalFile>& external,
                                    cache::Handle* cache_handle,
                                    const std::vector<base::TableNum>& table_nums) {
  // Range keys continue across shared and external tables in ways this store cannot read here.
  const bool checks =
      shared.empty() && external.empty() &&
      opts.experimental.create_on_shared == objstorage::remote::CreateOnSharedStrategy::kNone;
  // table_nums must hold a number for every input, laid out as paths, then shared, then external.
  // With 2 paths and 1 shared table, the first external table takes table_nums[3].
  IngestLoadResult res;
  keyspan::Span last;
  auto readahead = std::make_shared<objstorage::objstorageprovider::ReadaheadConfig>();
  for (size_t i = 0; i < paths.size(); i++) {
    Result<std::unique_ptr<vfs::File>> f = opts.fs->Open(paths[i], {});
    if (!f) return Unexpected(f.error());
    std::unique_ptr<vfs::File> back;
    Result<std::unique_ptr<objstorage::objstorageprovider::FileReadable>> readable =
        objstorage::objstorageprovider::FileReadable::New(std::move(*f), opts.fs.get(), readahead,
                                                          paths[i], &back);
    if (!readable) {
      // If the readable cannot be built, the file may be handed back through back, and then it is
      // ours to close.
      if (back) (void)back->Close();
      return Unexpected(readable.error());
    }
    RangeKeyIngestValidator v;
    if (checks) {
      // Seams are checked in the order of paths, before IngestSortAndVerify sorts anything. Tables
      // that share a cut range key must therefore be listed in key order.
      v.last_range_key = last;
      v.comparer = opts.comparer.get();
    }
    Result<IngestLoad1Result> r = IngestLoad1(ctx, opts, format_major_version, std::move(*readable),
                                              cache_handle, table_nums[i], v);
    if (!r) return Unexpected(r.error());
    // An empty table is skipped and its number stays unused, so local_tables can be shorter than
    // paths and its indexes need not match table_nums.
    if (r->table) res.local_tables.push_back({std::move(r->table), paths[i]});
    // A table without range keys resets last to an invalid span, so the next table is checked as
    // if nothing came before it.
    last = std::move(r->last_range_key);
  }
  if (checks) {
    // The last table has no successor, so a span that still ends at a suffixed key is caught here.
    RangeKeyIngestValidator v{last, opts.comparer.get()};
    if (Error e = v.Validate(nullptr); e) return Unexpected(e);
  }
  std::vector<SharedSSTMeta> by_level = shared;
  // Sorting comes before numbering, so table_nums follow the sorted order and not the caller's.
  // IngestUpdateSeqNum relies on it and panics when levels are out of order.
  SortSharedByLevel(&by_level);
  for (size_t i = 0; i < by_level.size(); i++) {
    // IngestSortAndVerify looks for overlaps only from kSharedLevelsStart on, so a table at a
    // smaller level would escape that check.
    if (by_level[i].level < kSharedLevelsStart) {
      return Unexpected(errors::New("cannot ingest shared file in level below sharedLevelsStart"));
    }
    Result<manifest::TablePtr> t =
        IngestSynthesizeShared(opts, by_level[i], table_nums[paths.size() + i]);
    if (!t) return Unexpected(t.error());
    res.shared_tables.push_back({std::move(*t), std::move(by_level[i])});
  }
  for (size_t i = 0; i < external.size(); i++) {
    const ExternalFile& e = external[i];
    Result<manifest::TablePtr> t =
        IngestLoad1External(opts, table_nums[paths.size() + shared.size() + i], e);
    if (!t) return Unexpected(t.error());
    // The first external table decides, and the others must agree. Level 0 means unset: levels 6
    // and 6 pass, while 6 followed by 0 fails at the second table.
    if (i > 0 && (e.level != 0) != res.external_levels_set) {
      return Unexpected(
          errors::AssertionFailedf("varnel: external sstables must all have level set or unset"));
    }
    res.external_levels_set = e.level != 0;
    res.external_tables.push_back({std::move(*t), e, false});
  }
  return res;
}

// Sorts the local and external tables in place by smallest key and rejects overlaps. The shared
// list keeps its order by level, because IngestUpdateSeqNum depends on it; only copies of it are
// sorted.
Error IngestSortAndVerify(const base::Compare& cmp, IngestLoadResult& lr,
                          const base::KeyRange& excise_span) {
  for (const IngestSharedMeta& s : lr.shared_tables) {
    if (!excise_span.Contains(cmp, s.table->Smallest()) ||
        !excise_span.Contains(cmp, s.table->Largest())) {
      return errors::Newf("varnel: shared file outside of excise span, span [%s-%s), file = %s",
                          std::string(excise_span.start.value_or("")).c_str(),
                          std::string(excise_span.end.value_or("")).c_str(),
                          s.table->String().c_str());
    }
  }
  // External tables have to lie inside the excise span only when they come with levels. Without
  // levels they may be anywhere.
  if (lr.external_levels_set) {
    for (const IngestExternalMeta& e : lr.external_tables) {
      if (!excise_span.Contains(cmp, e.table->Smallest()) ||
          !excise_span.Contains(cmp, e.table->Largest())) {
        return errors::AssertionFailedf(
            "varnel: external file outside of excise span, span [%s-%s), file = %s",
            std::string(excise_span.start.value_or("")).c_str(),
            std::string(excise_span.end.value_or("")).c_str(), e.table->String().c_str());
      }
    }
  }
  if (!lr.external_tables.empty() && !lr.shared_tables.empty()) {
    return errors::AssertionFailedf(
        "varnel: external files cannot be ingested atomically alongside shared files");
  }
  if (auto& ext = lr.external_tables; ext.size() > 1) {
    std::sort(ext.begin(), ext.end(),
              [&](const IngestExternalMeta& a, const IngestExternalMeta& b) {
                return cmp(a.table->Smallest().user_key, b.table->Smallest().user_key) < 0;
              });
    for (size_t i = 1; i < ext.size(); i++) {
      // After the sort, comparing neighbors is enough: if each table ends before the next begins,
      // no two can meet. An exclusive end may touch the next start, so [a, c) and [c, e) pass,
      // while a table whose largest point is c overlaps one starting at c.
      if (SSTableKeyCompare(cmp, ext[i - 1].table->Largest(), ext[i].table->Smallest()) >= 0) {
        return errors::New("varnel: external sstables have overlapping ranges");
      }
    }
  }
  auto by_smallest = [&](const manifest::TablePtr& a, const manifest::TablePtr& b) {
    return cmp(a->Smallest().user_key, b->Smallest().user_key) < 0;
  };
  auto overlapping = [&](const std::vector<manifest::TablePtr>& sorted) {
    for (size_t i = 1; i < sorted.size(); i++) {
      if (SSTableKeyCompare(cmp, sorted[i - 1]->Largest(), sorted[i]->Smallest()) >= 0) {
        return true;
      }
    }
    return false;
  };
  if (auto& tables = lr.local_tables; tables.size() > 1) {
    std::sort(tables.begin(), tables.end(),
              [&](const IngestLocalMeta& a, const IngestLocalMeta& b) {
                return by_smallest(a.table, b.table);
              });
    std::vector<manifest::TablePtr> sorted;
    for (const IngestLocalMeta& t : tables) sorted.push_back(t.table);
    if (overlapping(sorted)) {
      return errors::New("varnel: local ingestion sstables have overlapping ranges");
    }
  }
  // Shared tables of different levels may cover the same keys, as they do in the store they come
  // from, so they are compared level by level.
  for (int level = kSharedLevelsStart; level < manifest::kNumLevels; level++) {
    std::vector<manifest::TablePtr> of_level;
    for (const IngestSharedMeta& s : lr.shared_tables) {
      if (s.shared.level == level) of_level.push_back(s.table);
    }
    std::sort(of_level.begin(), of_level.end(), by_smallest);
    if (overlapping(of_level)) {
      return errors::AssertionFailedf("varnel: external shared sstables have overlapping ranges");
    }
  }
  return {};
}

// Keeps going after a failure so that as many objects as possible are removed, and returns the
// first error. Each table must have its backing set.
Error IngestCleanup(objstorage::Provider* provider, const std::vector<IngestLocalMeta>& tables) {
  Error first;
  for (const IngestLocalMeta& t : tables) {
    Error err = provider->Remove(base::FileType::kTable, t.table->table_backing->disk_file_num);
    if (err && !first) first = err;
  }
  return first;
}

// Links or copies each file into the store under its backing's disk file number, all or nothing as
// far as cleanup succeeds.
Error IngestLinkLocal(base::Context* ctx, JobID job_id, const Options& opts,
                      objstorage::Provider* provider, const std::vector<IngestLocalMeta>& tables) {
  for (size_t i = 0; i < tables.size(); i++) {
    const IngestLocalMeta& t = tables[i];
    objstorage::CreateOptions co;
    co.prefer_shared_storage = true;
    Result<objstorage::ObjectMetadata> meta = provider->LinkOrCopyFromLocal(
        ctx, *opts.fs, t.path, base::FileType::kTable, t.table->table_backing->disk_file_num, co);
    if (!meta) {
      // Takes only the tables before i: a failure at index 2 removes tables 0 and 1. The caller
      // gets the link error, and a cleanup error is only logged so that it does not replace the
      // cause.
      std::vector<IngestLocalMeta> linked(tables.begin(), tables.begin() + i);
      if (Error cerr = IngestCleanup(provider, linked); cerr) {
        opts.logger->Errorf("ingest cleanup failed: %s", cerr.Message().c_str());
      }
      return meta.error();
    }
    // The listener hears of each table right after its link, so it may have been told about tables
    // that a later failure removes again.
    if (opts.event_listener && opts.event_listener->table_created) {
      TableCreateInfo info;
      info.job_id = job_id;
      info.reason = "ingesting";
      info.path = provider->Path(*meta);
      info.file_num = base::DiskFileNum(uint64_t(t.table->table_num));
      opts.event_listener->table_created(info);
    }
  }
  return {};
}

// Gives every key of a table one sequence number by changing the metadata only; the file itself
// keeps its zeros.
Error SetSeqNumInMetadata(manifest::TableMetadata* t, base::SeqNum seq, const base::Compare& cmp,
                          const base::FormatKey& format_key) {
  auto stamp = [seq](InternalKey k) {
    k.SetSeqNum(seq);
    return k;
  };
  if (t->HasPointKeys()) {
    InternalKey s = stamp(t->point_key_bounds.Smallest());
    InternalKey l = t->point_key_bounds.Largest();
    // A sentinel is recognized by its trailer, so stamping it would turn the exclusive end into an
    // ordinary key and widen the table by one user key.
    if (!l.IsExclusiveSentinel()) l = stamp(l);
    // Copy the user keys out: the bounds are rewritten in place.
    std::string sb(s.user_key), lb(l.user_key);
    s.user_key = sb;
    l.user_key = lb;
    t->point_key_bounds.SetInternalKeyBounds(s, l);
  }
  if (t->HasRangeKeys()) {
    // Only the smallest bound is stamped, because the largest range key bound is built as an
    // exclusive sentinel by the loaders above.
    InternalKey s = stamp(t->range_key_bounds->Smallest());
    std::string sb(s.user_key);
    s.user_key = sb;
    t->range_key_bounds->SetSmallest(s);
  }
  t->smallest_seq_num = seq;
  t->largest_seq_num = seq;
  t->largest_seq_num_absolute = seq;
  return t->Validate(cmp, format_key);
}

// Hands out consecutive numbers from seq: shared tables, then external, then local. The caller
// must own as many numbers as there are tables. An error midway leaves the earlier tables already
// stamped.
Error IngestUpdateSeqNum(const base::Compare& cmp, const base::FormatKey& format_key,
                         base::SeqNum seq, IngestLoadResult& lr) {
  const std::vector<IngestSharedMeta>& shared = lr.shared_tables;
  // Walks backwards so that deeper levels get smaller numbers, since shared tables may overlap
  // across levels and the upper one must win. With shared tables at levels 5 and 6 and seq 100,
  // level 6 gets 100, level 5 gets 101, and the next table starts at 102.
  for (size_t i = shared.size(); i-- > 0;) {
    // A wrong order would silently make older data win, and it can only come from a caller that
    // skipped the sort, so it stops the process instead of returning an error.
    if (i > 0 && shared[i].shared.level < shared[i - 1].shared.level) {
      platform::Panicf("shared files %s, %s out of order", shared[i - 1].table->String().c_str(),
                       shared[i].table->String().c_str());
    }
    if (Error e = SetSeqNumInMetadata(shared[i].table.get(), seq++, cmp, format_key); e) return e;
  }
  for (const IngestExternalMeta& t : lr.external_tables) {
    if (Error e = SetSeqNumInMetadata(t.table.get(), seq++, cmp, format_key); e) return e;
  }
  for (const IngestLocalMeta& t : lr.local_tables) {
    if (Error e = SetSeqNumInMetadata(t.table.get(), seq++, cmp, format_key); e) return e;
  }
  return {};
}

// --- Overlap checker ---

Result<overlap::WithLSM> OverlapChecker::DetermineLSMOverlap(base::Context* ctx,
                                                             const base::UserKeyBounds& bounds) {
  // Passes itself as the source of iterators: the checker calls back into Points, RangeDels and
  // RangeKeys for the tables it has to look into.
  overlap::Checker c(comparer_->Compare, this);
  return c.LSMOverlap(ctx, bounds, *v_);
}

// Shared by the three methods below. Each asks for one kind of iterator and moves just that one
// out of the set, so a table's other kinds are not requested.
Result<IterSet> OverlapChecker::Open(const base::Context* ctx, const manifest::TableMetadata* table,
                                     uint8_t kinds) {
  IterOptions o;
  o.logger = logger_;
  o.category = uint8_t(sstable::block::CategoryIngest());
  // The overlap test reads whole ranges, never through a filter: any layer serves.
  o.layer = manifest::Level(0);
  return new_iters_(const_cast<base::Context*>(ctx), *table, &o, InternalIterOpts{}, kinds);
}

Result<std::unique_ptr<base::InternalIterator>> OverlapChecker::Points(
    const base::Context* ctx, const manifest::TableMetadata* table) {
  Result<IterSet> s = Open(ctx, table, kIterPointKeys);
  if (!s) return Unexpected(s.error());
  return std::move(s->point);
}

Result<keyspan::FragmentIteratorPtr> OverlapChecker::RangeDels(
    const base::Context* ctx, const manifest::TableMetadata* table) {
  Result<IterSet> s = Open(ctx, table, kIterRangeDeletions);
  if (!s) return Unexpected(s.error());
  return std::move(s->range_deletion);
}

Result<keyspan::FragmentIteratorPtr> OverlapChecker::RangeKeys(
    const base::Context* ctx, const manifest::TableMetadata* table) {
  Result<IterSet> s = Open(ctx, table, kIterRangeKeys);
  if (!s) return Unexpected(s.error());
  return std::move(s->range_key);
}

// Finds the deepest level at which the table can sit without passing below data it overlaps. With
// base_level 3, no overlap at 3, a boundary overlap without a split at 4, no overlap at 5 and a
// data overlap at 6, the target moves to 3, skips 4, moves to 5 and is returned at 6.
Result<TargetLevel> IngestTargetLevel(const base::Compare& cmp, const overlap::WithLSM& overlap,
                                      int base_level,
                                      const std::vector<RunningCompactionBounds>& compactions,
                                      const manifest::TableMetadata& t, bool suggest_split) {
  // Overlapping data in level 0 rules out every deeper level, so the default target is returned at
  // once.
  if (overlap[0].result == overlap::Kind::kDataOverlap) return TargetLevel{};
  TargetLevel target;
  const base::UserKeyBounds tb = t.UserKeyBounds();
  for (int level = base_level; level < manifest::kNumLevels; level++) {
    const overlap::WithLevel& wl = overlap[level];
    const manifest::TableMetadata* split = nullptr;
    switch (wl.result) {
      case overlap::Kind::kDataOverlap:
        // The ingested table is newer than what the level holds, so going further down would let
        // the older data hide it. The best level found so far stands.
        return target;
      case overlap::Kind::kBoundaryOverlap:
        // This continue belongs to the loop, not the switch. The table fits between the keys of a
        // file but not beside it, so without a split this level is out, though a deeper one may
        // still do.
        if (!suggest_split || wl.split_file == nullptr) continue;
        split = wl.split_file;
        break;
      case overlap::Kind::kNoOverlap:
        break;
      default:
        return Unexpected(
            errors::AssertionFailedf("unexpected WithLevel.Result: %d", int(wl.result)));
    }
    bool taken = true;
    for (const RunningCompactionBounds& c : compactions) {
      // A running compaction may be about to write files to this level that overlap the table.
      // That rules out this level only, and the search goes on below it.
      if (c.output_level == level && c.bounds.Overlaps(cmp, tb)) {
        taken = false;
        break;
      }
    }
    // Overwrites the earlier choice, so the deepest usable level wins. The split file is stored
    // along with its level, and is null when no split is needed.
    if (taken) target = TargetLevel{level, split};
  }
  return target;
}

}  // namespace varnel
