// The object-storage copy of the backups: every backup (and the encrypted purge list) uploaded
// under a prefix of one bucket, listed, pruned and downloaded onto a new machine.
//
// Everything stored here is encrypted: the configuration refuses an object store without a
// backup key. The secret key is read from its file or the environment and kept only in the
// client's credentials.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/errors/errors.h"
#include "platform/s3/client.h"
#include "platform/sync/sync.h"

namespace korvane::backup {

using platform::Error;
using platform::Result;

// The environment variable holding the secret key when no key file is configured.
inline constexpr const char* kS3SecretEnv = "KORVANE_S3_SECRET_ACCESS_KEY";
// The name of the encrypted purge list beside the backups.
inline constexpr const char* kPurgeListObject = "purged-players.txt.age";

struct RemoteSettings {
  std::string endpoint;
  std::string bucket;
  std::string prefix;
  std::string region;
  std::string access_key_id;
  std::string secret_access_key_file;
  int64_t keep = 0;
  bool insecure_http = false;
  // Client knobs for tests (part size, listing page size); the client's defaults otherwise.
  int64_t part_size = 0;
  int list_page_size = 0;
};

class Remote {
 public:
  // Errors: "backups.s3.secret_access_key_file: ...", "backups.s3: no secret key; ...",
  // "backups.s3: ..." for a client that cannot be made.
  static Result<std::unique_ptr<Remote>> New(const RemoteSettings& settings);

  // Uploads the file at path as name and checks the stored size against the local one.
  [[nodiscard]] Error Upload(const platform::sync::Context& ctx, const std::string& name,
                             const std::string& path);
  // The backups under the prefix, one level deep, by name with their sizes; other objects are
  // passed over.
  Result<std::map<std::string, int64_t>> List(const platform::sync::Context& ctx);
  [[nodiscard]] Error Remove(const platform::sync::Context& ctx, const std::string& name);
  // Fetches name into a new file in dir; the name is published only once the whole object
  // arrived, never over an existing file.
  Result<std::string> Fetch(const platform::sync::Context& ctx, const std::string& name,
                            const std::string& dir);

 private:
  Remote(std::unique_ptr<platform::s3::Client> c, std::string bucket, std::string prefix)
      : c_(std::move(c)), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}
  std::unique_ptr<platform::s3::Client> c_;
  std::string bucket_;
  std::string prefix_;
};

// `backup download`: a backup or the encrypted purge list from the object store into dir.
// Errors: "%q is not the name of a Korvane backup", "%s exists already", the remote's.
Result<std::string> Download(const platform::sync::Context& ctx, const std::string& name,
                             const std::string& dir, const RemoteSettings& settings);

// `backup download` fetches the purge list into a directory of this prefix and six characters
// in the target directory, and holds it locked (flock) while it is used.
inline constexpr const char* kPurgeListFetchDirPrefix = ".korvane-purge-list-";
// Removes what downloads into dir that were killed left there, last changed at least max_age
// before now: "<name>.XXXXXX.partial" files of a backup or the purge list, and purge-list
// fetch directories. A download still running holds its file or directory locked, and a locked
// one is kept. Best effort; returns how many were removed.
int RemoveStaleDownloads(const std::string& dir, std::chrono::system_clock::time_point now,
                         std::chrono::seconds max_age = std::chrono::hours(1));

}  // namespace korvane::backup
