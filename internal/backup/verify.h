// The verify pass: proves a copy of the store readable down to every stored message, and
// counts its entries and records. It runs over the checkpoint in the backup worker, over the
// restored store in every restore, and from `korvane backup verify`.
//
// Thread-safety: the pass runs on the calling thread over a store it opens privately and
// read-only; it changes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/backup/archive.h"
#include "platform/errors/errors.h"
#include "platform/sync/sync.h"

namespace korvane::backup {

struct Stats {
  uint64_t entries = 0;  // every store entry read
  uint64_t records = 0;  // record entries
  friend bool operator==(const Stats&, const Stats&) = default;
};

// How often (in entries) the pace function is called.
inline constexpr uint64_t kVerifyPaceEvery = 256;

// Reads every entry of the store in dir in key order and decodes each stored message.
// Errors: the read-only open's (a directory without the format marker is refused there),
// "empty key", "entry <hex key>: <cause>" for a value that does not decode, a read error, and
// ctx's error once it is done. Without a pace function the pass is shared out over a few
// threads; with one it runs on the caller's.
Result<Stats> Verify(const std::string& dir, const PaceFunc& pace = {},
                     const platform::sync::Context& ctx = platform::sync::Context::Background());

// Backup verification restores into a directory named with this prefix beside the backup
// (or, without the dot, in the system's temporary directory).
inline constexpr const char* kVerifyDirPrefix = ".korvane-verify-";
// Removes the verification directories in dir last changed at least max_age before now: what
// a verification that was killed left behind. A verification holds its directory locked
// (flock) while it runs, and a locked one is kept. Best effort; returns how many were removed.
int RemoveStaleVerifyDirs(const std::string& dir, std::chrono::system_clock::time_point now,
                          std::chrono::seconds max_age = std::chrono::hours(1));

}  // namespace korvane::backup
