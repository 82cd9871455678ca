// Ranges of user keys: UserKeyBounds (inclusive start, inclusive or exclusive end) and
// KeyRange (half-open [start, end)). Both know the exclusive sentinel keys, which stand for an
// exclusive end at their user key.
//
// Bounds view the bytes they were built from; Clone makes an independent copy. An absent
// byte string (nullopt) differs from an empty one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_key.h"

namespace varnel::base {

enum class BoundaryKind : uint8_t {
  kExclusive = 0,
  kInclusive = 1,
};

// An upper bound that includes or excludes its key.
struct UserKeyBoundary {
  std::optional<std::string_view> key;
  BoundaryKind kind = BoundaryKind::kExclusive;

  bool IsUpperBoundFor(const Compare& cmp, std::string_view user_key) const {
    int c = cmp(user_key, key.value_or(std::string_view()));
    return c < 0 || (c == 0 && kind == BoundaryKind::kInclusive);
  }
  bool IsUpperBoundForInternalKey(const Compare& cmp, const InternalKey& k) const {
    int c = cmp(k.user_key, key.value_or(std::string_view()));
    return c < 0 || (c == 0 && (kind == BoundaryKind::kInclusive || k.IsExclusiveSentinel()));
  }
  // Orders upper bounds: on equal keys the inclusive one is larger.
  int CompareUpperBounds(const Compare& cmp, const UserKeyBoundary& other) const;
};

struct UserKeyBounds {
  std::optional<std::string_view> start;  // always inclusive
  UserKeyBoundary end;

  bool Valid(const Compare& cmp) const;
  // Bounds that merely touch at an exclusive end do not overlap.
  bool Overlaps(const Compare& cmp, const UserKeyBounds& other) const;
  bool ContainsBounds(const Compare& cmp, const UserKeyBounds& other) const;
  bool ContainsUserKey(const Compare& cmp, std::string_view key) const;
  bool ContainsInternalKey(const Compare& cmp, const InternalKey& key) const;
  // The smallest bounds covering both; the zero bounds (absent start and end key) are empty.
  UserKeyBounds Union(const Compare& cmp, const UserKeyBounds& other) const;
  // A copy whose keys live in *storage (replaced; the caller keeps it alive while the copy
  // is used). Absent stays absent, empty stays empty and present.
  UserKeyBounds Clone(std::string* storage) const;

  // "[%s, %s%c": start and end through the formatter, then "]" or ")".
  std::string Format(const FormatKey& format_key) const;
  std::string String() const { return Format(FormatBytes); }

 private:
  std::string_view Start() const { return start.value_or(std::string_view()); }
  std::string_view EndKey() const { return end.key.value_or(std::string_view()); }
};

inline UserKeyBounds UserKeyBoundsInclusive(std::string_view start, std::string_view end) {
  return UserKeyBounds{start, {end, BoundaryKind::kInclusive}};
}
inline UserKeyBounds UserKeyBoundsEndExclusive(std::string_view start, std::string_view end) {
  return UserKeyBounds{start, {end, BoundaryKind::kExclusive}};
}
inline UserKeyBounds UserKeyBoundsEndExclusiveIf(std::string_view start, std::string_view end,
                                                 bool exclusive) {
  return UserKeyBounds{start,
                       {end, exclusive ? BoundaryKind::kExclusive : BoundaryKind::kInclusive}};
}
// The end is exclusive when largest is an exclusive sentinel.
inline UserKeyBounds UserKeyBoundsFromInternal(const InternalKey& smallest,
                                               const InternalKey& largest) {
  return UserKeyBoundsEndExclusiveIf(smallest.user_key, largest.user_key,
                                     largest.IsExclusiveSentinel());
}

// Keys k with start <= k < end.
struct KeyRange {
  std::optional<std::string_view> start;
  std::optional<std::string_view> end;

  bool Valid() const { return start.has_value() && end.has_value(); }
  // [start, end) as bounds with an exclusive end.
  base::UserKeyBounds UserKeyBounds() const {
    return base::UserKeyBounds{start, {end, BoundaryKind::kExclusive}};
  }
  bool Contains(const Compare& cmp, const InternalKey& key) const;
  bool OverlapsInternalKeyRange(const Compare& cmp, const InternalKey& smallest,
                                const InternalKey& largest) const {
    return UserKeyBounds().Overlaps(cmp, UserKeyBoundsFromInternal(smallest, largest));
  }
  bool OverlapsKeyRange(const Compare& cmp, const KeyRange& other) const {
    return cmp(start.value_or(std::string_view()), other.end.value_or(std::string_view())) < 0 &&
           cmp(end.value_or(std::string_view()), other.start.value_or(std::string_view())) > 0;
  }
};

// The smaller key, where an absent key counts as no key: a when present and (b absent or
// a < b), else b.
inline std::optional<std::string_view> MinUserKey(const Compare& cmp,
                                                  std::optional<std::string_view> a,
                                                  std::optional<std::string_view> b) {
  if (a.has_value() && (!b.has_value() || cmp(*a, *b) < 0)) return a;
  return b;
}

}  // namespace varnel::base
