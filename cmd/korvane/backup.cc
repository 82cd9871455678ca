/*
 * Runs the operator's backup and restore commands and returns the process exit code, 0 on success
 * and 2 when the command line cannot be used. RunBackup hands the words after the verb to one
 * handler, while RunRestore is a command of its own. The verbs now and list only ask a running
 * server over gRPC; the others do their work in this process through the backup library. Download
 * leaves a purge list beside the backup, and restore looks for it there under the same two names.
 * Scratch directories are registered for removal on an interrupt as well as at normal exit.
 */
#include "cmd/korvane/backup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "cmd/korvane/conn.h"
#include "cmd/korvane/entry.h"
#include "cmd/korvane/interrupt.h"
#include "cmd/korvane/token.h"
#include "internal/backup/key.h"
#include "internal/backup/publish.h"
#include "internal/backup/purge_list.h"
#include "internal/backup/remote.h"
#include "internal/backup/restore.h"
#include "internal/fsutil/fsutil.h"
#include "korvane/v1/admin.grpc.pb.h"
#include "platform/defer/defer.h"
#include "platform/flags/flags.h"
#include "platform/text/columns.h"
#include "platform/text/text.h"

namespace korvane::cmd {
namespace {

namespace errors = platform::errors;
namespace fs = std::filesystem;
using platform::Error;
using platform::Result;

// The server makes and verifies the backup within the one call, so this deadline must cover the
// whole job, not just the wait for an answer.
constexpr std::chrono::hours kNowLimit{6};
constexpr std::chrono::seconds kListLimit{60};
// RunDownload starts this clock once for both of its fetches, so a slow backup leaves less time
// for the purge list.
constexpr std::chrono::hours kDownloadLimit{12};

constexpr const char* kBackupUsage =
    "usage:\n"
    "  korvane backup keygen -out <file>                 create an encryption key\n"
    "  korvane backup now                                make a backup on the running server\n"
    "  korvane backup list                               list backups (local and uploaded)\n"
    "  korvane backup verify [-key <file>] <backup>      check a backup file completely\n"
    "  korvane backup download -config <file> <name>     fetch an uploaded backup\n"
    "\n"
    "Online commands (now, list) take -addr and -tls (with -ca <file> for a\n"
    "server whose certificate a private CA signed, or KORVANE_CA) and read the\n"
    "admin token from KORVANE_TOKEN, or from the file KORVANE_TOKEN_FILE names.\n"
    "Restore a backup with \"korvane restore\".\n";

constexpr const char* kRestoreUsage =
    "usage:\n"
    "  korvane restore -config <file> (-keep-tokens | -reset-tokens) [-key <file>] "
    "[-purge-list <file>] <backup>\n"
    "\n"
    "Restores a backup into the data directory of the configuration, which must\n"
    "be empty or not exist: move the old one away first. Stop the server before.\n"
    "\n"
    "  -keep-tokens    keep the access tokens in the backup. Every server and\n"
    "                  website goes on working, but tokens revoked after the\n"
    "                  backup was made work again: revoke them once more.\n"
    "  -reset-tokens   remove all tokens and create one new admin token.\n"
    "  -purge-list     players erased since are erased again (default: the list\n"
    "                  next to the backup, if there is one).\n"
    "\n"
    "After a restore, every player is released and Minecraft servers load their\n"
    "players again; services reading the change feed are told they missed\n"
    "changes.\n";

// The set keeps a reference to err for the parser's messages, so it must not outlive that stream.
platform::flags::FlagSet NewSet(const std::string& name, std::ostream& err) {
  return platform::flags::FlagSet(name, [&err](std::string_view s) { err << s; });
}

// The interrupt is asked about first, because an interrupted step comes back as an ordinary error
// whose text would hide the real cause. Returning the exit code lets callers write "return
// Failed(...)".
int Failed(std::ostream& err, const Error& e) {
  if (Interrupted()) return InterruptedExit(err);
  err << "korvane: " << e.Message() << "\n";
  return 1;
}

// "2006-01-02 15:04:05" in UTC.
std::string UTCTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // gmtime_r fills the caller's struct and ignores the local time zone. The text takes 19
  // characters and a terminator, well within the buffer; 0 gives "1970-01-01 00:00:00".
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Has three outcomes: an error when the key cannot be loaded, success with an empty optional when
// no path was given, and success with a key. Callers test the Result first and the optional
// second.
Result<std::optional<platform::age::X25519Identity>> LoadIdentity(const std::string& path) {
  if (path.empty()) return std::optional<platform::age::X25519Identity>();
  auto id = backup::LoadKey(path);
  if (!id) return platform::Unexpected(id.error());
  return std::optional<platform::age::X25519Identity>(std::move(*id));
}

// The secret travels as the name of its file; this function does not read the key itself.
backup::RemoteSettings Settings(const config::S3Config& s3) {
  backup::RemoteSettings s;
  s.endpoint = s3.endpoint;
  s.bucket = s3.bucket;
  s.prefix = s3.prefix;
  s.region = s3.region;
  s.access_key_id = s3.access_key_id;
  s.secret_access_key_file = s3.secret_access_key_file;
  s.keep = s3.keep;
  s.insecure_http = s3.insecure_http;
  return s;
}

// The separator goes in front of a part once there is text before it, so none leads or trails: "a"
// and "b" with " and " give "a and b", and no parts give an empty string.
std::string JoinTexts(const google::protobuf::RepeatedPtrField<std::string>& parts,
                      std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

int RunKeygen(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto set = NewSet("korvane backup keygen", err);
  std::string* path = set.String("out", "", "where to write the key");
  if (set.Parse(args) != platform::flags::ParseResult::kOK) return 2;
  if (path->empty()) {
    err << kBackupUsage;
    return 2;
  }
  // GenerateKey hands back the public key, which is all that is printed; the key that can decrypt
  // stays in the file.
  auto pub = backup::GenerateKey(*path);
  if (!pub) return Failed(err, pub.error());
  out << "Wrote the backup key to " << *path << " (public key " << *pub << ").\n\n"
      << "IMPORTANT: backups encrypted with this key can only be read with it.\n"
      << "If the key is lost, every backup made with it is lost too. Keep a copy\n"
      << "somewhere safe, away from this server (a password manager, or a USB stick).\n"
      << "\nThen set backups.encryption_key_file in the server configuration.\n";
  return 0;
}

// Any verb but "now" is treated as a listing, so the caller must let only the two known verbs
// through.
int RunOnline(const std::string& verb, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  auto set = NewSet("korvane backup " + verb, err);
  ConnFlags conn_flags = AddConnFlags(set);
  if (set.Parse(args) != platform::flags::ParseResult::kOK) return 2;
  auto conn = Dial(conn_flags, err);
  if (!conn) return 1;
  auto stub = v1::AdminService::NewStub(conn->channel());
  if (verb == "now") {
    auto ctx = conn->Context(std::chrono::duration_cast<std::chrono::milliseconds>(kNowLimit));
    out << "Making a backup...\n";
    // Flushed so that the line is seen before the call blocks, possibly for hours.
    out.flush();
    v1::CreateBackupRequest req;
    v1::CreateBackupResponse resp;
    grpc::Status st = stub->CreateBackup(ctx.get(), req, &resp);
    if (!st.ok()) return Fail(err, *conn, st);
    out << "Made and verified " << resp.backup().name() << " ("
        << SizeText(resp.backup().size_bytes()) << ", kept "
        << JoinTexts(resp.backup().locations(), " and ") << ").\n";
    return 0;
  }
  auto ctx = conn->Context(std::chrono::duration_cast<std::chrono::milliseconds>(kListLimit));
  v1::ListBackupsRequest req;
  v1::ListBackupsResponse resp;
  grpc::Status st = stub->ListBackups(ctx.get(), req, &resp);
  if (!st.ok()) return Fail(err, *conn, st);
  if (resp.backups().empty()) {
    out << "No backups yet.\n";
    return 0;
  }
  // Tabs part the columns and newlines the rows until AlignColumns lays them out. Locations are
  // joined with a comma because a tab would open another column.
  std::string table = "NAME\tMADE (UTC)\tSIZE\tWHERE\n";
  for (const v1::Backup& b : resp.backups()) {
    int64_t ms = b.created_at();
    // Turns milliseconds into seconds rounded down, also before 1970, where plain division would
    // round towards zero: 1500 gives 1, and -1500 gives -((1500 + 999) / 1000) = -2.
    table += b.name() + "\t" + UTCTime(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000)) + "\t" +
             SizeText(b.size_bytes()) + "\t" + JoinTexts(b.locations(), ", ") + "\n";
  }
  out << platform::text::AlignColumns(table);
  return 0;
}

// A directory for a throwaway restore, locked while it is used so that no other verification
// takes it for a leftover.
struct VerifyDir {
  std::string path;
  int fd = -1;
  // Removal comes before the close, since closing the descriptor drops the lock and another
  // verification could then sweep a directory still being deleted. The error_code form keeps a
  // failed removal from throwing out of the destructor.
  ~VerifyDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (fd >= 0) ::close(fd);
  }
};

// A new directory next to the backup, else in the system's temporary directory; the leftovers
// of killed verifications there are removed first.
Result<std::unique_ptr<VerifyDir>> MakeVerifyDir(const std::string& backup_path) {
  const auto now = std::chrono::system_clock::now();
  const fs::path near_dir = fs::path(backup_path).parent_path();
  std::error_code ec;
  // The outcome stays in ec until the fallback below, which sweeps the temporary directory only if
  // one was found.
  const fs::path tmp_dir = fs::temp_directory_path(ec);
  backup::RemoveStaleVerifyDirs(near_dir.string(), now);
  std::string near = (near_dir / (std::string(backup::kVerifyDirPrefix) + "XXXXXX")).string();
  // Adding 1 to the prefix skips its first character, so the fallback directory bears the same
  // name without it.
  std::string tmp = (tmp_dir / (std::string(backup::kVerifyDirPrefix + 1) + "XXXXXX")).string();
  // mkdtemp puts the real name in place of the X's inside the string and returns a pointer into
  // it, so the string has to live until the path is copied.
  char* made = ::mkdtemp(near.data());
  if (made == nullptr) {
    if (!ec) backup::RemoveStaleVerifyDirs(tmp_dir.string(), now);
    made = ::mkdtemp(tmp.data());
    if (made == nullptr) return platform::Unexpected(errors::FromErrno(errno, "mkdir", tmp));
  }
  // From here the object owns the directory, so the error return below removes it too.
  auto d = std::make_unique<VerifyDir>();
  d->path = made;
  // The lock lasts as long as this open descriptor. O_CLOEXEC keeps a program started meanwhile
  // from inheriting it and holding the lock on.
  d->fd = ::open(made, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d->fd < 0 || ::flock(d->fd, LOCK_EX) != 0) {
    return platform::Unexpected(errors::FromErrno(errno, "lock", d->path));
  }
  return d;
}

// Checks a backup by really restoring it into a throwaway directory; it counts as good only if
// that whole restore succeeds.
int RunVerify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto set = NewSet("korvane backup verify", err);
  std::string* key = set.String("key", "", "the encryption key, for encrypted backups");
  if (set.Parse(args) != platform::flags::ParseResult::kOK) return 2;
  if (set.Args().size() != 1) {
    err << kBackupUsage;
    return 2;
  }
  const std::string path = set.Args()[0];
  auto id = LoadIdentity(*key);
  if (!id) return Failed(err, id.error());
  auto dir = MakeVerifyDir(path);
  if (!dir) return Failed(err, dir.error());
  // Declared after dir and so destroyed before it: the registration ends first, then the directory
  // is deleted.
  RemoveOnInterrupt on_interrupt((*dir)->path);
  backup::RestoreSteps steps;
  steps.ctx = ToolContext();
  // The restored copy is deleted on return, so it need not survive a power loss.
  steps.durable = false;
  // The target is a child that does not exist yet, as a restore wants. The first star unwraps the
  // Result and the second the optional; the pointer is good while id lives, and null means no key
  // was given.
  auto res = backup::Restore(path, (*dir)->path + "/data", *id ? &**id : nullptr,
                             backup::TokenMode::kKeep, "", nullptr, steps);
  if (!res) {
    // An interrupted check says nothing about the file, so this must come before the verdict that
    // it is not usable.
    if (Interrupted()) return InterruptedExit(err);
    err << "korvane: " << path << " is NOT usable: " << res.error().Message() << "\n";
    return 1;
  }
  out << fs::path(path).filename().string() << " is good: made "
      << UTCTime(res->manifest.created_at) << " UTC by Korvane " << res->manifest.server_version
      << ", " << res->stats.records << " records, " << res->stats.entries << " database entries.\n";
  return 0;
}

int RunDownload(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto set = NewSet("korvane backup download", err);
  std::string* config_path = set.String("config", "", "the server configuration (for backups.s3)");
  std::string* dir = set.String("out", ".", "directory to put it in");
  if (set.Parse(args) != platform::flags::ParseResult::kOK) return 2;
  if (set.Args().size() != 1 || config_path->empty()) {
    err << kBackupUsage;
    return 2;
  }
  auto cfg = LoadConfig(*config_path);
  if (!cfg) return Failed(err, cfg.error());
  if (!cfg->backups.s3.Enabled()) {
    err << "korvane: backups.s3 is not configured\n";
    return 1;
  }
  const backup::RemoteSettings settings = Settings(cfg->backups.s3);
  auto ctx = platform::sync::Context::WithTimeout(ToolContext(), kDownloadLimit);
  // What downloads here that were killed left behind.
  backup::RemoveStaleDownloads(*dir, std::chrono::system_clock::now());
  // The download writes "<name>.XXXXXX.partial" and removes it itself on a failure.
  auto got = backup::Download(ctx, set.Args()[0], *dir, settings);
  if (!got) return Failed(err, got.error());
  out << "Downloaded " << *got << ".\n";

  // The purge list is a convenience: its failure leaves the backup usable, but a restore
  // without it brings erased players back, so the operator is told.
  auto warn = [&](const Error& e) {
    // The backup is already in place at this point, so a failure here ends in a warning and exit
    // code 0; only an interrupt is reported as such.
    if (Interrupted()) return InterruptedExit(err);
    err << "korvane: warning: the purge list was not downloaded: " << e.Message() << "\n";
    return 0;
  };
  // Fetched into a directory of its own, so that it never meets a list already beside the
  // backup: a purge list only ever grows, so what comes down is merged, never dropped.
  std::string fetch_dir =
      (fs::path(*dir) / (std::string(backup::kPurgeListFetchDirPrefix) + "XXXXXX")).string();
  // mkdtemp writes the final name back into fetch_dir, so the cleanup below, which copies the
  // string, must be set up after this call.
  if (::mkdtemp(fetch_dir.data()) == nullptr) {
    return warn(errors::FromErrno(errno, "mkdir", fetch_dir));
  }
  const int fetch_fd = ::open(fetch_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Set up before the lock is tried, so that a failed open or lock also leaves no directory
  // behind; the descriptor may then be -1. Deleting before closing keeps the lock until the
  // directory is gone.
  platform::Defer remove([fetch_dir, fetch_fd] {
    std::error_code ec;
    fs::remove_all(fetch_dir, ec);
    if (fetch_fd >= 0) ::close(fetch_fd);
  });
  // Locked while in use, so that another download's sweep keeps it however long this one takes.
  if (fetch_fd < 0 || ::flock(fetch_fd, LOCK_EX) != 0) {
    return warn(errors::FromErrno(errno, "lock", fetch_dir));
  }
  RemoveOnInterrupt on_interrupt(fetch_dir);
  auto fetched = backup::Download(ctx, backup::kPurgeListObject, fetch_dir, settings);
  if (!fetched) return warn(fetched.error());
  // RunRestore builds these same two names from the backup's directory; a change here must be made
  // there too, or restore will not find the list.
  const std::string plain = (fs::path(*dir) / backup::kPurgeListFile).string();
  const std::string sealed = plain + ".age";
  // Unopened, the list stays sealed beside the backup for restore, which refuses to go on
  // without opening it. The newer copy replaces an older one: the server's list only grows.
  auto keep_sealed = [&](const Error& why) {
    // The fetch directory lies inside the target directory, so this is a rename within one file
    // system that replaces an older sealed list in one step. Without it the fetched copy would
    // vanish with the fetch directory on return.
    if (::rename(fetched->c_str(), sealed.c_str()) != 0) {
      return warn(errors::FromErrno(errno, "rename", *fetched));
    }
    return warn(why);
  };
  if (cfg->backups.encryption_key_file.empty()) {
    return keep_sealed(
        errors::New("backups.encryption_key_file is not set, so it cannot be decrypted"));
  }
  auto id = backup::LoadKey(cfg->backups.encryption_key_file);
  if (!id) return keep_sealed(id.error());
  // On a failure the fetched file must still exist, because keep_sealed then moves it out beside
  // the backup.
  if (Error e = backup::DecryptPurgeList(*fetched, plain, *id); e) return keep_sealed(e);
  // A list an earlier download left sealed joins in, so that restore finds one list.
  struct stat st;
  if (::lstat(sealed.c_str(), &st) == 0) {
    // The plain list already holds the players just fetched, and the older sealed ones are added
    // to it. The sealed file is deleted only after that succeeds; otherwise it stays, as it may
    // name players found nowhere else.
    if (Error e = backup::DecryptPurgeList(sealed, plain, *id); e) {
      err << "korvane: warning: " << sealed
          << " cannot be opened, and restore refuses to go on until it is: " << e.Message() << "\n";
    } else {
      ::unlink(sealed.c_str());
    }
  }
  out << "Downloaded the purge list to " << plain << "; restore applies it.\n";
  return 0;
}

}  // namespace

// Units are powers of 1024 with one decimal, and KB is the smallest: 0 gives "0.0 KB", 1536 gives
// "1.5 KB", 5242880 gives "5.0 MB" and 1 << 30 gives "1.0 GB".
std::string SizeText(uint64_t bytes) {
  char buf[64];
  if (bytes >= (uint64_t{1} << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / (1 << 30));
  } else if (bytes < (uint64_t{1} << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
  }
  return buf;
}

int RunBackup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kBackupUsage;
    return 2;
  }
  const std::string& verb = args[0];
  // Without the verb, each handler can parse its flags from the first word.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (verb == "now" || verb == "list") return RunOnline(verb, rest, out, err);
  if (verb == "keygen") return RunKeygen(rest, out, err);
  if (verb == "verify") return RunVerify(rest, out, err);
  if (verb == "download") return RunDownload(rest, out, err);
  err << kBackupUsage;
  return 2;
}

int RunRestore(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto set = NewSet("korvane restore", err);
  std::string* config_path = set.String("config", "", "the server configuration");
  std::string* data_dir =
      set.String("data-dir", "", "restore here instead of the configured data_dir");
  std::string* key =
      set.String("key", "", "the encryption key (default: backups.encryption_key_file)");
  bool* keep = set.Bool("keep-tokens", false, "keep the access tokens in the backup");
  bool* reset = set.Bool("reset-tokens", false, "remove all tokens, create a new admin token");
  std::string* purge_list = set.String("purge-list", "", "players to erase again");
  if (set.Parse(args) != platform::flags::ParseResult::kOK) return 2;
  // Equal values mean that neither or both token flags were given. There is no default, because
  // keeping can revive revoked tokens and resetting cuts off every server that uses one.
  if (set.Args().size() != 1 || *keep == *reset) {
    err << kRestoreUsage;
    return 2;
  }
  const std::string path = set.Args()[0];
  // The configuration is loaded even when -data-dir is given, since it also supplies the default
  // key file.
  auto cfg = LoadConfig(*config_path);
  if (!cfg) return Failed(err, cfg.error());
  std::string target = cfg->data_dir;
  if (!data_dir->empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(*data_dir, ec);
    if (ec) return Failed(err, errors::Newf("%s: %s", data_dir->c_str(), ec.message().c_str()));
    target = abs.string();
  }
  // A key named by -key wins over the configured one. With both empty, id holds no key, which
  // matters only once something turns out to be encrypted.
  auto id = LoadIdentity(key->empty() ? cfg->backups.encryption_key_file : *key);
  if (!id) return Failed(err, id.error());

  std::string list = *purge_list;
  // A private directory for a list decrypted for this restore, removed at the end: a name of
  // its own in the shared temporary directory could be taken over by another user meanwhile.
  std::string decrypt_dir;
  platform::Defer remove([&decrypt_dir] {
    std::error_code ec;
    if (!decrypt_dir.empty()) fs::remove_all(decrypt_dir, ec);
  });
  // Lives outside the block below so that the registration lasts through the restore, and is
  // destroyed before the cleanup above runs.
  std::optional<RemoveOnInterrupt> on_interrupt_list;
  // A list named by -purge-list is used alone: the files beside the backup are then not even
  // looked at.
  if (list.empty()) {
    const fs::path dir = fs::path(path).parent_path();
    const std::string plain = (dir / backup::kPurgeListFile).string();
    const std::string sealed = plain + ".age";
    struct stat st;
    const bool has_plain = ::stat(plain.c_str(), &st) == 0;
    // Only ENOENT means there is no list. Any other failure, such as a denied permission, stops
    // the restore, since erased players could otherwise return unnoticed. errno must be read
    // before the next call overwrites it.
    if (!has_plain && errno != ENOENT) return Failed(err, errors::FromErrno(errno, "stat", plain));
    // lstat does not follow links, so a sealed list that is a dangling link counts as present
    // instead of being passed over.
    const bool has_sealed = ::lstat(sealed.c_str(), &st) == 0;
    if (!has_sealed && errno != ENOENT) {
      return Failed(err, errors::FromErrno(errno, "stat", sealed));
    }
    if (has_sealed) {
      // A sealed list may hold players the plain one lacks: left out, they would come back.
      if (!*id) {
        return Failed(err, errors::Newf("the purge list %s is encrypted: give the key file "
                                        "(backups.encryption_key_file or -key), or name the list "
                                        "to apply with -purge-list",
                                        sealed.c_str()));
      }
      std::string tmp = (fs::temp_directory_path() / "korvane-purge-list-XXXXXX").string();
      if (::mkdtemp(tmp.data()) == nullptr) {
        return Failed(err, errors::FromErrno(errno, "mkdir", tmp));
      }
      // The cleanup above holds this variable by reference, so setting it here, before anything is
      // written, is what makes the directory go away on each return below.
      decrypt_dir = tmp;
      on_interrupt_list.emplace(tmp);
      const std::string merged = tmp + "/" + backup::kPurgeListFile;
      // The plain list is copied first and the sealed one merged into that copy: with player A in
      // one and B in the other, both are erased again. The files beside the backup stay as they
      // were.
      if (has_plain) {
        auto local = backup::ReadPurgeList(plain);
        if (!local)
          return Failed(err, errors::Wrapf(local.error(), "purge list %s", plain.c_str()));
        if (Error e = fsutil::WriteFileAtomic(merged, backup::FormatPurgeList(*local), 0600); e) {
          return Failed(err, e);
        }
      }
      if (Error e = backup::DecryptPurgeList(sealed, merged, **id); e) {
        return Failed(err, errors::Wrapf(e,
                                         "the purge list %s cannot be opened; restore does not go "
                                         "on without it (or name the list to apply with "
                                         "-purge-list)",
                                         sealed.c_str()));
      }
      // This path lies in decrypt_dir, which is removed only when the function returns, after the
      // restore has read it.
      list = merged;
    } else if (has_plain) {
      list = plain;
    } else {
      err << "No purge list next to the backup: players erased after it was made are not erased "
             "again.\n";
    }
  }

  // What the backstop of an interrupt removes: the staged store, or all of a data directory
  // that the restore makes. A directory holding anything is refused by the restore itself.
  std::optional<RemoveOnInterrupt> on_interrupt;
  {
    std::error_code ec;
    // exists answers false both for a missing path and for a failed look; ec tells them apart, and
    // only a path known to be missing may be registered for removal as a whole.
    if (!fs::exists(target, ec) && !ec) {
      on_interrupt.emplace(target);
    } else if (fs::is_directory(target, ec) && fs::is_empty(target, ec) && !ec) {
      // An empty directory was there before, so only the staged store inside it is removed. For a
      // directory with content nothing is registered, so an interrupt cannot delete older data.
      on_interrupt.emplace(target + "/db.restoring");
    }
  }
  out << "Restoring " << fs::path(path).filename().string() << " into " << target << "...\n";
  out.flush();
  backup::RestoreSteps steps;
  steps.ctx = ToolContext();
  auto res = backup::Restore(path, target, *id ? &**id : nullptr,
                             *reset ? backup::TokenMode::kReset : backup::TokenMode::kKeep, list,
                             nullptr, steps);
  if (!res) {
    // This case must come first: the store is already in place, so both messages below, which say
    // that nothing was changed, would be false.
    if (errors::Is(res.error(), backup::ErrNotDurable())) {
      err << "korvane: the backup was restored, but the disk did not confirm it: "
          << res.error().Message()
          << "\nCheck the disk and run \"sync\" before starting the server; if the restored "
             "store is gone after a power loss, restore again into an empty directory.\n";
      return 1;
    }
    if (Interrupted()) {
      err << "korvane: interrupted; nothing was changed\n";
      return 1;
    }
    err << "korvane: restore failed, nothing was changed: " << res.error().Message() << "\n";
    return 1;
  }
  out << "Restored the backup made " << UTCTime(res->manifest.created_at)
      << " UTC: " << res->stats.records << " records. Players released: " << res->players
      << ". Erased players erased again: " << res->purged << ".\n";
  // The new admin token is printed here and not written to a file by this command, so the operator
  // has to copy it now.
  if (*reset) {
    out << "All tokens were removed. New admin token (shown only now):\n\n  " << res->admin_token
        << "\n\n";
  } else {
    out << "Tokens in the backup (revoke any that were revoked after the backup was made):\n";
    // Prints ids, names and roles rather than the tokens themselves, enough for the operator to
    // pick out those to revoke again.
    for (const v1::Token& t : res->tokens) {
      out << "  " << t.id() << "  " << t.name() << " (" << RoleName(t.role()) << ")\n";
    }
  }
  out << "Start the server now. It has a new instance id, so Minecraft servers reload their "
         "players.\n";
  return 0;
}

}  // namespace korvane::cmd
