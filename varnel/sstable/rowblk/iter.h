// Iterators over row blocks (format in writer.h).
//
// Iter: positioned and bidirectional, over internal keys (data, index, range-deletion and
// range-key blocks), applying the iterator transforms. RawIter: forward only, over raw keys
// (meta-index and properties blocks).
//
// The block has passed its checksum, but every read is still bounded by the block: damage
// found while iterating ends the iteration with a corruption error (Error()), never a read
// outside the block. Returned keys and values view the block or the iterator's buffers and
// are valid until the iterator moves, is re-initialised or closed. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/base/key_buf.h"
#include "varnel/internal/treeprinter/treeprinter.h"
#include "varnel/sstable/block/transforms.h"

namespace varnel::sstable::rowblk {

// What Describe reports of one entry.
struct KVEncoding {
  bool is_restart = false;
  int64_t offset = 0;
  int32_t length = 0;  // bytes of the whole entry
  uint32_t key_shared = 0;
  uint32_t key_unshared = 0;
  uint32_t value_len = 0;
};
using DescribeKV = std::function<void(std::string* out, const base::InternalKey& key,
                                      std::string_view value, const KVEncoding& enc)>;

class Iter {
 public:
  Iter() = default;
  Iter(const Iter&) = delete;
  Iter& operator=(const Iter&) = delete;

  // Binds a block. Fails with a corruption error when the block has no restart points, more
  // restart points than it has room for, or a malformed first key. The comparer must outlive
  // the iterator's use of it.
  [[nodiscard]] platform::Error Init(const base::Comparer* comparer, std::string_view block,
                                     const block::IterTransforms& transforms);

  // Whether SET values begin with a value prefix byte.
  void SetHasValuePrefix(bool v) { has_value_prefix_ = v; }
  // Turns handles of values stored elsewhere into lazy values; may be null.
  void SetGetLazyValuer(block::GetInternalValueForPrefixAndValueHandler* g) { get_value_ = g; }

  // Seek flags are accepted and ignored.
  base::InternalKV* SeekGE(std::string_view key, base::SeekGEFlags flags = {});
  base::InternalKV* SeekLT(std::string_view key, base::SeekLTFlags flags = {});
  base::InternalKV* First();
  base::InternalKV* Last();
  base::InternalKV* Next();
  base::InternalKV* Prev();
  // The first key at or after succ, the smallest key of the next prefix.
  base::InternalKV* NextPrefix(std::string_view succ);
  [[noreturn]] base::InternalKV* SeekPrefixGE(std::string_view, std::string_view,
                                              base::SeekGEFlags) {
    platform::ThrowPanic("varnel: SeekPrefixGE unimplemented");
  }
  [[noreturn]] void SetBounds(std::optional<std::string_view>, std::optional<std::string_view>) {
    platform::ThrowPanic("varnel: SetBounds unimplemented");
  }

  base::InternalKV* KV() { return Valid() ? &ikv_ : nullptr; }
  const base::InternalKV* KV() const { return Valid() ? &ikv_ : nullptr; }
  bool Valid() const { return offset_ >= 0 && offset_ < restarts_; }
  // A corruption error when damage was found while iterating; cleared by Init and by an
  // absolute positioning call.
  platform::Error Error() const { return err_; }
  // Whether every key of the block is at least key.
  bool IsLowerBound(std::string_view key) const;
  std::string_view FirstUserKey() const { return first_user_key_; }

  void Invalidate();
  bool IsDataInvalidated() const { return data_ == nullptr; }
  platform::Error Close();
  void SetContext(const base::Context*) {}
  std::string String() const { return "block"; }
  void DebugTree(treeprinter::Node tp) const;
  void Describe(treeprinter::Node tp, const DescribeKV& fmt);

 private:
  struct BlockEntry {
    int64_t offset;
    uint32_t key_start;
    uint32_t key_end;
    int64_t val_start;
    uint32_t val_size;
  };

  int Cmp(std::string_view a, std::string_view b) const {
    return bytewise_ ? a.compare(b) : (*cmp_)(a, b);
  }
  // Reads the entry at offset_: key_, val_, next_offset_. False (with err_ set and the
  // iterator past the end) when the entry does not fit the block.
  bool ReadEntry();
  // Decodes the lengths of the entry at off without building its key.
  bool DecodeLengths(int64_t off, uint32_t* shared, uint32_t* unshared, uint32_t* value_len,
                     const char** key_ptr);
  void DecodeKey();
  void MaybeReplaceSuffix();
  bool BuildValue();         // false on a SET entry with a value prefix but no value bytes
  base::InternalKV* Emit();  // BuildValue and return ikv_, or nullptr on damage
  // Restart word i with the same-prefix bit masked; -1 (and err_ set) when it lies outside
  // the entries.
  int64_t RestartOffset(int32_t i);
  bool RestartHasSamePrefix(int32_t i) const;
  // The first restart whose user key is >= k, or -1 on damage.
  int32_t SearchRestarts(std::string_view k);
  void CacheEntry();
  void ClearCache() {
    cached_.clear();
    cached_buf_.clear();
  }
  base::InternalKV* Corrupt(const char* what, int64_t off);
  base::InternalKV* SeekGEInternal(std::string_view key);
  base::InternalKV* NextPrefixV3(std::string_view succ);
  void PastEnd() { offset_ = next_offset_ = restarts_; }
  void BeforeStart() {
    offset_ = -1;
    next_offset_ = 0;
  }

  const base::Compare* cmp_ = nullptr;
  const base::Split* split_ = nullptr;
  bool bytewise_ = false;
  block::IterTransforms transforms_;
  int64_t offset_ = -1;
  int64_t next_offset_ = 0;
  int64_t restarts_ = 0;
  int32_t num_restarts_ = 0;
  const char* data_ = nullptr;
  size_t data_len_ = 0;
  std::string_view key_;
  base::KeyBuf full_key_;  // inline for keys up to 64 bytes: no allocation per iterator
  std::string_view val_;
  base::InternalKV ikv_;
  bool hidden_ = false;
  std::vector<BlockEntry> cached_;
  std::string cached_buf_;
  std::string_view first_user_key_;
  block::GetInternalValueForPrefixAndValueHandler* get_value_ = nullptr;
  bool has_value_prefix_ = false;
  std::string synth_suffix_buf_;
  std::string first_user_key_with_prefix_buf_;
  platform::Error err_;
};

// Forward iteration over a block of raw keys. Keys are copied into the iterator's buffer.
class RawIter {
 public:
  [[nodiscard]] platform::Error Init(std::string_view block);
  bool First();
  bool Next();
  bool Valid() const { return offset_ >= 0 && offset_ < restarts_ && err_.ok(); }
  // The raw key as a user key with trailer 0.
  base::InternalKey Key() const { return base::InternalKey{key_, 0}; }
  std::string_view Value() const { return val_; }
  platform::Error Error() const { return err_; }
  // Calls fn with each (key, value) from the first entry on until it returns false.
  void All(const std::function<bool(std::string_view, std::string_view)>& fn);
  void Close() { val_ = {}; }
  void Describe(treeprinter::Node tp, const DescribeKV& fmt);

 private:
  bool ReadEntry(KVEncoding* enc = nullptr);

  int64_t offset_ = -1;
  int64_t next_offset_ = 0;
  int64_t restarts_ = 0;
  int32_t num_restarts_ = 0;
  const char* data_ = nullptr;
  std::string key_;
  std::string_view val_;
  platform::Error err_;
};

}  // namespace varnel::sstable::rowblk
