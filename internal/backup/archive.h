// The backup archive: one file holding a copy of the store (a checkpoint directory) as a tar
// stream, compressed with zstd and, with a backup key, encrypted with age to its recipient.
//
// Tar members, in order: one per regular file of the checkpoint, named "db/" + its relative path
// with '/' separators, mode 0600, the file's own modification time in whole seconds, in a
// depth-first walk that visits each directory's entries in lexical order (directories get no
// member); then "MANIFEST.json", mode 0600, modified at the backup's creation time, holding the
// Manifest as JSON indented by two spaces:
//
//   {"format": 1, "created_at": RFC 3339 UTC, "server_version": text, "instance_id": text,
//    "records": unsigned, "files": [{"name": "db/...", "size": bytes, "sha256": hex}, ...]}
//
// Nothing follows the manifest but the end-of-archive marker. A reader proves the whole file
// before it relies on any of it: every member's SHA-256 and size against the manifest, no
// member more or less, no name that could leave the directory it is extracted into.
//
// Backup files are named "korvane-YYYYMMDDTHHMMSSZ.tar.zst" (UTC creation time), with ".age"
// appended when encrypted.
//
// Thread-safety: the functions keep no state; the stream types are used by one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/stage.h"
#include "platform/age/age.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/sync/sync.h"
#include "platform/zstd/zstd.h"

namespace korvane::backup {

using platform::Error;
using platform::Result;

// The archive format this version writes and the newest it reads.
constexpr int64_t kArchiveFormat = 1;
// The largest manifest member a reader accepts.
constexpr int64_t kMaxManifestSize = 64 << 20;

struct FileSum {
  std::string name;    // member name, "db/..."
  int64_t size = 0;    // bytes
  std::string sha256;  // 64 lower-case hex digits
  friend bool operator==(const FileSum&, const FileSum&) = default;
};

struct Manifest {
  int64_t format = 0;
  int64_t created_at = 0;  // seconds since 1970, UTC
  std::string server_version;
  std::string instance_id;
  uint64_t records = 0;
  std::vector<FileSum> files;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

std::string ManifestJSON(const Manifest& m);
// Decodes the first JSON value of text; members it does not know are ignored, names match in
// any letter case.
Result<Manifest> ParseManifest(std::string_view text);

// Every error about a damaged or incomplete archive wraps this one ("backup is damaged").
const Error& ErrDamaged();

// Called before every read of at most 32 KiB and for every walked entry, so that the caller
// can hold a CPU share; may be empty.
using PaceFunc = std::function<void()>;

std::string Name(int64_t created_at, bool encrypted);
// The creation time of a backup file name, or nullopt for any other name.
std::optional<int64_t> ParseName(std::string_view name);

// Writes the members of every regular file under dir, appending their sums to m.files, then
// the manifest, then ends the tar stream (w itself stays open).
[[nodiscard]] Error WriteArchive(platform::io::Writer& w, const std::string& dir, Manifest& m,
                                 const PaceFunc& pace);

// When extracted files are forced to disk: before ReadArchive returns; by the caller, through
// the PendingSyncs it is given, so that the disk writes them while the caller goes on (a few
// are synced meanwhile, to bound the descriptors held); or never, for a throwaway copy.
enum class ExtractSync { kNow, kLater, kNever };

// Extracted files whose sync is still to come. They stay open until then, so that the sync
// reports every failure of their write-back. Destroyed unsynced, it only closes them.
class PendingSyncs {
 public:
  PendingSyncs() = default;
  ~PendingSyncs();
  PendingSyncs(const PendingSyncs&) = delete;
  PendingSyncs& operator=(const PendingSyncs&) = delete;

  void Add(int fd, std::string path);
  // Syncs and closes the oldest file.
  [[nodiscard]] Error SyncOldest();
  // Syncs and closes every file, oldest first; the first failure ends it.
  [[nodiscard]] Error SyncAll();
  size_t size() const { return files_.size(); }

 private:
  struct File {
    int fd;
    std::string path;
  };
  std::deque<File> files_;
};

// Reads a tar stream to its end and tests it; with a target directory, extracts each file
// member into it (files created exclusively, synced as sync says; later must be given for
// kLater). Returns the manifest only when every test passed. Extraction may leave files behind
// on failure.
Result<Manifest> ReadArchive(platform::io::Reader& r, const std::string& target,
                             ExtractSync sync = ExtractSync::kNow, PendingSyncs* later = nullptr);

// zstd, then age when a recipient is given, over dst (which stays open). Close ends the zstd
// frame and then the encryption, both even when the first fails. The compression runs on a
// thread of the library's, the encryption and dst's writes on another (dst is written from that
// thread until Close returns).
class PackWriter final : public platform::io::Writer {
 public:
  static Result<std::unique_ptr<PackWriter>> New(platform::io::Writer& dst,
                                                 const platform::age::X25519Recipient* recipient);
  Error Write(std::string_view data) override { return zstd_->Write(data); }
  [[nodiscard]] Error Close();

 private:
  PackWriter() = default;
  std::unique_ptr<platform::age::EncryptWriter> age_;
  std::unique_ptr<WriteStage> stage_;
  std::unique_ptr<platform::zstd::Writer> zstd_;
};

// The reverse of PackWriter over src (which must outlive it). src and the decryption are read
// ahead on a thread of their own, beside the decompression on the caller's.
class UnpackReader final : public platform::io::Reader {
 public:
  // Without an identity, an encrypted archive fails with "this backup is encrypted: ..."; a
  // header that does not decrypt with "cannot decrypt the backup (wrong key?): ...".
  static Result<std::unique_ptr<UnpackReader>> New(platform::io::Reader& src, bool encrypted,
                                                   const platform::age::X25519Identity* identity);
  Result<size_t> Read(std::span<char> buf) override;

 private:
  UnpackReader() = default;
  std::unique_ptr<platform::age::DecryptReader> age_;
  std::unique_ptr<ReadAhead> ahead_;
  std::unique_ptr<platform::zstd::Reader> zstd_;
};

// Writes a complete archive of checkpoint into partial_path, which must not exist (mode 0600,
// synced). On failure the partial file is left for the caller to remove.
[[nodiscard]] Error Pack(const std::string& checkpoint, const std::string& partial_path,
                         Manifest& m, const platform::age::X25519Identity* identity,
                         const PaceFunc& pace);

// Reads the archive at path back without extracting; encrypted exactly when name (not the
// path) ends in ".age".
Result<Manifest> CheckFile(const std::string& path, std::string_view name,
                           const platform::age::X25519Identity* identity, const PaceFunc& pace);

// Reads the archive at path (encrypted exactly when the path ends in ".age") and extracts it
// into target, as ReadArchive. Once ctx is done, the next read fails with its error.
Result<Manifest> ExtractFile(
    const std::string& path, const platform::age::X25519Identity* identity,
    const std::string& target,
    const platform::sync::Context& ctx = platform::sync::Context::Background(),
    ExtractSync sync = ExtractSync::kNow, PendingSyncs* later = nullptr);

}  // namespace korvane::backup
