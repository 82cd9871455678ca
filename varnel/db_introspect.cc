// Introspection: the store's tables, disk-usage estimates and the current version, read from a
// pinned read state (or a referenced version) without the DB mutex.
#include "platform/errors/errors.h"
#include "varnel/check_levels.h"
#include "varnel/db_impl.h"
#include "varnel/internal/manifest/annotator.h"
#include "varnel/introspect.h"

namespace varnel {

namespace errors = platform::errors;

std::string String(BackingType t) {
  switch (t) {
    case BackingType::kLocal:
      return "local";
    case BackingType::kShared:
      return "shared";
    case BackingType::kSharedForeign:
      return "shared-foreign";
    case BackingType::kExternal:
      return "external";
  }
  return "unknown";
}

// An option is a closure over SSTablesOptions. SSTables applies the given ones in order, so a
// later option that sets the same field wins.
SSTablesOption WithTableProperties() {
  return [](SSTablesOptions* o) { o->with_properties = true; };
}
// The closure owns both strings and copies them into the options when applied, so the caller's
// buffers need not outlive the option and the same option can be passed to SSTables again.
SSTablesOption WithKeyRangeFilter(std::string start, std::string end) {
  return [start = std::move(start), end = std::move(end)](SSTablesOptions* o) {
    o->start = start;
    o->end = end;
  };
}
SSTablesOption WithApproximateSpanBytes() {
  return [](SSTablesOptions* o) { o->with_approximate_span_bytes = true; };
}

namespace {

// Releases a read state on every way out.
struct ReadStateRef {
  ReadState* s;
  ~ReadStateRef() { s->Unref(); }
};

}  // namespace

// Applies the options first, then walks the levels of one pinned version and builds an SSTableInfo
// per table. The result is indexed by level. A failure on one table discards what was gathered so
// far and returns the error.
Result<std::array<std::vector<SSTableInfo>, 7>> DBImpl::SSTables(
    const std::vector<SSTablesOption>& options) {
  CheckOpen();
  SSTablesOptions o;
  for (const SSTablesOption& f : options) f(&o);
  // Checked before the read state is taken. The span estimate below dereferences both ends of the
  // range, so it can't run without them.
  if (o.with_approximate_span_bytes && (!o.start || !o.end)) {
    return platform::Unexpected(
        errors::New("cannot use WithApproximateSpanBytes without WithKeyRangeFilter option"));
  }
  // Pins the version for the whole walk: the table pointers handed to the callback stay valid
  // until rs goes out of scope, early error returns included.
  ReadStateRef rs{LoadReadState()};
  const manifest::Version* v = rs.s->current();
  std::array<std::vector<SSTableInfo>, manifest::kNumLevels> out;
  static_assert(manifest::kNumLevels == 7);
  const bool filtered = o.start && o.end;
  // The end is exclusive: with start b and end d, a table whose smallest key is d is skipped.
  const base::UserKeyBounds bounds =
      filtered ? base::UserKeyBoundsEndExclusive(*o.start, *o.end) : base::UserKeyBounds{};
  for (int level = 0; level < manifest::kNumLevels; level++) {
    // The callback can just say go on (true) or stop (false), so an error travels out through this
    // variable and is tested after the walk. A filtered-out table returns true, since later tables
    // in the level may still overlap.
    Error err;
    v->levels[level].All([&](manifest::TableMetadata* t) {
      if (filtered && !t->Overlaps(cmp, bounds)) return true;
      SSTableInfo info;
      info.file_num = t->table_num;
      info.size = t->size;
      const base::InternalKey smallest = t->Smallest(), largest = t->Largest();
      info.smallest_user_key = std::string(smallest.user_key);
      info.smallest_trailer = smallest.trailer;
      info.largest_user_key = std::string(largest.user_key);
      info.largest_trailer = largest.trailer;
      info.smallest_seq_num = t->smallest_seq_num;
      info.largest_seq_num = t->largest_seq_num;
      info.blob_references = t->blob_references;
      if (t->StatsValid()) info.table_stats = t->stats;
      if (o.with_properties) {
        if (file_cache == nullptr) {
          err = errors::New("varnel: no file cache");
          return false;
        }
        Result<sstable::Properties> p = file_cache->GetTableProperties(*t);
        if (!p) {
          err = p.error();
          return false;
        }
        // The properties read here describe the whole backing file, so a virtual table gets
        // figures scaled from the backing's size to its own. Just the CommonProperties part is
        // assigned; the other fields keep their defaults.
        if (t->is_virtual) {
          auto scaled = std::make_shared<sstable::Properties>();
          static_cast<sstable::CommonProperties&>(*scaled) =
              p->GetScaledProperties(t->table_backing->size, t->size);
          info.properties = std::move(scaled);
        } else {
          info.properties = std::make_shared<const sstable::Properties>(std::move(*p));
        }
      }
      info.is_virtual = t->is_virtual;
      info.backing_sst_num = t->table_backing->disk_file_num;
      Result<objstorage::ObjectMetadata> meta =
          obj_provider->Lookup(base::FileType::kTable, info.backing_sst_num);
      if (!meta) {
        err = meta.error();
        return false;
      }
      if (meta->IsRemote()) {
        if (meta->IsShared()) {
          info.backing_type = obj_provider->IsSharedForeign(*meta) ? BackingType::kSharedForeign
                                                                   : BackingType::kShared;
        } else {
          info.backing_type = BackingType::kExternal;
        }
        info.locator = meta->remote.locator;
      }
      if (o.with_approximate_span_bytes) {
        // A table wholly inside the span counts at full size without asking the file cache; one
        // that sticks out needs an estimate. For the span b to f, a 4096-byte table holding c to d
        // reports 4096, while one holding a to c goes to EstimateSize.
        if (t->ContainedWithinSpan(cmp, *o.start, *o.end)) {
          info.approximate_span_bytes = t->size;
        } else {
          if (file_cache == nullptr) {
            err = errors::New("varnel: no file cache");
            return false;
          }
          Result<uint64_t> n = file_cache->EstimateSize(*t, *o.start, *o.end);
          if (!n) {
            err = n.error();
            return false;
          }
          info.approximate_span_bytes = *n;
        }
      }
      out[level].push_back(std::move(info));
      return true;
    });
    if (err) return platform::Unexpected(err);
  }
  return out;
}

// Builds the three annotators once per store, on first use. Their callbacks capture this, so the
// annotators must not be used after the DBImpl is gone.
void DBImpl::InitFileSizeAnnotators() {
  std::call_once(file_size_annotators.once, [this] {
    manifest::FileSizeEstimate estimate = [this](const manifest::TableMetadata& t,
                                                 std::string_view start,
                                                 std::string_view end) -> Result<uint64_t> {
      if (file_cache == nullptr) return platform::Unexpected(errors::New("varnel: no file cache"));
      return file_cache->EstimateSize(t, start, end);
    };
    // A lookup that fails counts as neither remote nor external.
    auto remote = [this](const manifest::TableMetadata& t, bool external_only) {
      Result<objstorage::ObjectMetadata> m =
          obj_provider->Lookup(base::FileType::kTable, t.table_backing->disk_file_num);
      if (!m || !m->IsRemote()) return false;
      return !external_only || m->remote.cleanup_method == objstorage::SharedCleanupMethod::kNone;
    };
    file_size_annotators.total = manifest::NewFileSizeAnnotator(
        [](const manifest::TableMetadata&) { return true; }, estimate);
    file_size_annotators.remote = manifest::NewFileSizeAnnotator(
        [remote](const manifest::TableMetadata& t) { return remote(t, false); }, estimate);
    file_size_annotators.external = manifest::NewFileSizeAnnotator(
        [remote](const manifest::TableMetadata& t) { return remote(t, true); }, estimate);
  });
}

// The figures nest and must not be added up: with 10 MB local, 6 MB shared and 4 MB external in
// range, total is 20 MB, remote 10 MB and external 4 MB. Both ends are inclusive, so start equal
// to end is accepted and asks about a single key.
Result<DiskUsageByBackingType> DBImpl::EstimateDiskUsageByBackingType(std::string_view start,
                                                                      std::string_view end) {
  CheckOpen();
  if (cmp(start, end) > 0) {
    return platform::Unexpected(errors::New("invalid key-range specified (start > end)"));
  }
  InitFileSizeAnnotators();
  // One pinned version serves the three queries, so the figures describe the same set of tables.
  ReadStateRef rs{LoadReadState()};
  const manifest::Version& v = *rs.s->current();
  const base::UserKeyBounds bounds = base::UserKeyBoundsInclusive(start, end);
  DiskUsageByBackingType u;
  u.total = *file_size_annotators.total->VersionRangeAnnotation(cmp, v, bounds);
  u.remote = *file_size_annotators.remote->VersionRangeAnnotation(cmp, v, bounds);
  u.external = *file_size_annotators.external->VersionRangeAnnotation(cmp, v, bounds);
  return u;
}

Result<uint64_t> DBImpl::EstimateDiskUsage(std::string_view start, std::string_view end) {
  Result<DiskUsageByBackingType> u = EstimateDiskUsageByBackingType(start, end);
  if (!u) return platform::Unexpected(u.error());
  return u->total;
}

std::shared_ptr<const manifest::Version> DBImpl::DebugCurrentVersion() {
  CheckOpen();
  manifest::Version* v;
  {
    std::lock_guard l(mu.mutex);
    v = mu.versions->CurrentVersion();
    v->Ref();
  }
  // The reference keeps the version's files; the store's record lives while it is held.
  RefHandle();
  // Runs when the last copy of the pointer goes. Dropping the reference may leave files unused,
  // hence the deletion check. UnrefHandle comes last because the steps before it still use the
  // store.
  return std::shared_ptr<const manifest::Version>(v, [this](const manifest::Version* v) {
    const_cast<manifest::Version*>(v)->Unref();
    MaybeScheduleObsoleteObjectDeletion();
    UnrefHandle();
  });
}

std::string DBImpl::DebugString() {
  std::shared_ptr<const manifest::Version> v = DebugCurrentVersion();
  return v->DebugStringFormatKey(opts.comparer->FormatKey);
}

Error DBImpl::CheckLevels(CheckLevelsStats* stats) {
  ReadState* rs = LoadReadState();
  BlobValueFetcher fetcher;
  fetcher.Init(&rs->current()->blob_files, file_cache);
  CheckLevelsSources src;
  src.comparer = opts.comparer.get();
  src.merger = opts.merger.get();
  src.new_iters = new_iters;
  src.seq_num = mu.versions->visible_seq_num.Load();
  src.mem = rs->memtables();
  src.version = rs->current();
  src.blob_value_fetcher = fetcher.Get();
  Error err = varnel::CheckLevels(src, stats);
  // A close error is reported just when the check itself succeeded, so it can't hide the first
  // failure.
  if (Error cerr = fetcher.Close(); cerr && !err) err = cerr;
  // Released last: the fetcher and src point into the version that this read state pins.
  rs->Unref();
  return err;
}

}  // namespace varnel
