/*
 * Turns an archive into a store ready to serve, in three layers that hand errors upward. Restore
 * checks the request, creates the directories, and owns the cleanup and the final rename.
 * RestoreInto extracts into the staging directory, has the result verified, opens it as a database
 * and closes it again. Prepare edits that open database, which includes repeating player purges
 * through a short-lived engine. One RestoreResult is filled in along the way and reaches the
 * caller only on success.
 */
#include "internal/backup/restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "internal/auth/token_store.h"
#include "internal/backup/publish.h"
#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/engine/purge.h"
#include "internal/index/manager.h"
#include "internal/jsonvalue/jsonvalue.h"
#include "internal/keys/keys.h"
#include "internal/lease/manager.h"
#include "internal/storage/db.h"
#include "platform/defer/defer.h"
#include "platform/text/text.h"

namespace korvane::backup {
namespace {

namespace errors = platform::errors;
namespace logging = platform::logging;
using platform::Unexpected;

class Discard final : public logging::Logger {
 public:
  bool Enabled(logging::Level) const override { return false; }
  void Log(logging::Level, std::string_view, std::span<const logging::Attr>) override {}
};

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Appends every directory it made to made, outermost first.
Error MkdirAll(const std::string& path, std::vector<std::string>& made) {
  std::string cur;
  for (const auto& part : std::filesystem::path(path)) {
    cur = cur.empty() ? part.string() : (std::filesystem::path(cur) / part).string();
    if (::mkdir(cur.c_str(), 0700) == 0) {
      made.push_back(cur);
      continue;
    }
    // A component that is already there is not added to made, so the caller's cleanup leaves alone
    // what this restore did not create.
    if (errno == EEXIST) continue;
    return errors::FromErrno(errno, "mkdir", cur);
  }
  return Error();
}

// Succeeds for a directory without entries and also for one that does not exist, since Restore
// creates it afterwards. The first name other than "." and "..", hidden files included, ends the
// scan.
Error EmptyDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return Error();
    return errors::FromErrno(errno, "open", dir);
  }
  bool any = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  if (any) {
    return errors::Newf(
        "%s is not empty; a restore never overwrites data: move it away or use another "
        "directory",
        dir.c_str());
  }
  return Error();
}

std::string BaseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Erases the listed players from the staged store through a record engine of its own, which
// has no lease manager: every lease was released already.
Result<int64_t> PurgeAgain(storage::DB* db, const PurgeList& list,
                           const std::shared_ptr<logging::Logger>& log,
                           const platform::sync::Context& ctx) {
  auto cat = catalog::Catalog::Load(db);
  if (!cat) return Unexpected(cat.error());
  auto indexes = index::Manager::Load(db, **cat, log);
  if (!indexes) return Unexpected(indexes.error());
  if (!indexes->unbuilt.empty()) {
    log->Info("an index will be rebuilt when the server starts",
              {logging::Int("count", static_cast<int64_t>(indexes->unbuilt.size()))});
  }
  auto opened = engine::Engine::Open(db, cat->get(), {.indexes = indexes->manager.get()});
  if (!opened) return Unexpected(opened.error());
  engine::Engine& eng = **opened;
  // Declared after the engine, the indexes and the catalog, so on every return it stops the engine
  // while the objects it was given pointers to still exist.
  platform::Defer stop([&eng] { eng.Stop(); });
  int64_t purged = 0;
  for (const auto& [uuid, when] : list) {
    if (Error e = ctx.Err(); e) return Unexpected(e);
    auto player = jsonvalue::ParseUUID(uuid);
    if (!player) return Unexpected(player.error());
    engine::PurgeResult r = eng.PurgePlayer(*player);
    if (r.err) return Unexpected(errors::Wrapf(r.err, "erase %s again", uuid.c_str()));
    // Of three listed players, one with records, one with only history entries and one the store
    // holds nothing of, two are counted.
    if (r.records > 0 || r.history_entries > 0) purged++;
  }
  return purged;
}

// Everything after the extraction, on the open staged store.
Error Prepare(storage::DB& db, const std::string& archive, TokenMode mode,
              const std::string& purge_list, const std::shared_ptr<logging::Logger>& log,
              const RestoreSteps& steps, RestoreResult& res) {
  // Must come before the purge: PurgeAgain opens an engine without a lease manager and counts on
  // no lease being held.
  auto released = lease::AfterRestore(&db);
  if (!released) return released.error();
  res.players = static_cast<int64_t>(*released);
  if (Error err = engine::ChangeLogAfterRestore(&db); err) return err;

  auto tokens = auth::Store::Load(&db, steps.now_ms);
  if (!tokens) return tokens.error();
  // Read before any token is revoked, so the result lists the backup's tokens in reset mode too.
  res.tokens = (*tokens)->List();
  if (mode == TokenMode::kReset) {
    // The new admin token is created after this loop, so it is not among those revoked.
    for (const auto& t : res.tokens) {
      if (auto r = (*tokens)->Revoke(t.id()); !r) return r.error();
    }
    auth::TokenSpec spec;
    spec.name = "restored-admin";
    spec.role = ::korvane::v1::ROLE_ADMIN;
    auto made = (*tokens)->CreateSpec(spec);
    if (!made) return made.error();
    res.admin_token = std::move(made->text);
  }

  if (!purge_list.empty()) {
    auto list = ReadPurgeList(purge_list);
    if (!list) return errors::Wrap(list.error(), "purge list");
    if (!list->empty()) {
      auto purged = steps.purge_again ? steps.purge_again(&db, *list, *log)
                                      : PurgeAgain(&db, *list, log, steps.ctx);
      if (!purged) return purged.error();
      res.purged = *purged;
    }
  }

  const int64_t now_ms = steps.now_ms ? steps.now_ms() : SystemNowMs();
  // Last of the edits, so the key is committed only once the steps above have succeeded.
  storage::Batch b = db.NewBatch();
  // Cuts the time down to a whole second: 1800000000500 has remainder 500 and becomes
  // 1800000000000. Adding 1000 keeps the remainder from being negative for times before 1970: -1
  // gives 999 and becomes -1000.
  b.Set(keys::Meta("restored/from"),
        BaseName(archive) + " " +
            platform::text::FormatRFC3339MillisTrimmed(now_ms - ((now_ms % 1000) + 1000) % 1000));
  return b.Commit();
}

Error RestoreInto(const std::string& staging, const std::string& archive,
                  const platform::age::X25519Identity* identity, TokenMode mode,
                  const std::string& purge_list, const std::shared_ptr<logging::Logger>& log,
                  const RestoreSteps& steps, RestoreResult& res) {
  if (::mkdir(staging.c_str(), 0700) != 0) return errors::FromErrno(errno, "mkdir", staging);
  // The extracted files are synced last: the disk writes them while the verify pass reads
  // them from the cache, and nothing is published before they are on disk.
  PendingSyncs pending;
  auto m = ExtractFile(archive, identity, staging, steps.ctx,
                       steps.durable ? ExtractSync::kLater : ExtractSync::kNever, &pending);
  if (!m) return m.error();
  res.manifest = std::move(*m);
  auto st = Verify(staging, {}, steps.ctx);
  // A cancelled verify pass says nothing about the data, so its error is passed on without the
  // wording that blames the database.
  if (!st && steps.ctx.Done()) return st.error();
  if (!st) return errors::Wrap(st.error(), "the restored database does not read back");
  res.stats = *st;

  storage::Options o;
  o.logger = log;
  auto db = storage::DB::Open(staging, o);
  if (!db) return db.error();
  Error err = steps.ctx.Err();
  if (!err) err = Prepare(**db, archive, mode, purge_list, log, steps, res);
  // Close runs even after a failed or skipped Prepare, because Restore renames or deletes the
  // directory next. If both fail, the earlier error is the one returned.
  Error close = (*db)->Close();
  if (err) return err;
  if (close) return close;
  // Reached only when the edits and the close succeeded, so a store about to be removed is not
  // synced first.
  return pending.SyncAll();
}

}  // namespace

Result<RestoreResult> Restore(const std::string& archive, const std::string& data_dir,
                              const platform::age::X25519Identity* identity, TokenMode mode,
                              const std::string& purge_list, std::shared_ptr<logging::Logger> log,
                              const RestoreSteps& steps) {
  // Refused before the disk is touched. kUnset, the zero value, fails here, so a caller that never
  // chose gets an error instead of a default.
  if (mode != TokenMode::kKeep && mode != TokenMode::kReset) {
    return Unexpected(
        errors::New("choose what happens to the access tokens in the backup: keep them or "
                    "reset them"));
  }
  if (log == nullptr) log = std::make_shared<Discard>();
  if (Error err = EmptyDir(data_dir); err) return Unexpected(err);
  std::vector<std::string> made;
  // Goes backwards through made so that children go before their parents: "/srv/a/b" before
  // "/srv/a". rmdir removes only empty directories, so one that something else was put into stays,
  // and that failure is ignored.
  auto remove_made = [&] {
    for (auto d = made.rbegin(); d != made.rend(); ++d) ::rmdir(d->c_str());
  };
  if (Error err = MkdirAll(data_dir, made); err) {
    remove_made();
    return Unexpected(err);
  }
  const std::string staging = data_dir + "/db.restoring";
  const std::string final_dir = data_dir + "/db";
  RestoreResult res;
  // The staged store goes first, since rmdir fails on a data directory that still holds it. A
  // removal error is dropped in favour of the one that stopped the restore.
  auto remove_staging = [&] {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    remove_made();
  };
  Error err = RestoreInto(staging, archive, identity, mode, purge_list, log, steps, res);
  // Without the syncs a power loss could leave only "db.restoring", and the server would
  // start on a new, empty store.
  if (!err && steps.durable) err = PublishDir(*varnel::vfs::Default(), staging, final_dir, made);
  if (!err && !steps.durable && ::rename(staging.c_str(), final_dir.c_str()) != 0) {
    err = errors::FromErrno(errno, "rename", staging);
  }
  // Past the rename the store is in place: it stays, and the error says so.
  if (err && errors::Is(err, ErrNotDurable())) return Unexpected(err);
  if (err) {
    remove_staging();
    return Unexpected(err);
  }
  return res;
}

}  // namespace korvane::backup
