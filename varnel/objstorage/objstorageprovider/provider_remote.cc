// The remote side of the provider: shared and external objects, their reference markers, the
// remote object catalog and the shared on-disk cache.
#include <thread>

#include "platform/text/text.h"
#include "varnel/internal/base/error.h"
#include "varnel/objstorage/objstorageprovider/provider.h"
#include "varnel/objstorage/objstorageprovider/remote_backing.h"
#include "varnel/objstorage/objstorageprovider/remote_obj_name.h"
#include "varnel/objstorage/objstorageprovider/remote_readable.h"

namespace varnel::objstorage::objstorageprovider {

namespace errors = platform::errors;
using platform::text::Quote;

// The function-local static is built on the first call, which C++ makes thread-safe, and every
// later call returns a reference to that same object.
const Error& ErrCreatorIDNotSet() {
  static const Error e =
      errors::New("remote object support not available: remote creator ID not yet set");
  return e;
}

namespace {

// Copies what the catalog stores about an object. `remote.storage` stays null here because a
// catalog entry holds only the locator; RemoteInit opens the store and fills it in before the
// object becomes known.
ObjectMetadata FromCatalog(const remoteobjcat::RemoteObjectMetadata& m) {
  ObjectMetadata meta;
  meta.disk_file_num = m.file_num;
  meta.file_type = m.file_type;
  meta.remote.creator_id = m.creator_id;
  meta.remote.creator_file_num = m.creator_file_num;
  meta.remote.cleanup_method = m.cleanup_method;
  meta.remote.locator = m.locator;
  meta.remote.custom_object_name = m.custom_object_name;
  return meta;
}

}  // namespace

// The writer of a new shared object: the object is complete in the store when the writer
// closes, and in use by this store once its marker exists.
class ObjectProvider::SharedWritable final : public Writable {
 public:
  // `p` is borrowed and must outlive the writer, since Finish and Abort both call back into it.
  SharedWritable(ObjectProvider* p, ObjectMetadata meta,
                 std::unique_ptr<remote::ObjectWriter> writer)
      : p_(p), meta_(std::move(meta)), writer_(std::move(writer)) {}
  // Neither finished nor aborted: the writer is dropped unclosed, so nothing is published.
  ~SharedWritable() override = default;

  Error Write(std::string_view b) override {
    if (!writer_) return errors::Closed();
    return writer_->Write(b);
  }

  // Closes the object first and creates this store's marker second, so a marker is made only for
  // an object whose close succeeded. Either failure goes through Abort, so the provider forgets
  // the number, and the first error is what the caller sees.
  Error Finish() override {
    if (!writer_) return errors::Closed();
    Error err = writer_->Close();
    // Dropped before the error is looked at, so the Abort below cannot close the same writer a
    // second time and goes straight to removing the metadata.
    writer_.reset();
    if (err) {
      Abort();
      return err;
    }
    if (p_) {
      if (err = p_->SharedCreateRef(meta_); err) {
        Abort();
        return err;
      }
    }
    return {};
  }

  void Abort() override {
    if (writer_) {
      // Closing publishes what was written; an abandoned object must not stay behind under a
      // name that no catalog or marker accounts for.
      (void)writer_->Close();
      writer_.reset();
      (void)meta_.remote.storage->Delete(RemoteObjectName(meta_));
    }
    // Clearing `p_` makes a repeated Abort a no-op: the second call finds both pointers null.
    if (p_) {
      p_->RemoveMetadata(meta_.disk_file_num);
      p_ = nullptr;
    }
  }

 private:
  ObjectProvider* p_;
  ObjectMetadata meta_;
  // Null once Finish or Abort has run; Write and Finish test it and answer Closed from then on.
  std::unique_ptr<remote::ObjectWriter> writer_;
};

// Keeps the object's number protected from remote deletion until closed.
class ObjectProvider::BackingHandle final : public RemoteObjectBackingHandle {
 public:
  BackingHandle(ObjectProvider* p, DiskFileNum num, objstorage::RemoteObjectBacking backing)
      : p_(p), num_(num), backing_(std::move(backing)) {}
  ~BackingHandle() override { Close(); }

  // Protection is counted, so each handle must give back exactly one count. Clearing `p_` ensures
  // that: with two handles on one object, closing the first twice, or closing and then destroying
  // it, still leaves the second handle's protection in place.
  void Close() override {
    if (!p_) return;
    backing_.clear();
    p_->UnprotectObject(num_);
    p_ = nullptr;
  }

  Result<objstorage::RemoteObjectBacking> Get() override {
    if (!p_) {
      return platform::Unexpected(
          errors::New("RemoteObjectBackingHandle.Get() called after Close()"));
    }
    return backing_;
  }

 private:
  ObjectProvider* p_;
  DiskFileNum num_;
  objstorage::RemoteObjectBacking backing_;
};

void ObjectProvider::LogInfo(const std::string& msg) {
  if (settings_.logger) settings_.logger->LogInfo(msg);
}

// Opens the catalog, takes over a stored creator ID, opens the cache if one is sized, and then
// registers the catalog's objects. An error at any step is returned at once, so one locator whose
// store cannot be created fails the whole initialisation.
Error ObjectProvider::RemoteInit() {
  if (!settings_.remote.storage_factory) return {};
  remoteobjcat::CatalogContents contents;
  Result<std::unique_ptr<remoteobjcat::Catalog>> cat =
      remoteobjcat::Catalog::Open(settings_.fs, settings_.fs_dir_name, &contents);
  if (!cat) return errors::Wrap(cat.error(), "varnel: could not open remote object catalog");
  catalog_ = std::move(*cat);

  if (IsSet(contents.creator_id)) {
    SetCreatorIDOnce(contents.creator_id);
    LogInfo("remote storage configured; creatorID = " + String(contents.creator_id));
  } else {
    LogInfo("remote storage configured; no creatorID yet");
  }

  const Settings& st = settings_;
  // A cache size of zero means no cache: `cache_` stays null, and Metrics and the readers have to
  // cope with that.
  if (st.remote.cache_size_bytes > 0) {
    // Zero selects the default in each of these three settings. The shift binds tighter than the
    // conditional, so the defaults are 32 << 10 = 32768 bytes per block and 1 << 20 = 1048576
    // bytes for sharding.
    const int64_t block_size = st.remote.cache_block_size ? st.remote.cache_block_size : 32 << 10;
    const int64_t sharding =
        st.remote.sharding_block_size ? st.remote.sharding_block_size : 1 << 20;
    // Two shards per hardware thread, so 8 threads give 16. hardware_concurrency may return 0 when
    // the count is unknown; the max with 1 then yields 2 shards instead of none.
    const int64_t shards = st.remote.cache_shard_count
                               ? st.remote.cache_shard_count
                               : 2 * int64_t(std::max(1u, std::thread::hardware_concurrency()));
    Result<std::unique_ptr<sharedcache::Cache>> c =
        sharedcache::Cache::Open(st.fs, st.logger, st.fs_dir_name, block_size, sharding,
                                 st.remote.cache_size_bytes, int(shards));
    if (!c) return errors::Wrap(c.error(), "varnel: could not open remote object cache");
    cache_ = std::move(*c);
  }

  std::unique_lock lock(mu_);
  for (const remoteobjcat::RemoteObjectMetadata& m : contents.objects) {
    Result<std::shared_ptr<remote::Storage>> s = EnsureStorageLocked(m.locator);
    if (!s) {
      return errors::Wrapf(s.error(), "creating remote.Storage object for locator '%s'",
                           m.locator.c_str());
    }
    ObjectMetadata meta = FromCatalog(m);
    meta.remote.storage = *s;
    // Already in the catalog: not queued again.
    known_objects_[meta.disk_file_num] = meta;
    // One external object can be held under several file numbers, so each number is appended to
    // the list for its locator and name.
    if (meta.IsExternal()) {
      external_objects_[{meta.remote.locator, meta.remote.custom_object_name}].push_back(
          meta.disk_file_num);
    }
  }
  return {};
}

// The ID is written before the release store of the flag. A thread that sees the flag true with an
// acquire load therefore also sees the ID, without taking `mu_`. Later calls change nothing, so
// the ID can be read freely once published.
void ObjectProvider::SetCreatorIDOnce(CreatorID id) {
  std::call_once(creator_once_, [&] {
    creator_id_ = id;
    initialized_.store(true, std::memory_order_release);
  });
}

// The catalog is updated first, so an ID it could not record is never used in memory. The call
// reaches the catalog even when an ID is already set, but the in-memory value stays the first one.
// RemoteInit must have opened `catalog_` before this.
Error ObjectProvider::SetCreatorID(CreatorID id) {
  if (!settings_.remote.storage_factory) {
    return errors::AssertionFailedf("attempt to set CreatorID but remote storage not enabled");
  }
  if (Error err = catalog_->SetCreatorID(id); err) return err;
  if (!initialized_.load(std::memory_order_acquire)) {
    LogInfo("remote storage creatorID set to " + String(id));
    SetCreatorIDOnce(id);
  }
  return {};
}

// True only for an object with a creator ID that differs from ours: with own ID 5, an object of
// creator 7 is foreign, while one of creator 5, or one with no creator ID set, is not. Before our
// own ID is known there is nothing to compare with, and the answer is false.
bool ObjectProvider::IsSharedForeign(const ObjectMetadata& meta) {
  if (!initialized_.load(std::memory_order_acquire)) return false;
  return IsSet(meta.remote.creator_id) && meta.remote.creator_id != creator_id_;
}

// Success means the acquire load saw the flag set, so a caller may read `creator_id_` straight
// afterwards.
Error ObjectProvider::SharedCheckInitialized() const {
  if (!settings_.remote.storage_factory) return ErrRemoteNotConfigured();
  if (!initialized_.load(std::memory_order_acquire)) return ErrCreatorIDNotSet();
  return {};
}

// Takes the lock exclusively because a first use of a locator inserts into the map. The mutex is
// not recursive, so callers already holding `mu_` must use EnsureStorageLocked.
Result<std::shared_ptr<remote::Storage>> ObjectProvider::EnsureStorage(
    const remote::Locator& locator) {
  std::unique_lock lock(mu_);
  return EnsureStorageLocked(locator);
}

// The caller holds `mu_` exclusively. Lookup and creation happen under that one lock, so two
// threads asking for a new locator end up sharing a single store. A failed creation is not
// remembered, and the next request tries the factory again.
Result<std::shared_ptr<remote::Storage>> ObjectProvider::EnsureStorageLocked(
    const remote::Locator& locator) {
  if (!settings_.remote.storage_factory) return platform::Unexpected(ErrRemoteNotConfigured());
  if (auto it = storage_objects_.find(locator); it != storage_objects_.end()) return it->second;
  Result<std::shared_ptr<remote::Storage>> s =
      settings_.remote.storage_factory->CreateStorage(locator);
  if (!s) return platform::Unexpected(s.error());
  storage_objects_[locator] = *s;
  return *s;
}

// Starts a shared object owned by this store; it needs the creator ID, which becomes part of the
// metadata. Nothing is added to `known_objects_` here, and no marker exists until the returned
// writer's Finish.
Result<CreateResult> ObjectProvider::SharedCreate(FileType type, DiskFileNum num,
                                                  const remote::Locator& locator,
                                                  const CreateOptions& opts) {
  if (Error err = SharedCheckInitialized(); err) return platform::Unexpected(err);
  Result<std::shared_ptr<remote::Storage>> storage = EnsureStorage(locator);
  if (!storage) return platform::Unexpected(storage.error());
  ObjectMetadata meta;
  meta.disk_file_num = num;
  meta.file_type = type;
  meta.remote.creator_id = creator_id_;
  // This store is the creator, so the creator's file number and the local one are the same.
  meta.remote.creator_file_num = num;
  meta.remote.cleanup_method = opts.shared_cleanup_method;
  meta.remote.locator = locator;
  meta.remote.storage = *storage;
  const std::string name = RemoteObjectName(meta);
  Result<std::unique_ptr<remote::ObjectWriter>> w = (*storage)->CreateObject(name);
  if (!w) {
    return platform::Unexpected(
        errors::Wrapf(w.error(), "creating object %s", Quote(name).c_str()));
  }
  CreateResult r;
  // The writer gets its own copy of the metadata; this must come before the move on the next line,
  // which empties `meta`.
  r.writable = std::make_unique<SharedWritable>(this, meta, std::move(*w));
  r.meta = std::move(meta);
  return r;
}

// The marker is an object closed without any write: its name alone says which store uses the
// object and under which number. Objects without reference tracking need no marker and succeed at
// once.
Error ObjectProvider::SharedCreateRef(const ObjectMetadata& meta) {
  if (Error err = SharedCheckInitialized(); err) return err;
  if (meta.remote.cleanup_method != SharedCleanupMethod::kRefTracking) return {};
  const std::string ref = SharedObjectRefName(meta, creator_id_, meta.disk_file_num);
  Result<std::unique_ptr<remote::ObjectWriter>> w = meta.remote.storage->CreateObject(ref);
  Error err = w ? (*w)->Close() : w.error();
  if (err) return errors::Wrapf(err, "creating marker object %s", Quote(ref).c_str());
  return {};
}

// Releases this store's hold on a remote object and deletes the object when no marker is left.
// With markers from stores A and B, A's call removes its marker, still lists B's and stops; B's
// call then lists nothing and deletes the object. Objects with cleanup method kNone are never
// touched.
Error ObjectProvider::SharedUnref(const ObjectMetadata& meta) {
  if (meta.remote.cleanup_method == SharedCleanupMethod::kNone) return {};
  // While a backing handle is open, nothing is released: our marker has to stay, since a store
  // attaching that backing checks for it in AttachRemoteObjects.
  if (IsProtected(meta.disk_file_num)) return {};
  // Markers carry this store's creator ID; without it there is none of ours to release.
  if (Error err = SharedCheckInitialized(); err) return err;
  remote::Storage& s = *meta.remote.storage;
  const std::string ref = SharedObjectRefName(meta, creator_id_, meta.disk_file_num);
  // Our marker must go before the listing, or it would be found there and keep the object alive. A
  // marker that is already gone is accepted, so a call repeated after a failed listing can carry
  // on.
  if (Error err = s.Delete(ref); err && !s.IsNotExistError(err)) return err;
  Result<std::vector<std::string>> refs = s.List(SharedObjectRefPrefix(meta), "");
  if (!refs) return refs.error();
  if (!refs->empty()) return {};
  // The last marker is gone: the object goes too.
  if (Error err = s.Delete(RemoteObjectName(meta)); err && !s.IsNotExistError(err)) return err;
  return {};
}

Result<std::unique_ptr<Readable>> ObjectProvider::RemoteOpenForReading(base::Context* ctx,
                                                                       const ObjectMetadata& meta,
                                                                       const OpenOptions& opts) {
  if (!settings_.remote.storage_factory || !meta.remote.storage) {
    return platform::Unexpected(ErrRemoteNotConfigured());
  }
  Result<remote::ReadObjectResult> r = meta.remote.storage->ReadObject(ctx, RemoteObjectName(meta));
  if (!r) {
    Error err = r.error();
    // A missing object is reported as corruption only if the caller said it must exist; otherwise
    // the store's own error is passed on unchanged.
    if (opts.must_exist && meta.remote.storage->IsNotExistError(err)) {
      err = base::MarkCorruptionError(err);
    }
    return platform::Unexpected(err);
  }
  // The reader receives a bare cache pointer, null when no cache is configured. SharedClose
  // destroys the cache, so reads must be over by then.
  return std::unique_ptr<Readable>(std::make_unique<RemoteReadable>(
      std::move(r->reader), r->size, meta.disk_file_num, cache_.get(), meta.remote.storage));
}

Result<std::unique_ptr<RemoteObjectBackingHandle>> ObjectProvider::RemoteObjectBacking(
    const ObjectMetadata& meta) {
  if (!meta.IsRemote()) {
    return platform::Unexpected(errors::AssertionFailedf("object %s not on remote storage",
                                                         base::String(meta.disk_file_num).c_str()));
  }
  if (!settings_.remote.storage_factory) return platform::Unexpected(ErrRemoteNotConfigured());
  // Without a published creator ID the zero ID is passed on; `creator_id_` itself is read only
  // after the flag has been seen set.
  const CreatorID own = initialized_.load(std::memory_order_acquire) ? creator_id_ : CreatorID{0};
  std::string backing = EncodeRemoteObjectBacking(meta, own);
  // Adds the count that the handle's Close gives back. Until then SharedUnref leaves the object
  // and our marker alone.
  ProtectObject(meta.disk_file_num);
  return std::unique_ptr<RemoteObjectBackingHandle>(
      std::make_unique<BackingHandle>(this, meta.disk_file_num, std::move(backing)));
}

// Only encodes a description; the store is not contacted, so nothing here shows that the object
// exists. The kNone cleanup method is what keeps an external object from being deleted or given
// markers once attached.
Result<objstorage::RemoteObjectBacking> ObjectProvider::CreateExternalObjectBacking(
    const remote::Locator& locator, const std::string& object_name) {
  if (!settings_.remote.storage_factory) return platform::Unexpected(ErrRemoteNotConfigured());
  ObjectMetadata meta;
  meta.remote.locator = locator;
  meta.remote.custom_object_name = object_name;
  meta.remote.cleanup_method = SharedCleanupMethod::kNone;
  return EncodeRemoteObjectBacking(meta, CreatorID{0});
}

// Returns a copy made under the shared lock, so the caller may keep it while the map changes. An
// unknown object gives an empty list.
std::vector<DiskFileNum> ObjectProvider::GetExternalObjects(const remote::Locator& locator,
                                                            const std::string& object_name) {
  std::shared_lock lock(mu_);
  auto it = external_objects_.find({locator, object_name});
  if (it == external_objects_.end()) return {};
  return it->second;
}

// Works in three passes: decode every backing and open its store, create and check the markers,
// then register the metadata. A malformed backing is thus refused before any marker is written,
// and the remote calls for markers run without `mu_`.
Result<std::vector<ObjectMetadata>> ObjectProvider::AttachRemoteObjects(
    const std::vector<RemoteObjectToAttach>& objs) {
  if (!settings_.remote.storage_factory) return platform::Unexpected(ErrRemoteNotConfigured());
  std::vector<DecodedBacking> decoded;
  decoded.reserve(objs.size());
  for (const RemoteObjectToAttach& o : objs) {
    Result<DecodedBacking> d = DecodeRemoteObjectBacking(o.file_type, o.file_num, o.backing);
    if (!d) return platform::Unexpected(d.error());
    Result<std::shared_ptr<remote::Storage>> s = EnsureStorage(d->meta.remote.locator);
    if (!s) return platform::Unexpected(s.error());
    d->meta.remote.storage = *s;
    decoded.push_back(std::move(*d));
  }

  // A failure releases the markers this call made before it, so that a refused attach leaves
  // nothing that would keep the objects alive.
  size_t marked = 0;
  // Covers the entries before index `marked`: if entry 2 fails, entries 0 and 1 are released, and
  // entry 2 is dealt with where it failed. Entries without cleanup need no special case, because
  // SharedUnref returns at once for them.
  auto release = [&] {
    for (size_t i = 0; i < marked; i++) (void)SharedUnref(decoded[i].meta);
  };
  for (; marked < decoded.size(); marked++) {
    const DecodedBacking& d = decoded[marked];
    if (d.meta.remote.cleanup_method != SharedCleanupMethod::kRefTracking) continue;
    if (Error err = SharedCreateRef(d.meta); err) {
      release();
      return platform::Unexpected(err);
    }
    // The origin's marker proves the object was alive when ours was made: had the origin
    // dropped it in between, the object may be gone.
    const std::string origin =
        SharedObjectRefName(d.meta, d.ref_to_check.creator_id, d.ref_to_check.file_num);
    if (Result<int64_t> sz = d.meta.remote.storage->Size(origin); !sz) {
      (void)SharedUnref(d.meta);
      release();
      if (d.meta.remote.storage->IsNotExistError(sz.error())) {
        return platform::Unexpected(base::CorruptionErrorf(
            "origin marker object %s does not exist; object probably removed from the provider "
            "which created the backing",
            Quote(origin).c_str()));
      }
      return platform::Unexpected(
          errors::Wrapf(sz.error(), "checking origin's marker object %s", origin.c_str()));
    }
  }

  std::vector<ObjectMetadata> out;
  out.reserve(decoded.size());
  // One lock spans all the additions, so other threads see either none of the attached objects or
  // all of them.
  std::unique_lock lock(mu_);
  for (DecodedBacking& d : decoded) {
    AddMetadataLocked(d.meta);
    out.push_back(std::move(d.meta));
  }
  return out;
}

// Takes the queued edits out under `mu_` and writes them without it, so lookups are not held up by
// the catalog write. `catalog_sync_mu_` is held throughout: batches reach the catalog in the order
// they were queued, and a Sync running alongside another waits for that write before judging the
// queue empty.
Error ObjectProvider::SharedSync() {
  if (!catalog_) return {};
  std::lock_guard sync_lock(catalog_sync_mu_);
  remoteobjcat::Batch b;
  {
    std::unique_lock lock(mu_);
    b = catalog_batch_.Copy();
    catalog_batch_.Reset();
  }
  if (b.IsEmpty()) return {};
  Error err = catalog_->ApplyBatch(b);
  if (err) {
    // Kept for the next Sync, ahead of edits queued meanwhile.
    std::unique_lock lock(mu_);
    // Order matters: the failed batch holds the older edits, so the newer ones are appended to it
    // and not the other way round.
    b.Append(catalog_batch_);
    catalog_batch_ = std::move(b);
  }
  return err;
}

// The sync comes first because it needs the catalog still open. Cache and catalog are closed even
// if an earlier step failed, and the first error is returned. Resetting both pointers makes a
// second call find nothing left to do.
Error ObjectProvider::SharedClose() {
  if (!settings_.remote.storage_factory) return {};
  Error err = SharedSync();
  if (cache_) {
    Error cerr = cache_->Close();
    if (!err) err = cerr;
    cache_.reset();
  }
  if (catalog_) {
    Error cerr = catalog_->Close();
    if (!err) err = cerr;
    catalog_.reset();
  }
  return err;
}

// Without a cache the metrics are a default-constructed value, not an error.
SharedCacheMetrics ObjectProvider::Metrics() {
  if (!cache_) return {};
  return cache_->GetMetrics();
}

}  // namespace varnel::objstorage::objstorageprovider
