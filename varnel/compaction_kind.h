// The kinds of compaction, and how urgent a waiting compaction of each kind is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnel {

enum class CompactionKind : uint8_t {
  kDefault = 0,
  kFlush = 1,
  kMove = 2,
  kCopy = 3,
  kDeleteOnly = 4,
  kElisionOnly = 5,
  kRead = 6,
  kTombstoneDensity = 7,
  kRewrite = 8,
  kIngestedFlushable = 9,
  kBlobFileRewrite = 10,
};

// "default", "flush", "move", "copy", "delete-only", "elision-only", "read",
// "tombstone-density", "rewrite", "ingested-flushable", "blob-file-rewrite"; "?" otherwise.
std::string String(CompactionKind k);

// How the scheduler ranks a compaction that waits for a grant.
struct WaitingCompaction {
  // Work that only reclaims space or speeds reads; a scheduler may leave it waiting.
  bool optional = false;
  // Higher runs first.
  int priority = 0;
  double score = 0;
};

struct CompactionOptionalAndPriority {
  bool optional = false;
  int priority = 0;
};

// Priority of every plan that serves a manual compaction, whatever its kind.
inline constexpr int kManualCompactionPriority = 70;

// The entry of kinds that wait for grants; none for flushes, delete-only and ingested-flushable
// compactions, which start without one.
std::optional<CompactionOptionalAndPriority> CompactionKindPriority(CompactionKind k);

}  // namespace varnel
