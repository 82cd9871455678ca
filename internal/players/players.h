// The player directory: for every player a game server took a lease for, the last name seen,
// when and on which server; and a search by the start of a name, regardless of letter case.
//
// Two kinds of keys: the entry under the player's UUID, and an empty name key (folded name,
// 0x00, UUID) per entry, so that a prefix search is one range scan plus one read per hit.
//
// Thread-safety: safe for concurrent use. Seen serialises the calls for one player (striped
// locks over the UUID), so that two renames at once cannot leave a stale name key behind.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/storage/db.h"
#include "platform/errors/errors.h"

namespace korvane::players {

using platform::Error;
using platform::Result;

struct Entry {
  std::string player;  // 16 bytes, from the key
  std::string name;
  int64_t last_seen_ms = 0;
  std::string last_server;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// 1 to 32 bytes of valid UTF-8 without NUL.
bool ValidName(std::string_view name);

class Directory {
 public:
  explicit Directory(storage::DB* db) : db_(db) {}
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Records that player was seen as name on server at time_ms. An invalid name stores nothing
  // and is no error. Committed without sync: a lost sighting is seen again at the next lease.
  [[nodiscard]] Error Seen(std::string_view player, std::string_view name, std::string_view server,
                           int64_t time_ms);
  // The entry of player; nullopt when the player was never seen.
  Result<std::optional<Entry>> Get(std::string_view player);
  // The players whose folded name starts with the folded prefix, by folded name then UUID, at
  // most limit (limit <= 0: all).
  Result<std::vector<Entry>> Search(std::string_view prefix, int limit);

 private:
  storage::DB* db_;
  std::array<std::mutex, 64> stripes_;
};

// Adds the removal of player's keys to batch; nothing when the player has no entry.
[[nodiscard]] Error Delete(storage::DB& db, storage::Batch& batch, std::string_view player);

}  // namespace korvane::players
