// Helpers shared by the history sources: the stored forms of entries and marks, and the walk
// state that point-in-time reads, downsampling and rollback planning undo entries on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/record_history.h"

namespace korvane::engine::hist {

inline constexpr int64_t kHourMs = 3600000;

// The hour of t: t rounded towards zero to a multiple of an hour.
inline int64_t HourOf(int64_t t) { return t - t % kHourMs; }

// The end of the merge window of gran milliseconds that holds t. A damaged stored time near the
// top of the range gets the largest time instead of a window that wraps below it.
inline int64_t WindowEnd(int64_t t, int64_t gran) {
  int64_t q = t / gran;
  if (q >= INT64_MAX / gran) return INT64_MAX;
  return gran * (q + 1);
}

std::string U64(uint64_t v);
const std::string& SinceKey();
const std::string& HeadsKey();

// Adds the entry under its key; "engine: encode history: %w".
[[nodiscard]] Error SetHistory(storage::Batch& b, std::string_view entry_key,
                               const spb::StoredHistory& e);
// The entry's number; "keys: not a history key", "engine: history entry %x: %w".
Result<uint64_t> DecodeHistory(std::string_view key, std::string_view value,
                               spb::StoredHistory& out);
bool InAbsent(const spb::StoredHistory& e, std::string_view name);

// The mark of damaged history (undecodable entries, malformed marks): retention skips such a
// key instead of stopping. The text of a marked error is unchanged.
const Error& ErrDamaged();
Error Damaged(const Error& err);

// The folding rule of downsampling: whether i may be folded into the group g, and the fold,
// which keeps the oldest prior value of each field.
bool CanMergeOld(const spb::StoredHistory& g, const spb::StoredHistory& i);
void MergeInto(spb::StoredHistory& g, const spb::StoredHistory& i);

// A record's state while a walk undoes its entries.
struct State {
  bool exists = false;
  FieldMap fields;

  static State Of(const spb::StoredRecord* rec);
  // From the state after e to the state before it.
  void Undo(const spb::StoredHistory& e);
};

// The keys of before and the names of absent_before, sorted, each once.
std::vector<std::string> EntryFields(const spb::StoredHistory& e);

}  // namespace korvane::engine::hist
