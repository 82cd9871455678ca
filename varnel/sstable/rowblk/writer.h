// Row blocks: prefix-compressed entries followed by a restart array.
//
//   entries...                     back to back, in the order added
//   restart[0..n)                  u32 LE each: bits 0-30 the entry offset; bit 31 set when
//                                  every entry since the previous restart entry, this one
//                                  included, was added with the same-prefix indication
//   n                              u32 LE; at least 1 (an empty block is 00000000 01000000)
//
//   entry: shared (uvarint32) | unshared (uvarint32) | value length (uvarint32, the value
//          prefix byte included) | key[shared:] | [value prefix] | value
//
// Restart points are entries 0, k, 2k, ... for restart interval k; a restart entry shares
// nothing. Internal keys are the user key followed by the trailer (u64 LE); an obsolete key
// has 0x40 set in its kind byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/internal_key.h"

namespace varnel::sstable::rowblk {

// "rowblk: block size exceeds maximum size"; the refused add carries the detail
// "block is %d bytes long" (base::DetailText).
const platform::Error& ErrBlockTooBig();

inline constexpr uint32_t kSetHasSameKeyPrefixRestartMask = 0x80000000u;
inline constexpr uint32_t kRestartOffsetMask = 0x7fffffffu;
inline constexpr size_t kMaxBlockSize = 0x7ffffffe;

// Builds one row block at a time. Not thread-safe. The writer never checks key order.
class Writer {
 public:
  int restart_interval = 0;  // set before the first add, and again after Reset

  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // An internal key without value prefix, obsolete bit or same-prefix indication; at most the
  // user key is shared with the previous key.
  [[nodiscard]] platform::Error Add(const base::InternalKey& key, std::string_view value) {
    return AddWithOptionalValuePrefix(key, false, value, key.user_key.size(), false, 0, false);
  }
  // The general add of an internal key: at most max_shared leading key bytes are shared.
  [[nodiscard]] platform::Error AddWithOptionalValuePrefix(const base::InternalKey& key,
                                                           bool is_obsolete, std::string_view value,
                                                           size_t max_shared, bool add_value_prefix,
                                                           uint8_t value_prefix,
                                                           bool set_has_same_prefix);
  // A raw key stored as given (meta-index and properties blocks).
  [[nodiscard]] platform::Error AddRaw(std::string_view key, std::string_view value);
  [[nodiscard]] platform::Error AddRawString(std::string_view key, std::string_view value) {
    return AddRaw(key, value);
  }

  // Appends the restart array and returns the block: valid until the next add or Reset.
  std::string_view Finish();
  void Reset();

  int EntryCount() const { return n_entries_; }
  // The length Finish would return now (for a block with entries).
  size_t EstimatedSize() const { return BufLen() + 4 * restarts_.size() + 4; }
  // The last key with the obsolete bit cleared; the invalid key when none is held.
  base::InternalKey CurKey() const;
  std::string_view CurValue() const { return cur_value_; }
  // Panics "corrupt key in blockWriter buffer" when no internal key is held.
  std::string_view CurUserKey() const;

 private:
  size_t BufLen() const { return finished_ ? 0 : buf_.size(); }
  void StartBlockIfFinished() {
    if (finished_) {
      buf_.clear();
      finished_ = false;
    }
  }
  platform::Error TooBig() const;
  platform::Error Store(size_t key_len, std::string_view value, size_t max_shared,
                        bool add_value_prefix, uint8_t value_prefix, bool set_has_same_prefix);

  int n_entries_ = 0;
  int next_restart_ = 0;
  std::string buf_;
  std::vector<uint32_t> restarts_;
  std::string cur_key_;
  std::string_view cur_value_;
  std::string prev_key_;
  bool set_has_same_key_prefix_since_last_restart_ = false;
  bool finished_ = false;  // buf_ holds the block Finish returned
};

}  // namespace varnel::sstable::rowblk
