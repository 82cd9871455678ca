/*
 * Copies backup files to a bucket of an S3 store and brings them back. Remote::New settles the
 * secret key and builds the client; the other Remote methods then address each object as prefix_ +
 * name. Download checks the name and hands over to Fetch, which writes a locked partial file of a
 * unique name and renames it into place once complete. RemoveStaleDownloads recognises what an
 * interrupted download left by that same naming pattern, so the pattern in Fetch and the one in
 * IsDownloadPartial must change together.
 */
#include "internal/backup/remote.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/backup/archive.h"
#include "internal/backup/leftovers.h"
#include "platform/text/text.h"

namespace korvane::backup {

namespace errors = platform::errors;
using platform::Unexpected;

namespace {

// Text of nothing but white space gives an empty string. A key file usually ends in a line feed,
// which must not become part of the secret.
std::string Trim(const std::string& s) {
  size_t first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  size_t last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

// Syncing the directory makes a rename inside it last through a crash; syncing the file alone does
// not cover its name. errno is saved first because close may change it.
Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Newf("open %s: %s", dir.c_str(), std::strerror(errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return errors::Newf("sync %s: %s", dir.c_str(), std::strerror(e));
  return Error();
}

}  // namespace

Result<std::unique_ptr<Remote>> Remote::New(const RemoteSettings& s) {
  const char* env = std::getenv(kS3SecretEnv);
  std::string secret = env != nullptr ? env : "";
  if (!s.secret_access_key_file.empty()) {
    std::ifstream in(s.secret_access_key_file, std::ios::binary);
    std::stringstream content;
    // An empty file sets the fail bit on content, not on in, so it passes the check below and is
    // reported as a missing secret instead.
    if (in) content << in.rdbuf();
    if (!in || in.bad()) {
      return Unexpected(errors::Newf("backups.s3.secret_access_key_file: open %s: %s",
                                     s.secret_access_key_file.c_str(), std::strerror(errno)));
    }
    // The file wins even when it holds nothing: a configured file is what the operator meant.
    secret = Trim(content.str());
  }
  // Reached both when neither source is set and when the configured file is blank.
  if (secret.empty()) {
    return Unexpected(errors::Newf(
        "backups.s3: no secret key; put it in a file named by secret_access_key_file, or in %s",
        kS3SecretEnv));
  }
  platform::s3::ClientOptions o;
  o.endpoint = s.endpoint;
  o.region = s.region;
  o.access_key_id = s.access_key_id;
  o.secret_access_key = std::move(secret);
  o.insecure_http = s.insecure_http;
  // Zero or less leaves the client's own default in place.
  if (s.part_size > 0) o.part_size = s.part_size;
  if (s.list_page_size > 0) o.list_page_size = s.list_page_size;
  auto c = platform::s3::Client::New(std::move(o));
  if (!c) return Unexpected(errors::Wrap(c.error(), "backups.s3"));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Remote>(new Remote(std::move(*c), s.bucket, s.prefix));
}

// The local size is taken before the transfer and compared with what the store reports afterwards:
// a 3-byte file stored as 5 bytes is an error. The object is not deleted in that case.
Error Remote::Upload(const platform::sync::Context& ctx, const std::string& name,
                     const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return errors::Newf("stat %s: %s", path.c_str(), std::strerror(errno));
  }
  if (Error e = c_->PutFile(ctx, bucket_, prefix_ + name, path, "application/octet-stream"); e) {
    return errors::Wrapf(e, "upload %s", name.c_str());
  }
  auto stored = c_->Size(ctx, bucket_, prefix_ + name);
  if (!stored) return errors::Wrapf(stored.error(), "check upload of %s", name.c_str());
  if (*stored != st.st_size) {
    return errors::Newf("upload of %s: stored %lld bytes, want %lld", name.c_str(),
                        static_cast<long long>(*stored), static_cast<long long>(st.st_size));
  }
  return Error();
}

Result<std::map<std::string, int64_t>> Remote::List(const platform::sync::Context& ctx) {
  auto objects = c_->List(ctx, bucket_, prefix_, "/");
  if (!objects) return Unexpected(errors::Wrap(objects.error(), "list backups"));
  std::map<std::string, int64_t> out;
  for (const platform::s3::Object& o : *objects) {
    // The cut below assumes that the key starts with the prefix: "korvane/notes.txt" becomes
    // "notes.txt", which ParseName then rejects.
    if (o.key.compare(0, prefix_.size(), prefix_) != 0) continue;
    std::string name = o.key.substr(prefix_.size());
    if (ParseName(name)) out[name] = o.size;
  }
  return out;
}

Error Remote::Remove(const platform::sync::Context& ctx, const std::string& name) {
  return c_->Delete(ctx, bucket_, prefix_ + name);
}

Result<std::string> Remote::Fetch(const platform::sync::Context& ctx, const std::string& name,
                                  const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / name).string();
  struct stat st;
  // lstat also sees a link whose target is missing. This check only spares a useless transfer; the
  // rename below is what decides.
  if (::lstat(path.c_str(), &st) == 0) {
    return Unexpected(errors::Newf("%s exists already", path.c_str()));
  }
  // A name of its own, made exclusively: a second download of the same backup, or a link
  // planted at a guessable name, can never share or redirect the bytes being written.
  std::string partial = path + ".XXXXXX.partial";
  // Replaces the six X characters in partial itself, so that string names the real file from here
  // on. The length tells how much fixed suffix follows them.
  int fd = ::mkostemps(partial.data(), static_cast<int>(std::strlen(".partial")), O_CLOEXEC);
  if (fd < 0)
    return Unexpected(errors::Newf("create %s: %s", partial.c_str(), std::strerror(errno)));
  // Held while it is written, so that another download's sweep of leftovers keeps it.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  auto got = c_->GetToFd(ctx, bucket_, prefix_ + name, fd, partial);
  // close comes first in the condition so that it runs after a failed transfer too; its own error
  // counts only when the transfer succeeded, which keeps the first cause.
  if (::close(fd) != 0 && got) {
    got = Unexpected(errors::Newf("close %s: %s", partial.c_str(), std::strerror(errno)));
  }
  if (!got) {
    ::unlink(partial.c_str());
    return Unexpected(got.error());
  }
  // Published without replacing anything, even a file that appeared during the download.
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved before unlink can overwrite it. EEXIST means that another file took the name after the
    // lstat above, and only this call's partial is deleted.
    int e = errno;
    ::unlink(partial.c_str());
    if (e == EEXIST) return Unexpected(errors::Newf("%s exists already", path.c_str()));
    return Unexpected(errors::Newf("rename %s: %s", partial.c_str(), std::strerror(e)));
  }
  // Must follow the rename, since it is the directory that records the new name.
  if (Error e = SyncDir(dir); e) return Unexpected(e);
  return path;
}

namespace {

// mkstemp's six characters.
bool IsUniquePart(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    // The cast matters: isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "<name>.XXXXXX.partial", name a backup's or the purge list's.
bool IsDownloadPartial(std::string_view n) {
  constexpr std::string_view kSuffix = ".partial";
  if (!n.ends_with(kSuffix)) return false;
  n.remove_suffix(kSuffix.size());
  // What remains must end in a dot and six characters, with at least one before them.
  // "purged-players.txt.age.q1w2e3" splits into the object name and "q1w2e3";
  // "korvane-20231114T221320Z.tar.zst.age" has no dot seven from its end and is refused.
  if (n.size() < 8 || n[n.size() - 7] != '.' || !IsUniquePart(n.substr(n.size() - 6))) {
    return false;
  }
  n.remove_suffix(7);
  return n == kPurgeListObject || ParseName(n).has_value();
}

}  // namespace

int RemoveStaleDownloads(const std::string& dir, std::chrono::system_clock::time_point now,
                         std::chrono::seconds max_age) {
  const std::string_view fetch_prefix = kPurgeListFetchDirPrefix;
  // The callback judges only name and kind, so a directory named like a partial file, or a file
  // named like a fetch directory, is no match.
  return RemoveStaleEntries(dir, now, max_age, [&](std::string_view n, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      return n.starts_with(fetch_prefix) && IsUniquePart(n.substr(fetch_prefix.size()));
    }
    return IsDownloadPartial(n);
  });
}

Result<std::string> Download(const platform::sync::Context& ctx, const std::string& name,
                             const std::string& dir, const RemoteSettings& settings) {
  auto r = Remote::New(settings);
  if (!r) return Unexpected(r.error());
  // The name becomes both the object key and a file name under dir, so it is checked before either
  // use. The plain "purged-players.txt" is refused; only its encrypted form passes.
  if (!ParseName(name) && name != kPurgeListObject) {
    return Unexpected(errors::Newf("%s is not the name of a Korvane backup",
                                   platform::text::Quote(name).c_str()));
  }
  return (*r)->Fetch(ctx, name, dir);
}

}  // namespace korvane::backup
