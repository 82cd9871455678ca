// The operation set of every internal iterator (memtables, batches, tables, merging and level
// iterators), and the flags of its seeks.
//
// Positioning calls return the current entry, or nullptr when the iterator is exhausted or
// has failed (Error tells which). The returned InternalKV and the bytes it views are valid
// until the next positioning call or Close. After an error only an absolute positioning
// (First, Last, a seek) or Close may follow. One thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/treeprinter/treeprinter.h"

namespace varnel::base {

// Flags of a forward seek.
class SeekGEFlags {
 public:
  constexpr SeekGEFlags() = default;
  constexpr explicit SeekGEFlags(uint8_t bits) : bits_(bits) {}
  constexpr uint8_t bits() const { return bits_; }

  // The seek key is not before the previous seek key: the iterator may step forward from
  // where it stands before searching.
  constexpr bool TrySeekUsingNext() const { return bits_ & kTrySeekUsingNext; }
  // Read by the level iterator of the read path.
  constexpr bool RelativeSeek() const { return bits_ & kRelativeSeek; }
  // The user iterator has just refreshed its view of an indexed batch.
  constexpr bool BatchJustRefreshed() const { return bits_ & kBatchJustRefreshed; }

  constexpr SeekGEFlags EnableTrySeekUsingNext() const { return With(kTrySeekUsingNext); }
  constexpr SeekGEFlags DisableTrySeekUsingNext() const { return Without(kTrySeekUsingNext); }
  constexpr SeekGEFlags EnableRelativeSeek() const { return With(kRelativeSeek); }
  constexpr SeekGEFlags DisableRelativeSeek() const { return Without(kRelativeSeek); }
  constexpr SeekGEFlags EnableBatchJustRefreshed() const { return With(kBatchJustRefreshed); }
  constexpr SeekGEFlags DisableBatchJustRefreshed() const { return Without(kBatchJustRefreshed); }

  friend constexpr bool operator==(SeekGEFlags, SeekGEFlags) = default;

 private:
  static constexpr uint8_t kTrySeekUsingNext = 1 << 0;
  static constexpr uint8_t kRelativeSeek = 1 << 1;
  static constexpr uint8_t kBatchJustRefreshed = 1 << 2;
  constexpr SeekGEFlags With(uint8_t b) const { return SeekGEFlags(bits_ | b); }
  constexpr SeekGEFlags Without(uint8_t b) const { return SeekGEFlags(bits_ & ~b); }
  uint8_t bits_ = 0;
};
inline constexpr SeekGEFlags kSeekGEFlagsNone{};

// Flags of a backward seek.
class SeekLTFlags {
 public:
  constexpr SeekLTFlags() = default;
  constexpr explicit SeekLTFlags(uint8_t bits) : bits_(bits) {}
  constexpr uint8_t bits() const { return bits_; }
  constexpr bool RelativeSeek() const { return bits_ & kRelativeSeek; }
  constexpr SeekLTFlags EnableRelativeSeek() const { return SeekLTFlags(bits_ | kRelativeSeek); }
  constexpr SeekLTFlags DisableRelativeSeek() const { return SeekLTFlags(bits_ & ~kRelativeSeek); }
  friend constexpr bool operator==(SeekLTFlags, SeekLTFlags) = default;

 private:
  static constexpr uint8_t kRelativeSeek = 1 << 0;
  uint8_t bits_ = 0;
};
inline constexpr SeekLTFlags kSeekLTFlagsNone{};

class InternalIterator {
 public:
  virtual ~InternalIterator() = default;

  // Releases the iterator (and its children) and returns its error, if any.
  virtual platform::Error Close() = 0;
  // Adds a node "%T(%p)" describing this iterator, and its children's nodes below it.
  virtual void DebugTree(treeprinter::Node tp) = 0;
  // The accumulated error.
  virtual platform::Error Error() = 0;
  virtual InternalKV* First() = 0;
  virtual InternalKV* Last() = 0;
  virtual InternalKV* Next() = 0;
  // The first entry at or after succ_key, a key that sorts after every key with the current
  // entry's prefix.
  virtual InternalKV* NextPrefix(std::string_view succ_key) = 0;
  virtual InternalKV* Prev() = 0;
  // The first entry at or after key.
  virtual InternalKV* SeekGE(std::string_view key, SeekGEFlags flags) = 0;
  // The last entry before key.
  virtual InternalKV* SeekLT(std::string_view key, SeekLTFlags flags) = 0;
  // Like SeekGE for a caller that wants only keys with prefix (key has that prefix); the scan
  // may end at the first entry without it.
  virtual InternalKV* SeekPrefixGE(std::string_view prefix, std::string_view key,
                                   SeekGEFlags flags) = 0;
  // Only keys k with lower <= k < upper; an absent bound does not limit. The bytes of the
  // bounds must stay valid until the next SetBounds or Close.
  virtual void SetBounds(std::optional<std::string_view> lower,
                         std::optional<std::string_view> upper) = 0;
  // nullptr: the background context.
  virtual void SetContext(const Context* ctx) = 0;
  virtual std::string String() = 0;
};

// An internal iterator at the top of a stack, which can also stop at the first key without
// the prefix.
class TopLevelIterator : public InternalIterator {
 public:
  // Returns only keys with the prefix.
  virtual InternalKV* SeekPrefixGEStrict(std::string_view prefix, std::string_view key,
                                         SeekGEFlags flags) = 0;
};

// The "%T(%p)" text of an iterator's node in debug trees.
std::string DebugNodeText(std::string_view type_name, const void* self);

}  // namespace varnel::base
