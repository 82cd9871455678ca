// Bulk-import sessions: the registry, beginning an import, looking one up, aborting it, its idle
// expiry, and the import block that ordinary writes meet.
#include "internal/dberr/dberr.h"
#include "internal/engine/bulk.h"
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

SessionPtr Engine::Impl::ImportingLocked(const Collection& col) {
  auto it = imp.by_coll.find({col.NamespaceID, col.ID});
  if (it == imp.by_coll.end()) return nullptr;
  SessionPtr s = it->second;
  bool expired;
  {
    MutexLock l(s->mu);
    expired = !s->finishing && now_ms() - s->last_ms > kImportIdleMs;
  }
  if (expired) {
    EndImportLocked(s);
    return nullptr;
  }
  return s;
}

void Engine::Impl::EndImportLocked(const SessionPtr& s) {
  int64_t mem;
  std::array<RunList, kImportParts> runs;
  {
    MutexLock l(s->mu);
    s->ended = true;
    mem = s->mem;
    s->mem = 0;
    runs = std::move(s->runs);
  }
  imp.mem_used -= mem;
  imp.by_id.erase(s->id);
  if (s->col != nullptr) {
    auto it = imp.by_coll.find({s->col->NamespaceID, s->col->ID});
    if (it != imp.by_coll.end() && it->second == s) imp.by_coll.erase(it);
  }
  // Nothing is lost when this fails: the next writable open removes the whole import directory.
  if (!s->dir.empty()) (void)db->FS()->RemoveAll(s->dir);
}

Error Engine::Impl::ImportBlocks(const Collection& col, const ImportSession* own) {
  MutexLock l(imp.mu);
  if (imp.by_coll.empty()) return Error();
  SessionPtr s = ImportingLocked(col);
  if (s == nullptr || s.get() == own) return Error();
  return dberr::New(Kind::FailedPrecondition, "IMPORT_IN_PROGRESS",
                    "%s.%s is being imported; it can be written once the import ends",
                    col.Namespace.c_str(), col.Name.c_str());
}

bool Engine::Impl::AnyImport() {
  MutexLock l(imp.mu);
  std::vector<SessionPtr> all;
  for (auto& [k, s] : imp.by_coll) all.push_back(s);
  for (auto& s : all) {
    if (ImportingLocked(*s->col) != nullptr) return true;
  }
  return false;
}

Result<SessionPtr> Engine::Impl::Session(std::string_view id, const Actor& actor) {
  MutexLock l(imp.mu);
  auto it = imp.by_id.find(std::string(id));
  if (it != imp.by_id.end()) {
    SessionPtr s = it->second;
    if (ImportingLocked(*s->col) == s && s->actor.id == actor.id) return s;
  }
  return Unexpected(NotFound(id));
}

void Engine::Impl::ReleaseRuns(std::span<const ImportRun> runs) {
  int64_t mem = 0;
  for (const ImportRun& r : runs) {
    if (r.IsFile()) {
      (void)db->FS()->Remove(r.path);
    } else {
      mem += static_cast<int64_t>(r.mem.size());
    }
  }
  if (mem == 0) return;
  MutexLock l(imp.mu);
  imp.mem_used -= mem;
}

Result<bool> Engine::Impl::CollectionIsNew(const Collection& col) {
  for (char prefix : {keys::kRecords, keys::kHistory, keys::kHistoryHeads, keys::kFields}) {
    std::string p(1, prefix);
    keys::PutUint32(p, col.NamespaceID);
    keys::PutUint32(p, col.ID);
    std::optional<std::string> end = keys::PrefixEnd(p);
    Result<std::vector<storage::KV>> kv =
        db->Scan(p, end ? std::optional<std::string_view>(*end) : std::nullopt, 1);
    if (!kv) return Unexpected(kv.error());
    if (!kv->empty()) return false;
  }
  return true;
}

// ---- the public face

Result<std::string> Engine::BeginImport(const Actor& actor, std::string_view ns,
                                        std::string_view collection) {
  AssertNotInWatcher();
  Impl& m = *impl_;
  Result<CollectionPtr> col = m.CollectionFor(ns, collection);
  if (!col) return Unexpected(col.error());
  const Collection& c = **col;
  {
    MutexLock l(m.imp.mu);
    if (m.ImportingLocked(c) != nullptr || m.imp.starting) {
      return Unexpected(dberr::New(Kind::FailedPrecondition, "IMPORT_IN_PROGRESS",
                                   "%s.%s is being imported already", c.Namespace.c_str(),
                                   c.Name.c_str()));
    }
    m.imp.starting = true;
  }
  platform::Defer clear([&] {
    MutexLock l(m.imp.mu);
    m.imp.starting = false;
  });

  uint8_t raw[16];
  platform::random::FillSecure(raw);
  auto s = std::make_shared<ImportSession>();
  s->id = platform::text::Hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  s->col = *col;
  s->actor = actor;
  s->last_ms = m.now_ms();
  s->dir = m.db->FS()->PathJoin({m.db->ImportDir(), s->id});
  {
    MutexLock l(m.imp.mu);
    m.imp.by_id[s->id] = s;
    m.imp.by_coll[{c.NamespaceID, c.ID}] = s;
  }
  // Every write holds the gate shared from its import test to its commit: once the gate is won,
  // the writes that began before the session are over and every later one sees it.
  { std::unique_lock<platform::sync::RWMutex> drain(m.write_gate); }

  Error err;
  Result<bool> fresh = m.CollectionIsNew(c);
  if (!fresh) {
    err = fresh.error();
  } else if (!*fresh) {
    err = dberr::New(Kind::FailedPrecondition, "COLLECTION_NOT_EMPTY",
                     "%s.%s already has data; bulk import is for new collections (use Import)",
                     c.Namespace.c_str(), c.Name.c_str());
  } else {
    err = m.db->FS()->MkdirAll(s->dir, 0700);
  }
  if (err) {
    MutexLock l(m.imp.mu);
    m.EndImportLocked(s);
    return Unexpected(err);
  }
  return s->id;
}

Result<std::pair<std::string, std::string>> Engine::ImportFor(std::string_view id,
                                                              const Actor& actor) {
  Result<SessionPtr> s = impl_->Session(id, actor);
  if (!s) return Unexpected(s.error());
  return std::pair<std::string, std::string>((*s)->col->Namespace, (*s)->col->Name);
}

Error Engine::AbortImport(std::string_view id, const Actor& actor) {
  AssertNotInWatcher();
  Result<SessionPtr> r = impl_->Session(id, actor);
  if (!r) return r.error();
  ImportSession& s = **r;
  {
    MutexLock l(s.mu);
    if (s.finishing) return ErrImportCommitting();
    s.finishing = true;
    s.calls_done.Wait(s.mu, [&] { return s.appending == 0; });
  }
  MutexLock l(impl_->imp.mu);
  impl_->EndImportLocked(*r);
  return Error();
}

}  // namespace korvane::engine
