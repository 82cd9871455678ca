// Internal keys: a user key plus an 8-byte trailer holding a 56-bit sequence number and a
// one-byte kind. Every key the engine stores, sorts or iterates is one.
//
// Encoded form (table blocks, manifest, ...): the user key bytes, then the trailer as 8 bytes
// little-endian.
//
// Keys are plain values: an InternalKey views bytes owned by whoever supplied them.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/lazy_value.h"

namespace varnel::base {

// A sequence number; only the low 56 bits are used. Larger is newer.
using SeqNum = uint64_t;
inline constexpr SeqNum kSeqNumZero = 0;
// The maximum; marks sentinel keys and prints as "inf".
inline constexpr SeqNum kSeqNumMax = (uint64_t{1} << 56) - 1;
// Set on records of an indexed batch not yet committed; prints as "b" and the rest.
inline constexpr SeqNum kSeqNumBatchBit = uint64_t{1} << 55;

std::string SeqNumString(SeqNum s);
// "inf", "b<n>" or a decimal. Debug and test input only: panics on bad text.
SeqNum ParseSeqNum(std::string_view text);

// Key kinds. No kind number has bit 6 set: table formats use that bit of a stored kind byte
// as a flag of their own.
enum class InternalKeyKind : uint8_t {
  kDelete = 0,
  kSet = 1,
  kMerge = 2,
  kLogData = 3,
  kSingleDelete = 7,
  kRangeDelete = 15,
  kSeparator = 17,
  kSetWithDelete = 18,
  kRangeKeyDelete = 19,
  kRangeKeyUnset = 20,
  kRangeKeySet = 21,
  kIngestSST = 22,
  kDeleteSized = 23,
  kExcise = 24,
  kInvalid = 191,
};
// The largest valid kind; search keys use it.
inline constexpr InternalKeyKind kInternalKeyKindMax = InternalKeyKind::kExcise;

// The kind's name; "" for an unnamed number up to 191, "UNKNOWN:%d" above.
std::string KindString(InternalKeyKind k);
// Debug and test input only: panics "unknown kind: %q" on an unknown name.
InternalKeyKind ParseKind(std::string_view name);

inline constexpr bool IsRangeKindSentinel(InternalKeyKind k) {
  return k == InternalKeyKind::kRangeDelete || k == InternalKeyKind::kRangeKeyDelete ||
         k == InternalKeyKind::kRangeKeyUnset || k == InternalKeyKind::kRangeKeySet;
}

// (seq << 8) | kind.
using InternalKeyTrailer = uint64_t;

constexpr InternalKeyTrailer MakeTrailer(SeqNum seq, InternalKeyKind kind) {
  return (seq << 8) | static_cast<uint64_t>(kind);
}
constexpr SeqNum TrailerSeqNum(InternalKeyTrailer t) { return t >> 8; }
constexpr InternalKeyKind TrailerKind(InternalKeyTrailer t) {
  return static_cast<InternalKeyKind>(t & 0xff);
}
// The maximum sequence number, whatever the kind.
constexpr bool TrailerIsExclusiveSentinel(InternalKeyTrailer t) {
  return TrailerSeqNum(t) == kSeqNumMax;
}
// "%s,%s": sequence number, kind.
std::string TrailerString(InternalKeyTrailer t);

inline std::array<char, 8> EncodeTrailer(InternalKeyTrailer t) {
  std::array<char, 8> b;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(b.data(), &t, 8);
  } else {
    for (int i = 0; i < 8; i++) b[i] = static_cast<char>(t >> (8 * i));
  }
  return b;
}
// REQUIRES: p points at 8 readable bytes.
inline InternalKeyTrailer DecodeTrailer(const char* p) {
  uint64_t t = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&t, p, 8);
  } else {
    for (int i = 7; i >= 0; i--) t = (t << 8) | static_cast<unsigned char>(p[i]);
  }
  return t;
}

// Whether a record at seq is visible to a reader at snapshot and batch snapshot: older than
// the snapshot, an uncommitted batch record below the batch snapshot, or a sentinel.
constexpr bool Visible(SeqNum seq, SeqNum snapshot, SeqNum batch_snapshot) {
  return seq < snapshot || ((seq & kSeqNumBatchBit) != 0 && seq < batch_snapshot) ||
         seq == kSeqNumMax;
}

struct InternalKey {
  std::string_view user_key;
  InternalKeyTrailer trailer = 0;

  base::SeqNum SeqNum() const { return TrailerSeqNum(trailer); }
  InternalKeyKind Kind() const { return TrailerKind(trailer); }
  size_t Size() const { return user_key.size() + 8; }
  bool Valid() const { return Kind() <= kInternalKeyKindMax; }
  void SetSeqNum(base::SeqNum seq) { trailer = MakeTrailer(seq, Kind()); }
  void SetKind(InternalKeyKind kind) { trailer = MakeTrailer(SeqNum(), kind); }

  bool Visible(base::SeqNum snapshot, base::SeqNum batch_snapshot) const {
    return base::Visible(SeqNum(), snapshot, batch_snapshot);
  }
  // The maximum sequence number with a range-deletion or range-key kind: the exclusive end
  // of a range at this user key.
  bool IsExclusiveSentinel() const { return SeqNum() == kSeqNumMax && IsRangeKindSentinel(Kind()); }
  bool IsUpperBoundFor(const base::Compare& cmp, std::string_view key) const {
    int c = cmp(key, user_key);
    return c < 0 || (c == 0 && !IsExclusiveSentinel());
  }

  // Writes the encoded form. REQUIRES: buf holds at least Size() bytes.
  void Encode(char* buf) const {
    if (!user_key.empty()) std::memcpy(buf, user_key.data(), user_key.size());
    auto t = EncodeTrailer(trailer);
    std::memcpy(buf + user_key.size(), t.data(), 8);
  }
  void AppendEncoded(std::string* dst) const {
    dst->append(user_key);
    auto t = EncodeTrailer(trailer);
    dst->append(t.data(), 8);
  }

  // A copy whose user key lives in *storage (replaced; the caller keeps it alive while the
  // clone is used). An empty user key is returned unchanged and storage is not touched.
  InternalKey Clone(std::string* storage) const;
  // Copies k's user key into *buf (reusing its capacity) and takes k's trailer; this key's
  // user key then views *buf.
  void CopyFrom(const InternalKey& k, std::string* buf);

  // Index separators between data blocks. sep/succ append to *buf; when the result is kept,
  // its user key views *buf.
  InternalKey Separator(const base::Compare& cmp, const base::Separator& sep, std::string* buf,
                        const InternalKey& next) const;
  InternalKey Successor(const base::Compare& cmp, const base::Successor& succ,
                        std::string* buf) const;

  // "%s#%s,%s": user key (FormatBytes), sequence number, kind.
  std::string String() const;
  std::string Pretty(const base::FormatKey& format_key) const;
};

constexpr InternalKey MakeInternalKey(std::string_view user_key, SeqNum seq, InternalKeyKind kind) {
  return InternalKey{user_key, MakeTrailer(seq, kind)};
}
// The exclusive end of a range deletion or range key at user_key.
constexpr InternalKey MakeExclusiveSentinelKey(InternalKeyKind kind, std::string_view user_key) {
  return MakeInternalKey(user_key, kSeqNumMax, kind);
}
// Sorts before every other internal key with this user key; seeks into memtables use it.
constexpr InternalKey MakeSearchKey(std::string_view user_key) {
  return MakeInternalKey(user_key, kSeqNumMax, kInternalKeyKindMax);
}
// An empty user key, sequence number 0, kind INVALID.
inline constexpr InternalKey kInvalidInternalKey{std::string_view(),
                                                 MakeTrailer(0, InternalKeyKind::kInvalid)};

// Decodes the encoded form; input shorter than 8 bytes gives kInvalidInternalKey. The user
// key views the input.
inline InternalKey DecodeInternalKey(std::string_view encoded) {
  if (encoded.size() < 8) return kInvalidInternalKey;
  const size_t n = encoded.size() - 8;
  return InternalKey{encoded.substr(0, n), DecodeTrailer(encoded.data() + n)};
}

// The user order, then the larger trailer first: newer sequence numbers, then larger kinds.
// user_cmp is any callable with Compare's signature: a base::Compare, or a plain function
// such as BytewiseCompare, which then compiles inline with no indirect call.
template <typename UserCompare>
inline int InternalCompare(const UserCompare& user_cmp, const InternalKey& a,
                           const InternalKey& b) {
  if (int c = user_cmp(a.user_key, b.user_key); c != 0) return c;
  if (a.trailer > b.trailer) return -1;
  if (a.trailer < b.trailer) return 1;
  return 0;
}

// A key with its value, as internal iterators yield it. Iterators return a pointer; nullptr
// means no entry.
struct InternalKV {
  InternalKey k;
  InternalValue v;

  InternalKeyKind Kind() const { return k.Kind(); }
  base::SeqNum SeqNum() const { return k.SeqNum(); }
  bool Visible(base::SeqNum snapshot, base::SeqNum batch_snapshot) const {
    return k.Visible(snapshot, batch_snapshot);
  }
  bool IsExclusiveSentinel() const { return k.IsExclusiveSentinel(); }
  std::string_view InPlaceValue() const { return v.InPlaceValue(); }
  const base::LazyValue& LazyValue() const { return v.LazyValue(); }
  platform::Result<FetchedValue> Value(std::string* buf) const { return v.Value(buf); }
};

// A sequence number shared between threads. Every operation is sequentially consistent.
class AtomicSeqNum {
 public:
  AtomicSeqNum() = default;
  explicit AtomicSeqNum(SeqNum s) : v_(s) {}
  AtomicSeqNum(const AtomicSeqNum&) = delete;
  AtomicSeqNum& operator=(const AtomicSeqNum&) = delete;

  SeqNum Load() const { return v_.load(); }
  void Store(SeqNum s) { v_.store(s); }
  // Returns the new value.
  SeqNum Add(SeqNum delta) { return v_.fetch_add(delta) + delta; }
  bool CompareAndSwap(SeqNum old_value, SeqNum new_value) {
    return v_.compare_exchange_strong(old_value, new_value);
  }

 private:
  std::atomic<uint64_t> v_{0};
};

}  // namespace varnel::base
