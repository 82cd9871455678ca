// Bulk-import sessions: the registry, beginning an import, looking one up, aborting it, its idle
// expiry, and the import block that ordinary writes meet.
#include <algorithm>
#include <thread>

#include "internal/dberr/dberr.h"
#include "internal/engine/bulk_imports.h"
#include "internal/engine/engine_impl.h"
#include "internal/keys/keys.h"
#include "platform/defer/defer.h"
#include "platform/random/random.h"
#include "platform/text/text.h"
#include "varnel/vfs/vfs.h"

namespace korvane::engine {

using dberr::Kind;
using platform::Unexpected;
using platform::sync::MutexLock;

namespace {

// Keeps a registry of running imports under mu_, indexed by session id for the import calls and by
// collection for the ordinary writes it refuses. Beginning an import registers the session, drains
// the write gate and only then tests that the collection is empty; a failed test unregisters it.
// There is no timer: idle sessions end when a lookup through their collection meets them. Where
// both locks are needed, mu_ is taken before the session's own mu. The Engine methods at the end
// forward to this registry.
Error NotFound(std::string_view id) {
  return dberr::New(Kind::NotFound, "IMPORT_NOT_FOUND", "no import %s is running for this token",
                    platform::text::Quote(id).c_str());
}

}  // namespace

Error ErrImportCommitting() {
  return dberr::New(Kind::FailedPrecondition, "IMPORT_IN_PROGRESS",
                    "the import is being committed");
}

// ---- the registry

BulkImports::BulkImports(Deps deps, int64_t mem_limit)
    : d_(std::move(deps)),
      mem_limit_(mem_limit > 0 ? mem_limit : kDefaultImportMemory),
      workers_(std::max(2u, std::thread::hardware_concurrency()) - 1) {}

// Needs mu_ held. Returns the collection's live session or null, and ends a session found idle, so
// by_coll_ may shrink during the call.
SessionPtr BulkImports::ImportingLocked(const Collection& col) {
  auto it = by_coll_.find({col.NamespaceID, col.ID});
  if (it == by_coll_.end()) return nullptr;
  // An own reference, because ending the session erases the map entry that it would otherwise
  // point into.
  SessionPtr s = it->second;
  bool expired;
  {
    MutexLock l(s->mu);
    // A session being committed or aborted does not expire. The comparison is strict: idle for
    // exactly kImportIdleMs is still live.
    expired = !s->finishing && Now() - s->last_ms > kImportIdleMs;
  }
  if (expired) {
    EndImportLocked(s);
    return nullptr;
  }
  return s;
}

// Needs mu_ held and s->mu free. A second call for the same session takes off no memory and finds
// no entries to erase.
void BulkImports::EndImportLocked(const SessionPtr& s) {
  int64_t mem;
  std::array<RunList, kImportParts> runs;
  {
    MutexLock l(s->mu);
    s->ended = true;
    mem = s->mem;
    s->mem = 0;
    // Moved to a local so that the runs are destroyed after s->mu is released.
    runs = std::move(s->runs);
  }
  mem_used_ -= mem;
  by_id_.erase(s->id);
  if (s->col != nullptr) {
    auto it = by_coll_.find({s->col->NamespaceID, s->col->ID});
    // The slot is cleared only if it still holds this session; another session registered for the
    // collection stays.
    if (it != by_coll_.end() && it->second == s) by_coll_.erase(it);
  }
  // Nothing is lost when this fails: the next writable open removes the whole import directory.
  if (!s->dir.empty()) (void)d_.db->FS()->RemoveAll(s->dir);
}

void BulkImports::End(const SessionPtr& s) {
  MutexLock l(mu_);
  EndImportLocked(s);
}

// Tells a writer whether an import other than its own holds the collection. An idle import is
// ended here, so the write that finds it goes through.
Error BulkImports::Blocks(const Collection& col, const ImportSession* own) {
  MutexLock l(mu_);
  if (by_coll_.empty()) return Error();
  SessionPtr s = ImportingLocked(col);
  if (s == nullptr || s.get() == own) return Error();
  return dberr::New(Kind::FailedPrecondition, "IMPORT_IN_PROGRESS",
                    "%s.%s is being imported; it can be written once the import ends",
                    col.Namespace.c_str(), col.Name.c_str());
}

bool BulkImports::Any() {
  MutexLock l(mu_);
  std::vector<SessionPtr> all;
  // Iterates over a copy, since ImportingLocked may erase from by_coll_.
  for (auto& [k, s] : by_coll_) all.push_back(s);
  for (auto& s : all) {
    if (ImportingLocked(*s->col) != nullptr) return true;
  }
  return false;
}

// An unknown id, an expired session and another token's session give the same error, so the caller
// cannot tell them apart.
Result<SessionPtr> BulkImports::Session(std::string_view id, const Actor& actor) {
  MutexLock l(mu_);
  auto it = by_id_.find(std::string(id));
  if (it != by_id_.end()) {
    SessionPtr s = it->second;
    if (ImportingLocked(*s->col) == s && s->actor.id == actor.id) return s;
  }
  return Unexpected(NotFound(id));
}

// Lowers only the registry's total. Bytes still counted in a session's mem would be taken off
// again when that session ends.
void BulkImports::ReleaseRuns(std::span<const ImportRun> runs) {
  int64_t mem = 0;
  for (const ImportRun& r : runs) {
    if (r.IsFile()) {
      (void)d_.db->FS()->Remove(r.path);
    } else {
      mem += static_cast<int64_t>(r.mem.size());
    }
  }
  if (mem == 0) return;
  MutexLock l(mu_);
  mem_used_ -= mem;
}

// Looks for one key under each of four prefixes. History or large fields without a record also
// count as data; index entries do not.
Result<bool> BulkImports::CollectionIsNew(const Collection& col) {
  for (char prefix : {keys::kRecords, keys::kHistory, keys::kHistoryHeads, keys::kFields}) {
    std::string p(1, prefix);
    keys::PutUint32(p, col.NamespaceID);
    keys::PutUint32(p, col.ID);
    std::optional<std::string> end = keys::PrefixEnd(p);
    Result<std::vector<storage::KV>> kv =
        d_.db->Scan(p, end ? std::optional<std::string_view>(*end) : std::nullopt, 1);
    if (!kv) return Unexpected(kv.error());
    if (!kv->empty()) return false;
  }
  return true;
}

// ---- the calls

Result<std::string> BulkImports::Begin(const Actor& actor, std::string_view ns,
                                       std::string_view collection) {
  Result<CollectionPtr> col = d_.engine->CollectionFor(ns, collection);
  if (!col) return Unexpected(col.error());
  const Collection& c = **col;
  {
    MutexLock l(mu_);
    // starting_ is one flag for the whole registry, so a begin on any collection is refused while
    // another is in its starting steps.
    if (ImportingLocked(c) != nullptr || starting_) {
      return Unexpected(dberr::New(Kind::FailedPrecondition, "IMPORT_IN_PROGRESS",
                                   "%s.%s is being imported already", c.Namespace.c_str(),
                                   c.Name.c_str()));
    }
    starting_ = true;
  }
  // Set up only after the refusal above, so a refused begin does not clear the flag of the one in
  // progress.
  platform::Defer clear([&] {
    MutexLock l(mu_);
    starting_ = false;
  });

  uint8_t raw[16];
  platform::random::FillSecure(raw);
  auto s = std::make_shared<ImportSession>();
  s->id = platform::text::Hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  s->col = *col;
  s->actor = actor;
  // Set before the session is registered, or the first lookup could take it for idle.
  s->last_ms = Now();
  s->dir = d_.db->FS()->PathJoin({d_.db->ImportDir(), s->id});
  {
    MutexLock l(mu_);
    // Registered before the emptiness test: tested first, the collection could receive a write
    // between the test and the block.
    by_id_[s->id] = s;
    by_coll_[{c.NamespaceID, c.ID}] = s;
  }
  // Every write holds the gate shared from its import test to its commit: once the gate is won,
  // the writes that began before the session are over and every later one sees it.
  { std::unique_lock<platform::sync::RWMutex> drain(*d_.write_gate); }

  Error err;
  Result<bool> fresh = CollectionIsNew(c);
  if (!fresh) {
    err = fresh.error();
  } else if (!*fresh) {
    err = dberr::New(Kind::FailedPrecondition, "COLLECTION_NOT_EMPTY",
                     "%s.%s already has data; bulk import is for new collections (use Import)",
                     c.Namespace.c_str(), c.Name.c_str());
  } else {
    err = d_.db->FS()->MkdirAll(s->dir, 0700);
  }
  if (err) {
    // Lifts the write block again; otherwise it would last until the idle expiry.
    End(s);
    return Unexpected(err);
  }
  return s->id;
}

// A lookup does not renew the session's idle time.
Result<std::pair<std::string, std::string>> BulkImports::For(std::string_view id,
                                                             const Actor& actor) {
  Result<SessionPtr> s = Session(id, actor);
  if (!s) return Unexpected(s.error());
  return std::pair<std::string, std::string>((*s)->col->Namespace, (*s)->col->Name);
}

Error BulkImports::Abort(std::string_view id, const Actor& actor) {
  Result<SessionPtr> r = Session(id, actor);
  if (!r) return r.error();
  ImportSession& s = **r;
  {
    MutexLock l(s.mu);
    if (s.finishing) return ErrImportCommitting();
    // From here a second abort is refused and the session cannot expire while this one waits for
    // the running calls.
    s.finishing = true;
    s.calls_done.Wait(s.mu, [&] { return s.appending == 0; });
  }
  // Called with s.mu released, because ending takes mu_ first and then s.mu.
  End(*r);
  return Error();
}

// ---- for tests

void BulkImports::InstallForTest(const SessionPtr& s) {
  MutexLock l(mu_);
  by_id_[s->id] = s;
  by_coll_[{s->col->NamespaceID, s->col->ID}] = s;
}

// Only empties the maps: the sessions are not ended, and their memory stays counted.
void BulkImports::ClearForTest() {
  MutexLock l(mu_);
  by_id_.clear();
  by_coll_.clear();
}

void BulkImports::SetStartingForTest(bool on) {
  MutexLock l(mu_);
  starting_ = on;
}

int64_t BulkImports::MemUsedForTest() {
  MutexLock l(mu_);
  return mem_used_;
}

// Skips the token check and the idle expiry, so it also returns a session that an ordinary lookup
// would end.
SessionPtr BulkImports::SessionForTest(const std::string& id) {
  MutexLock l(mu_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

bool BulkImports::EmptyForTest() {
  MutexLock l(mu_);
  return by_id_.empty();
}

// ---- the engine's face

Result<std::string> Engine::BeginImport(const Actor& actor, std::string_view ns,
                                        std::string_view collection) {
  AssertNotInWatcher();
  return impl_->imports.Begin(actor, ns, collection);
}

Result<std::pair<std::string, std::string>> Engine::ImportFor(std::string_view id,
                                                              const Actor& actor) {
  // Unlike the other import calls here, this one makes no watcher assertion.
  return impl_->imports.For(id, actor);
}

Result<std::vector<ApplyOutcome>> Engine::ImportRecords(std::string_view id, const Actor& actor,
                                                        std::vector<ApplyWrite> writes) {
  AssertNotInWatcher();
  return impl_->imports.Add(id, actor, std::move(writes));
}

Result<uint64_t> Engine::CommitImport(std::string_view id, const Actor& actor) {
  AssertNotInWatcher();
  return impl_->imports.Commit(id, actor);
}

Error Engine::AbortImport(std::string_view id, const Actor& actor) {
  AssertNotInWatcher();
  return impl_->imports.Abort(id, actor);
}

}  // namespace korvane::engine
