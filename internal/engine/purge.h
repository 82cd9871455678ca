// Player purge: what an erasure removes, and the mark it leaves so that a restore of an older
// backup can erase the player again.
//
// Purge mark: the meta key "purged/" + the player's UUID as 32 lower-case hexadecimal digits,
// valued with the erasure time as 8 bytes of big-endian Unix milliseconds. The purge never
// removes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace korvane::engine {

// What one purge removed. err is its failure, if any; the counts are then those reached before
// it, and what was committed stays removed.
struct PurgeResult {
  uint32_t records = 0;          // records that existed and were removed
  uint64_t history_entries = 0;  // history entries removed
  uint64_t changes = 0;          // change-log changes removed
  platform::Error err;
};

// REQUIRES: player.size() == 16.
std::string PurgedKey(std::string_view player);
// The prefix that every purge mark's key begins with.
std::string PurgedPrefix();

}  // namespace korvane::engine
