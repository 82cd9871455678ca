// The purge list: the players erased so far, kept beside the backups so that restoring an
// older backup erases them again.
//
// "purged-players.txt" in the backup directory, UTF-8 lines ended by a line feed: the header
// line, then per player, in ascending order of the UUID text, "<uuid> <time>" with the UUID in
// canonical lower-case 8-4-4-4-12 form and the erasure time in RFC 3339 UTC to the second. It
// is replaced atomically and never written empty. Readers accept comment and empty lines,
// UUIDs of either case with or without hyphens, and take an unreadable time as year 1.
//
// The list is rebuilt from the store's purge marks (meta keys "purged/" + 32 hex digits, the
// erasure time as 8 bytes of big-endian Unix milliseconds) on every rewrite, so a player
// erased while the list could not be written is listed by the next rewrite.
//
// Thread-safety: the functions keep no state; the manager serialises rewrites of one list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/age/age.h"
#include "platform/errors/errors.h"
#include "varnel/vfs/vfs.h"

namespace korvane::storage {
class DB;
}

namespace korvane::backup {

using platform::Error;
using platform::Result;

inline constexpr const char* kPurgeListFile = "purged-players.txt";
inline constexpr std::string_view kPurgeListHeader =
    "# Players erased with \"korvane purge\". Restoring a backup erases them again.";

// Canonical UUID text → erasure time in Unix milliseconds (whole seconds).
using PurgeList = std::map<std::string, int64_t>;

// The zero time of an entry whose time does not parse: 0001-01-01T00:00:00Z.
inline constexpr int64_t kZeroTimeMs = -62'135'596'800'000;

// Errors: "purge list line %d: %q is not a UUID" (lines counted from 1, comments included), a
// line longer than 64 KiB.
Result<PurgeList> ParsePurgeList(std::string_view text);
// A missing file gives the system's not-exist error (errors::IsNotExist).
Result<PurgeList> ReadPurgeList(const std::string& path);
Result<PurgeList> ReadPurgeList(varnel::vfs::FS& fs, const std::string& path);
// The file's text: the header and one line per entry.
std::string FormatPurgeList(const PurgeList& list);
// 32 hexadecimal digits to 16 bytes, else "not a uuid".
Result<std::string> ParseHexUUID(std::string_view text);

// Rewrites dir/purged-players.txt from the file, the store's purge marks (whose times win) and
// the players given (16-byte UUIDs; now_ms for those not listed yet). A file that does not
// parse blocks the rewrite with its error. Nothing is written when no player is known.
// Returns once the list is durable.
[[nodiscard]] Error WritePurgeList(storage::DB& db, const std::string& dir,
                                   const std::vector<std::string>& players, int64_t now_ms);
[[nodiscard]] Error WritePurgeList(varnel::vfs::FS& fs, storage::DB& db, const std::string& dir,
                                   const std::vector<std::string>& players, int64_t now_ms);

// Encrypts the list's file to recipient into out_path, a new file (mode 0600, synced): a file or
// link already there is an error and stays as it is. False when there is no list, with nothing
// written.
Result<bool> EncryptPurgeList(const std::string& list_path, const std::string& out_path,
                              const platform::age::X25519Recipient& recipient);

// Decrypts an uploaded list into plain_path. A list already there is merged, never replaced:
// every player of both stays, one in both with the time already there. Written atomically;
// an existing list that does not parse is an error and stays as it is.
[[nodiscard]] Error DecryptPurgeList(const std::string& encrypted_path,
                                     const std::string& plain_path,
                                     const platform::age::X25519Identity& identity);

}  // namespace korvane::backup
