// Collections with their indexes: ensuring them, building new indexes in the background while
// writes go on, and answering leaderboard pages and ranks.
#include <algorithm>
#include <limits>
#include <span>

#include "internal/dberr/dberr.h"
#include "internal/engine/engine_impl.h"
#include "internal/engine/index_builds.h"
#include "internal/keys/keys.h"
#include "platform/text/text.h"

namespace korvane::engine {

using dberr::Kind;
using platform::Unexpected;
using platform::sync::MutexLock;
using platform::text::Quote;
namespace logging = platform::logging;

namespace {

// How long a leaderboard query waits for an index list that is loading. It may hold an I/O
// thread meanwhile, and only the first moments after a start ever wait.
constexpr std::chrono::milliseconds kIndexLoadWait{1000};

// Ascending: the entries below plus one; descending: the entries above plus one. Equal values
// share a rank and the next rank skips past them.
uint64_t RankOf(const index::SkipList& l, uint64_t v, bool ascending) {
  if (ascending) return static_cast<uint64_t>(l.CountLess(v)) + 1;
  return static_cast<uint64_t>(l.Len() - l.CountLessOrEqual(v)) + 1;
}

std::optional<uint64_t> IndexableField(const spb::StoredRecord* rec, std::string_view field) {
  if (rec == nullptr) return std::nullopt;
  auto it = rec->fields().find(std::string(field));
  if (it == rec->fields().end()) return std::nullopt;
  return index::Encode(it->second);
}

}  // namespace

std::vector<index::Change> Engine::Impl::IndexChanges(const Collection& col, std::string_view key,
                                                      const FieldMap* before,
                                                      const FieldMap* after) const {
  if (indexes == nullptr) return {};
  return indexes->Changes(col, key.substr(keys::kRecordPrefixLen), before, after);
}

Result<catalog::Ensured> Engine::EnsureCollection(std::string_view ns, std::string_view collection,
                                                  pb::CollectionKind kind, const pb::Schema* schema,
                                                  std::shared_ptr<logging::Logger> logger) {
  Result<catalog::Ensured> e = catalog_->Ensure(ns, collection, kind, schema);
  if (!e || indexes_ == nullptr) return e;
  Result<std::vector<index::IndexPtr>> created = indexes_->Sync(*e->collection);
  if (!created) return Unexpected(created.error());
  if (!created->empty()) BuildIndexes(e->collection, std::move(*created), std::move(logger));
  return e;
}

void Engine::BuildIndexes(CollectionPtr col, std::vector<index::IndexPtr> indexes,
                          std::shared_ptr<logging::Logger> logger) {
  impl_->builds.Start(col, std::move(indexes), logger);
}

void Engine::Stop() {
  impl_->stopping.store(true, std::memory_order_release);
  impl_->builds.JoinAll();
  impl_->completions.Drain();
}

IndexBuilds::IndexBuilds(Deps deps) : deps_(std::move(deps)) {}

const Error& IndexBuilds::ErrStopping() {
  static const Error err = platform::errors::New("engine: stopping");
  return err;
}

void IndexBuilds::Start(const CollectionPtr& col, std::vector<index::IndexPtr> indexes,
                        const std::shared_ptr<logging::Logger>& logger) {
  MutexLock l(mu_);
  // Finished builds are joined here, so that the list holds only running ones.
  std::erase_if(running_, [](const Running& r) { return r.done->load(std::memory_order_acquire); });
  for (index::IndexPtr& idx : indexes) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    running_.push_back(Running{
        std::jthread([this, col, idx = std::move(idx), logger, done] {
          Error err = Build(col, idx);
          if (logger != nullptr) {
            logging::Attr where = logging::Str("collection", col->Namespace + "." + col->Name);
            logging::Attr field = logging::Str("field", idx->Id().Field);
            if (!err) {
              logger->Info("index ready", {where, field});
            } else if (platform::errors::Is(err, ErrStopping())) {
              logger->Info("index build paused for shutdown; it continues on the next start",
                           {where, field});
            } else if (platform::errors::Is(err, index::Manager::ErrDropped())) {
              logger->Info("index build stopped; the field is no longer indexed", {where, field});
            } else {
              logger->Error("index build failed; it will be retried on the next restart",
                            {where, field, logging::Err(err)});
            }
          }
          done->store(true, std::memory_order_release);
        }),
        done});
  }
}

void IndexBuilds::JoinAll() {
  std::vector<Running> running;
  {
    MutexLock l(mu_);
    running.swap(running_);
  }
  for (Running& r : running) r.thread.join();
}

Error IndexBuilds::Build(const CollectionPtr& col, const index::IndexPtr& idx) {
  if (Error err = deps_.indexes->BeginBuild(*idx); err) return err;
  std::string start = keys::RecordPrefix(col->NamespaceID, col->ID);
  const std::string end = *keys::PrefixEnd(start);
  for (;;) {
    if (page_hook) page_hook(*idx);
    if (deps_.stopping->load(std::memory_order_acquire)) return ErrStopping();
    // A dropped index's entries would only be cleared again by its successor's build.
    if (idx->Dropped()) return index::Manager::ErrDropped();
    Result<std::vector<storage::KV>> page = deps_.db->Scan(start, end, kBuildPage);
    if (!page) return page.error();
    if (page->empty()) return deps_.indexes->FinishBuild(*idx);
    if (Error err = BuildPage(col, idx, *page); err) return err;
    start = page->back().key;
    start.push_back('\0');
  }
}

Error IndexBuilds::BuildPage(const CollectionPtr& col, const index::IndexPtr& idx,
                             const std::vector<storage::KV>& page) {
  std::vector<std::string> ks;
  ks.reserve(page.size());
  for (const storage::KV& kv : page) ks.push_back(kv.key);
  RecordLocks::Guard lock = deps_.locks->LockAll(std::move(ks));
  storage::Batch b = deps_.db->NewBatch();
  std::vector<index::Change> kept;
  for (const storage::KV& kv : page) {
    // The scanned value may be older than the record: the cache and the lock decide.
    Result<RecordPtr> rec = deps_.load(kv.key);
    if (!rec) {
      b.Discard();
      return rec.error();
    }
    std::optional<uint64_t> v = IndexableField(rec->get(), idx->Id().Field);
    if (!v) continue;
    kept.push_back(index::Manager::AddEntry(
        b, idx, *v, std::string_view(kv.key).substr(keys::kRecordPrefixLen)));
  }
  if (kept.empty()) {
    b.Discard();
    return Error();
  }
  Result<storage::SyncedCommit> commit = b.CommitVisible();
  if (!commit) return platform::errors::Wrap(commit.error(), "index build");
  // In slices, so that writers' own changes of the list wait for one slice at most.
  constexpr size_t kApplySlice = 32;
  const std::span<const index::Change> all(kept);
  for (size_t i = 0; i < all.size(); i += kApplySlice) {
    idx->ApplyInMemory(all.subspan(i, std::min(kApplySlice, all.size() - i)));
  }
  // The page's records are free for writers once its entries are in place, ahead of the page's
  // sync: their commits come after it in the log, and nobody reads the list before it is ready.
  lock.Release();
  if (Error err = commit->Wait(); err) return platform::errors::Wrap(err, "index build");
  return Error();
}

Result<Engine::Impl::ReadyIndex> Engine::Impl::FindReadyIndex(std::string_view ns,
                                                              std::string_view collection,
                                                              std::string_view field) {
  Result<CollectionPtr> c = CollectionFor(ns, collection);
  if (!c) return Unexpected(c.error());
  const Collection& col = **c;
  index::IndexPtr idx = indexes != nullptr ? indexes->Get(col, field) : nullptr;
  if (idx == nullptr) {
    return Unexpected(dberr::New(Kind::FailedPrecondition, "NOT_INDEXED",
                                 "field %s of %s.%s is not indexed; mark it @Indexed",
                                 Quote(field).c_str(), col.Namespace.c_str(), col.Name.c_str()));
  }
  // Right after a start a large list may still be loading: a short wait answers instead of a
  // refusal the caller would have to retry.
  if (!idx->AwaitLoaded(kIndexLoadWait)) {
    return Unexpected(dberr::New(Kind::Unavailable, "INDEX_BUILDING",
                                 "the index on %s of %s.%s is still being built; try again shortly",
                                 Quote(field).c_str(), col.Namespace.c_str(), col.Name.c_str()));
  }
  return ReadyIndex{*c, std::move(idx)};
}

Result<TopResult> Engine::Top(std::string_view ns, std::string_view collection,
                              std::string_view field, uint32_t offset, uint32_t limit,
                              bool ascending, bool include_records) {
  Result<Impl::ReadyIndex> ri = impl_->FindReadyIndex(ns, collection, field);
  if (!ri) return Unexpected(ri.error());
  if (limit == 0) limit = kDefaultTop;
  if (limit > kMaxTop) {
    return Unexpected(
        dberr::New(Kind::InvalidArgument, "LIMIT_EXCEEDED", "limit must be at most %u", kMaxTop));
  }
  struct Taken {
    index::Entry entry;
    uint64_t rank;
  };
  TopResult out;
  std::vector<Taken> taken = ri->index->Read([&](const index::SkipList& l) {
    out.total = static_cast<uint64_t>(l.Len());
    std::vector<Taken> t;
    if (offset >= static_cast<uint64_t>(l.Len())) return t;
    int off = static_cast<int>(offset), n = static_cast<int>(limit);
    std::vector<index::Entry> es = ascending ? l.Ascending(off, n) : l.Descending(off, n);
    t.reserve(es.size());
    for (index::Entry& e : es) {
      uint64_t rank = RankOf(l, e.value, ascending);
      t.push_back(Taken{std::move(e), rank});
    }
    return t;
  });
  // Records are read after the list's lock is gone, so one may be newer than its row.
  const Collection& col = *ri->col;
  out.rows.reserve(taken.size());
  for (Taken& t : taken) {
    Ranked row;
    row.ref = RefFor(col, t.entry.key);
    if (std::optional<pb::Value> v = index::Decode(t.entry.value, ri->index->Type()); v) {
      row.value = std::move(*v);
    }
    row.rank = t.rank;
    if (include_records) {
      Result<std::optional<pb::Record>> rec = Get(row.ref);
      if (!rec) return Unexpected(rec.error());
      row.record = std::move(*rec);
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

Result<RankResult> Engine::Rank(const pb::RecordRef* ref, std::string_view field, bool ascending) {
  if (ref == nullptr) {
    return Unexpected(
        dberr::New(Kind::InvalidArgument, "INVALID_KEY", "record reference is missing"));
  }
  Result<Impl::ReadyIndex> ri = impl_->FindReadyIndex(ref->namespace_(), ref->collection(), field);
  if (!ri) return Unexpected(ri.error());
  Result<Impl::Resolved> r = impl_->Resolve(ref);
  if (!r) return Unexpected(r.error());
  Result<RecordPtr> rec = impl_->Load(r->key);
  if (!rec) return Unexpected(rec.error());
  std::optional<uint64_t> v = IndexableField(rec->get(), field);
  RankResult out;
  ri->index->Read([&](const index::SkipList& l) {
    out.total = static_cast<uint64_t>(l.Len());
    if (v) out.rank = RankOf(l, *v, ascending);
  });
  if (v) {
    out.value = index::Decode(*v, ri->index->Type());
    out.ranked = true;
  }
  return out;
}

}  // namespace korvane::engine
