/*
 * Runs backups from request to retention. Create takes the backup lock, checkpoints the store,
 * hands a job to a worker process, publishes the partial file under its final name, then uploads
 * it, rewrites the purge list and prunes, in that order. Purged and Purging change the purge list
 * outside a backup: the first takes the same lock with a bound, the second only the list mutex.
 * List and Status take neither and read the directory afresh, so the files themselves record which
 * backups exist, while failures are kept in memory and start empty with each Manager.
 */
#include "internal/backup/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/backup/key.h"
#include "internal/backup/publish.h"
#include "internal/backup/purge_list.h"
#include "internal/backup/verify.h"
#include "internal/dberr/dberr.h"
#include "internal/fsutil/fsutil.h"
#include "internal/storage/db.h"
#include "internal/storage/settings.h"
#include "platform/defer/defer.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace korvane::backup {
namespace {

namespace errors = platform::errors;
namespace logging = platform::logging;
using platform::Unexpected;
using platform::sync::Context;
using SteadyClock = std::chrono::steady_clock;

// Three attempts mean two pauses, of 10 and then 20 seconds: the step is multiplied by the number
// of the attempt that just failed.
constexpr int kUploadAttempts = 3;
constexpr std::chrono::seconds kUploadRetryStep{10};
// Bounds the upload in Purged, on top of the caller's own context.
constexpr std::chrono::seconds kPurgeUploadLimit{60};
// The sealed purge list is written as this prefix, a unique part and ".partial" before it is
// uploaded.
constexpr std::string_view kPurgeListUploadPrefix = "purged-players.txt.age.";

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// WaitFor gives true when the context ended before d had passed; its error then stops the retries.
Error WaitOn(const Context& ctx, std::chrono::milliseconds d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

// Makes the missing components from the top down with mode 0700; existing ones keep their mode.
// For "a/b" cur is "a" and then "a/b".
Error MkdirAll(const std::string& path) {
  std::string cur;
  for (const auto& part : std::filesystem::path(path)) {
    cur = cur.empty() ? part.string() : (std::filesystem::path(cur) / part).string();
    if (::mkdir(cur.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return errors::FromErrno(errno, "mkdir", cur);
  }
  // mkdir also gives EEXIST when the last component is a regular file, so the result is checked to
  // be a directory.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errors::FromErrno(errno, "stat", path);
  if (!S_ISDIR(st.st_mode)) return errors::FromErrno(ENOTDIR, "mkdir", path);
  return Error();
}

// A path that does not exist counts as success, because remove_all leaves ec clear for it. New
// relies on this at a normal start.
Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return errors::Newf("remove %s: %s", path.c_str(), ec.message().c_str());
  return Error();
}

// "20231114T221320Z": the backup time as the checkpoint directory is named.
std::string Stamp(const std::string& name) {
  // In "korvane-20231114T221320Z.tar.zst" the 16 characters from index 8 are "20231114T221320Z". A
  // name shorter than 8 characters would make substr throw.
  constexpr size_t kPrefix = 8;  // "korvane-"
  return name.substr(kPrefix, 16);
}

// created is in seconds and is stored as milliseconds; encryption is read off the ".age" ending.
// Locations are left for the caller to add.
pb::Backup MakeBackup(const std::string& name, int64_t created, int64_t size) {
  pb::Backup b;
  b.set_name(name);
  b.set_created_at(created * 1000);
  b.set_size_bytes(static_cast<uint64_t>(size));
  b.set_encrypted(name.ends_with(".age"));
  return b;
}

// The names to remove: all but the newest keep, where the backup this run made always stays
// and counts as one of them (after the clock was set back it need not be the newest).
template <class T>
std::vector<std::string> ToRemove(std::vector<T> all, int64_t keep, const std::string& made) {
  // With keep 3, made in the list and others from hours 9, 8, 7 and 6, made takes one place, 9 and
  // 8 fill the other two, and 7 and 6 are returned. With keep 1 everything but made is returned.
  std::sort(all.begin(), all.end(), [](const T& a, const T& b) { return a.created > b.created; });
  int64_t kept = 0;
  // When made is not in the list it takes no place, and the newest keep entries stay.
  bool has_made = std::any_of(all.begin(), all.end(), [&](const T& t) { return t.name == made; });
  if (has_made) kept = 1;
  std::vector<std::string> out;
  for (const T& t : all) {
    if (t.name == made) continue;
    if (kept < keep) {
      kept++;
    } else {
      out.push_back(t.name);
    }
  }
  return out;
}

}  // namespace

// The backup directory has to exist before SameDevice compares it and before it is scanned. The
// clean-up comes last, once the key and the remote settings were accepted, and assumes that no
// other Manager works on the same directories, since it deletes checkpoints and partial files. db
// is kept as a bare pointer and must outlive the Manager.
Result<std::unique_ptr<Manager>> Manager::New(storage::DB* db, std::string data_dir,
                                              std::string instance_id,
                                              std::shared_ptr<logging::Logger> log,
                                              const config::BackupConfig& cfg,
                                              ManagerOptions opts) {
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<Manager> m(new Manager());
  m->cfg_ = cfg;
  m->db_ = db;
  m->data_dir_ = std::move(data_dir);
  m->instance_id_ = std::move(instance_id);
  m->log_ = std::move(log);
  // Calling an empty std::function throws, so the defaults are filled in before the options are
  // stored.
  if (!opts.now_ms) opts.now_ms = SystemNowMs;
  if (!opts.wait) opts.wait = WaitOn;
  if (opts.processors <= 0) opts.processors = storage::Processors();
  m->opts_ = std::move(opts);

  if (Error err = MkdirAll(cfg.dir); err) return Unexpected(errors::Wrap(err, "backups.dir"));
  if (cfg.interval_hours != 0) {
    m->log_->Warn(
        "backups.interval_hours is ignored: Korvane makes a backup only when asked. Schedule "
        "\"korvane backup now\" (cron, a systemd timer, the Task Scheduler) and remove the "
        "setting",
        {logging::Int("interval_hours", cfg.interval_hours)});
  }
  // Uploaded backups survive the disk, so the warning is only for backups kept here alone.
  if (fsutil::SameDeviceResult same = fsutil::SameDevice(m->data_dir_, cfg.dir);
      !cfg.s3.Enabled() && same.known && same.same) {
    m->log_->Warn(
        "backups.dir is on the same disk as data_dir: if that disk fails, the backups are lost "
        "with the data. Use another disk, or also upload them (backups.s3)",
        {logging::Str("backups_dir", cfg.dir), logging::Str("data_dir", m->data_dir_)});
  }
  if (!cfg.encryption_key_file.empty()) {
    auto id = LoadKey(cfg.encryption_key_file);
    if (!id) return Unexpected(id.error());
    m->identity_ = std::move(*id);
  }
  if (cfg.s3.Enabled()) {
    RemoteSettings s;
    s.endpoint = cfg.s3.endpoint;
    s.bucket = cfg.s3.bucket;
    s.prefix = cfg.s3.prefix;
    s.region = cfg.s3.region;
    s.access_key_id = cfg.s3.access_key_id;
    s.secret_access_key_file = cfg.s3.secret_access_key_file;
    s.keep = cfg.s3.keep;
    s.insecure_http = cfg.s3.insecure_http;
    s.part_size = m->opts_.s3_part_size;
    s.list_page_size = m->opts_.s3_list_page_size;
    auto r = Remote::New(s);
    if (!r) return Unexpected(r.error());
    m->remote_ = std::move(*r);
  }
  // CreateLocked makes this directory with a plain mkdir that fails when it exists, so a
  // checkpoint left by a killed process would block each later backup if it stayed.
  if (Error err = RemoveAll(m->TmpDir()); err) return Unexpected(err);
  if (DIR* d = ::opendir(cfg.dir.c_str()); d != nullptr) {
    std::vector<std::string> leftovers;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      // Both ends of the name must match: "korvane-x.partial" goes, while
      // "korvane-20231114T221320Z.tar.zst.bak" and the purge list itself stay.
      if ((n.starts_with("korvane-") || n.starts_with(kPurgeListUploadPrefix)) &&
          n.ends_with(".partial")) {
        leftovers.emplace_back(n);
      }
    }
    ::closedir(d);
    for (const std::string& n : leftovers) {
      std::string path = cfg.dir + "/" + n;
      m->log_->Warn("removing an unfinished backup left by a crash", {logging::Str("file", path)});
      ::unlink(path.c_str());
    }
  }
  return m;
}

std::string Manager::PurgeListPath() const { return cfg_.dir + "/" + kPurgeListFile; }

// The backup lock is a flag guarded by mu_, not a mutex held for the whole run, which lets LockFor
// give up on a time limit or a context. This wait has no bound.
void Manager::Lock() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return !busy_; });
  busy_ = true;
}

// Takes the lock if it comes free before the bound, the context's deadline or its cancellation. A
// bound of 0 still wins a free lock, because wait_until tests the predicate before it looks at the
// time. After true the caller owes an Unlock.
bool Manager::LockFor(const Context& ctx, std::chrono::milliseconds bound) {
  auto until = SteadyClock::now() + bound;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  // Passing through mu_ before the notify closes a gap: otherwise the context could end after the
  // waiter had tested ctx.Done() but before it slept, and the wakeup would be lost.
  uint64_t wake = ctx.AfterFunc([this] {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  });
  bool won;
  {
    std::unique_lock l(mu_);
    // The predicate also turns true when the context ends, so busy_ is tested once more: with the
    // lock still taken that is a loss, while a free lock is won even then.
    won = cv_.wait_until(l, until, [&] { return !busy_ || ctx.Done(); }) && !busy_;
    if (won) busy_ = true;
  }
  // Called with mu_ released, because the callback takes mu_ itself and could not finish while it
  // was held here.
  if (wake != 0) ctx.StopAfterFunc(wake);
  return won;
}

// Wakes all waiters, since Lock and LockFor share cv_: a single wakeup could go to a LockFor that
// is just giving up and leave a Lock caller asleep.
void Manager::Unlock() {
  {
    std::lock_guard l(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

// Wraps CreateLocked in the backup lock and the status fields. start is read before the lock is
// taken, so the logged duration includes the time spent queueing, whereas running_since_ is set
// after it, so a queued caller does not overwrite the start of the backup under way.
Created Manager::Create(const Context& ctx) {
  auto start = SteadyClock::now();
  Lock();
  {
    std::lock_guard l(status_mu_);
    running_since_ = opts_.now_ms();
  }
  Created c = CreateLocked(
      ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
  {
    std::lock_guard l(status_mu_);
    running_since_ = 0;
    // A backup that comes with an error was made but not uploaded, so c.backup picks the pair of
    // fields. A later success clears neither pair: they tell of the last failure, not of the
    // present state.
    if (c.err) {
      (c.backup ? last_upload_failure_at_ : last_failure_at_) = opts_.now_ms();
      (c.backup ? last_upload_failure_ : last_failure_) = c.err.Message();
    }
  }
  Unlock();
  return c;
}

// Needs the backup lock, which keeps the temporary directory to one run at a time. Failures up to
// the publishing step mean that no backup was made; trouble with the purge list or pruning is only
// logged. start_ns is a steady clock reading and serves the log alone.
Created Manager::CreateLocked(const Context& ctx, int64_t start_ns) {
  const int64_t ms = opts_.now_ms();
  // Rounds down on both sides of 1970: 1999 ms gives 1, and -1 ms gives -((1 + 999) / 1000) = -1,
  // where plain division would give 0.
  const int64_t t = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const bool encrypted = identity_.has_value();
  const std::string name = Name(t, encrypted);
  const std::string path = cfg_.dir + "/" + name;
  const std::string partial = path + ".partial";
  // What `korvane backup verify` of a backup here left when it was killed.
  RemoveStaleVerifyDirs(cfg_.dir, std::chrono::system_clock::now());
  // Names are exact to the second, so two backups within one second collide. Testing here spares a
  // checkpoint and a worker run; PublishFile still refuses a name that was taken meanwhile.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    return {std::nullopt,
            errors::Newf("backup %s exists already; try again in a second", name.c_str())};
  }
  if (::mkdir(TmpDir().c_str(), 0700) != 0) {
    return {std::nullopt, errors::FromErrno(errno, "mkdir", TmpDir())};
  }
  // Runs on each return below, so the next backup's mkdir does not meet this checkpoint. It is set
  // only after mkdir succeeded, so a directory this run did not make is left alone.
  platform::Defer tmp_guard([dir = TmpDir()] { (void)static_cast<bool>(RemoveAll(dir)); });

  const std::string checkpoint = TmpDir() + "/" + Stamp(name);
  if (Error err = db_->Checkpoint(checkpoint); err) return {std::nullopt, err};

  Job job;
  job.checkpoint = checkpoint;
  job.partial = partial;
  job.name = name;
  job.manifest.format = kArchiveFormat;
  job.manifest.created_at = t;
  job.manifest.server_version = opts_.server_version;
  job.manifest.instance_id = instance_id_;
  if (identity_) job.identity = identity_->String();
  // A quarter of the processors, but at most one: 2 give 0.5, and 4 or more give 1.0.
  job.cpus = std::min(1.0, opts_.processors / 4.0);
  auto run = RunWorker(ctx, job, opts_.worker);
  std::fill(job.identity.begin(), job.identity.end(), '\0');
  // The worker may have written some of the archive by now, so failures up to the publishing step
  // go through here to delete it. Unlinking a file that was never made does no harm.
  auto fail = [&](Error err) -> Created {
    ::unlink(partial.c_str());
    return {std::nullopt, err};
  };
  // There are two layers of failure: run holds an error when the worker gave no answer, for
  // example because it was killed, while r.error is what the worker itself reported, with its
  // stage.
  if (!run) return fail(run.error());
  const WorkerResult& r = run->result;
  if (!r.error.empty()) {
    if (r.stage == "verify") {
      return fail(errors::Newf(
          "the copy of the database does not read back; no backup was made: %s", r.error.c_str()));
    }
    if (r.stage == "check") {
      return fail(
          errors::Newf("the backup file does not read back; it was deleted: %s", r.error.c_str()));
    }
    return fail(errors::New(r.error));
  }
  if (r.priority == "normal") {
    log_->Warn(
        "the system did not let the backup run at a low priority; it is still paced, but "
        "players may notice it");
  }
  // Never over another file, and durable before it is reported: a backup that a power loss
  // took back to its partial name would be deleted as a crash leftover.
  if (Error err = PublishFile(*varnel::vfs::Default(), partial, path); err) {
    if (errors::IsExist(err)) {
      return fail(errors::Newf("backup %s exists already; try again in a second", name.c_str()));
    }
    return fail(err);
  }
  if (::stat(path.c_str(), &st) != 0) return {std::nullopt, errors::FromErrno(errno, "stat", path)};
  pb::Backup b = MakeBackup(name, t, st.st_size);
  b.set_encrypted(encrypted);
  b.add_locations("local");

  // An upload that fails for good returns before pruning, so no old backup is deleted while the
  // new one exists only on the local disk.
  if (remote_) {
    if (Error err = UploadWithRetry(ctx, name, path); err) {
      return {
          b, errors::Wrapf(err, "backup %s was made locally, but the upload failed", name.c_str())};
    }
    b.add_locations("s3");
  }
  // Rewritten before its upload, so that the uploaded copy also lists the players whose
  // erasure could not reach the list while this backup ran.
  if (Error err = RewritePurgeList({}); err) {
    // The backup itself is complete by now, so a purge list that cannot be written does not turn
    // the result into a failure.
    log_->Error("updating the purge list", {logging::Err(err)});
  }
  if (remote_) {
    if (Error err = UploadPurgeList(ctx); err) {
      log_->Error("uploading the purge list", {logging::Err(err)});
    }
  }
  Prune(ctx, name);
  auto took = SteadyClock::now().time_since_epoch() - std::chrono::nanoseconds(start_ns);
  log_->Info("backup made",
             {logging::Str("name", name), logging::Int("bytes", st.st_size),
              logging::Uint("records", r.stats.records), logging::Bool("encrypted", encrypted),
              logging::Bool("uploaded", remote_ != nullptr),
              logging::Dur("took", std::chrono::duration_cast<std::chrono::milliseconds>(took)),
              logging::Dur("cpu", std::chrono::milliseconds(run->cpu_nanos / 1'000'000)),
              logging::Str("priority", r.priority), logging::Float("cpu_limit", r.cpu_limit)});
  return {b, Error()};
}

// Returns the error of the last attempt, or the context's own error when it ends during a pause.
Error Manager::UploadWithRetry(const Context& ctx, const std::string& name,
                               const std::string& path) {
  for (int attempt = 1;; attempt++) {
    Error err = remote_->Upload(ctx, name, path);
    if (!err) return Error();
    if (attempt == kUploadAttempts) return err;
    log_->Warn("backup upload failed; retrying",
               {logging::Str("name", name), logging::Int("attempt", attempt), logging::Err(err)});
    if (Error w = opts_.wait(
            ctx, std::chrono::duration_cast<std::chrono::milliseconds>(kUploadRetryStep * attempt));
        w) {
      return w;
    }
  }
}

// Seals the purge list to the backup key in a temporary file and uploads that under a fixed object
// name. The guard deletes the temporary on each return; after a kill, the sweep in New finds it by
// its prefix and suffix.
Error Manager::UploadPurgeList(const Context& ctx) {
  // A name of its own, created exclusively: a second upload at once, or a link planted at a
  // fixed name, never shares or redirects the bytes.
  char unique[17];
  // Sixteen hex digits and the terminating NUL fill the 17 bytes exactly.
  std::snprintf(unique, sizeof unique, "%016llx",
                static_cast<unsigned long long>(platform::random::Uint64()));
  const std::string tmp =
      cfg_.dir + "/" + std::string(kPurgeListUploadPrefix) + unique + ".partial";
  platform::Defer guard([&tmp] { ::unlink(tmp.c_str()); });
  auto made = EncryptPurgeList(PurgeListPath(), tmp, identity_->recipient());
  if (!made) return made.error();
  // False without an error means that no sealed file was made, so there is nothing to upload.
  if (!*made) return Error();
  return remote_->Upload(ctx, kPurgeListObject, tmp);
}

// The time comes from the name, not from the file's mtime, so copying or touching a backup does
// not change its age. Partial files and the purge list are dropped because their names do not
// parse, links and directories because lstat shows no regular file. The order is that of readdir;
// callers do their own sorting.
Result<std::vector<Manager::Local>> Manager::ListLocal() {
  DIR* d = ::opendir(cfg_.dir.c_str());
  if (d == nullptr) return Unexpected(errors::FromErrno(errno, "open", cfg_.dir));
  std::vector<Local> out;
  Error err;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    auto t = ParseName(name);
    if (!t) continue;
    struct stat st;
    std::string path = cfg_.dir + "/" + name;
    if (::lstat(path.c_str(), &st) != 0) {
      // Leaves the loop instead of returning, so that the directory is closed. One unreadable
      // entry fails the whole listing, and Prune then deletes nothing rather than count from a
      // partial list.
      err = errors::FromErrno(errno, "stat", path);
      break;
    }
    if (S_ISREG(st.st_mode)) out.push_back({name, *t, st.st_size});
  }
  ::closedir(d);
  if (err) return Unexpected(err);
  return out;
}

// Applies retention to the directory and then to the remote, each from its own fresh listing. A
// file or object that could not be deleted is logged and comes up again after the next backup.
void Manager::Prune(const Context& ctx, const std::string& made) {
  auto local = ListLocal();
  if (!local) {
    log_->Error("listing backups", {logging::Err(local.error())});
    return;
  }
  for (const std::string& name : ToRemove(*local, cfg_.keep, made)) {
    std::string path = cfg_.dir + "/" + name;
    if (::unlink(path.c_str()) != 0) {
      log_->Error(
          "deleting an old backup",
          {logging::Str("name", name), logging::Err(errors::FromErrno(errno, "remove", path))});
    } else {
      log_->Info("deleted an old backup", {logging::Str("name", name)});
    }
  }
  if (!remote_) return;
  // An s3.keep of 0 means the same number as in the local directory.
  const int64_t keep = cfg_.s3.keep != 0 ? cfg_.s3.keep : cfg_.keep;
  auto objects = remote_->List(ctx);
  if (!objects) {
    log_->Error("listing uploaded backups", {logging::Err(objects.error())});
    return;
  }
  std::vector<Local> remote;
  // Relies on Remote::List returning only names that ParseName accepts.
  for (const auto& [name, size] : *objects) remote.push_back({name, *ParseName(name), size});
  for (const std::string& name : ToRemove(remote, keep, made)) {
    if (Error err = remote_->Remove(ctx, name); err) {
      log_->Error("deleting an old uploaded backup",
                  {logging::Str("name", name), logging::Err(err)});
    } else {
      log_->Info("deleted an old uploaded backup", {logging::Str("name", name)});
    }
  }
}

// Merges both places by name: at holds each name's index in out, so an object that is also a local
// file only adds "s3" to the entry already there. Indices stay valid when push_back moves the
// elements. A remote that cannot be listed fails the call, so a caller never takes half the
// picture for the whole.
Result<std::vector<pb::Backup>> Manager::List(const Context& ctx) {
  auto local = ListLocal();
  if (!local) return Unexpected(local.error());
  std::vector<pb::Backup> out;
  std::map<std::string, size_t> at;
  for (const Local& l : *local) {
    at[l.name] = out.size();
    out.push_back(MakeBackup(l.name, l.created, l.size));
    out.back().add_locations("local");
  }
  if (remote_) {
    auto objects = remote_->List(ctx);
    if (!objects) return Unexpected(objects.error());
    for (const auto& [name, size] : *objects) {
      auto it = at.find(name);
      if (it == at.end()) {
        it = at.emplace(name, out.size()).first;
        out.push_back(MakeBackup(name, *ParseName(name), size));
      }
      out[it->second].add_locations("s3");
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const pb::Backup& a, const pb::Backup& b) {
    return a.created_at() > b.created_at();
  });
  return out;
}

// status_mu_ is held just to copy the fields and is released before the directory is read.
pb::BackupStatus Manager::Status() {
  pb::BackupStatus s;
  s.set_configured(true);
  s.set_dir(cfg_.dir);
  s.set_keep(static_cast<uint32_t>(cfg_.keep));
  s.set_encrypted(identity_.has_value());
  s.set_upload(remote_ != nullptr);
  {
    std::lock_guard l(status_mu_);
    s.set_running_since(running_since_);
    s.set_last_failure_at(last_failure_at_);
    s.set_last_failure(last_failure_);
    s.set_last_upload_failure_at(last_upload_failure_at_);
    s.set_last_upload_failure(last_upload_failure_);
  }
  // The last success is the newest backup file present, so it outlives a restart. If the directory
  // cannot be listed, the status is returned without it.
  auto local = ListLocal();
  if (!local) return s;
  const Local* newest = nullptr;
  for (const Local& l : *local) {
    if (newest == nullptr || l.created > newest->created) newest = &l;
  }
  if (newest != nullptr) {
    s.set_last_success_at(newest->created * 1000);
    s.set_last_success_name(newest->name);
  }
  return s;
}

// Holds the backup lock from the rewrite through the upload, so a backup's own upload of the list
// cannot overlap this one and leave an older copy in the bucket.
Error Manager::Purged(const Context& ctx, std::string_view player) {
  if (!LockFor(ctx, opts_.purge_wait)) {
    // The erasure left its mark in the store; the next backup's rewrite lists it from there.
    return dberr::New(dberr::Kind::Unavailable, "BACKUP_RUNNING",
                      "the player was erased; a backup is running, so the purge list will be "
                      "rewritten from the store's purge marks by the next backup");
  }
  platform::Defer unlock([this] { Unlock(); });
  // The erasure is done whatever happens here: the caller is told so in a client error, never
  // in an internal one that reads as a failed purge.
  if (Error err = RewritePurgeList({std::string(player)}); err) {
    return dberr::New(dberr::Kind::Unavailable, "PURGE_LIST_NOT_UPDATED",
                      "the player was erased, but adding it to the purge list failed: %s",
                      err.Message().c_str());
  }
  if (!remote_) return Error();
  // The backup lock is held during this upload, so the limit also bounds how long a slow remote
  // can keep a backup waiting.
  Context limited = Context::WithTimeout(ctx, kPurgeUploadLimit);
  if (Error err = UploadPurgeList(limited); err) {
    return dberr::New(dberr::Kind::Unavailable, "PURGE_LIST_NOT_UPLOADED",
                      "the player was erased and added to the local purge list, but uploading "
                      "the list failed: %s",
                      err.Message().c_str());
  }
  return Error();
}

// Meant to run before the erasure, so that on an error the player can still be left in place. It
// uploads nothing and touches only the list file, for which list_mu_ is enough.
Error Manager::Purging(std::string_view player) {
  if (Error err = RewritePurgeList({std::string(player)}); err) {
    return dberr::New(dberr::Kind::Unavailable, "PURGE_LIST_NOT_UPDATED",
                      "the player was not erased: adding it to the purge list failed: %s",
                      err.Message().c_str());
  }
  return Error();
}

// CreateLocked, Purged and Purging all write the list through here; list_mu_ keeps two rewrites
// from overlapping, where one could drop the player the other had just added. players may be
// empty.
Error Manager::RewritePurgeList(const std::vector<std::string>& players) {
  std::lock_guard l(list_mu_);
  return WritePurgeList(opts_.fs ? *opts_.fs : *varnel::vfs::Default(), *db_, cfg_.dir, players,
                        opts_.now_ms());
}

}  // namespace korvane::backup
