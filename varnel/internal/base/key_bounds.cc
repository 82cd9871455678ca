/*
 * Answers range questions over user keys with the caller's cmp, where a tie at the end key is
 * settled by the boundary kind or by an exclusive sentinel. An absent key enters cmp as an empty
 * string, so only Union and Clone tell absent from empty. Bounds used together must be ordered by
 * the same cmp.
 */
#include "varnel/internal/base/key_bounds.h"

namespace varnel::base {

int UserKeyBoundary::CompareUpperBounds(const Compare& cmp, const UserKeyBoundary& other) const {
  int c = cmp(key.value_or(std::string_view()), other.key.value_or(std::string_view()));
  if (c != 0 || kind == other.kind) return c;
  return kind == BoundaryKind::kInclusive ? 1 : -1;
}

bool UserKeyBounds::Valid(const Compare& cmp) const {
  int c = cmp(Start(), EndKey());
  // Equal keys need an inclusive end: [b, b] holds b, while [b, b) holds nothing.
  return c < 0 || (c == 0 && end.kind == BoundaryKind::kInclusive);
}

bool UserKeyBounds::Overlaps(const Compare& cmp, const UserKeyBounds& other) const {
  // Each start must lie under the other's end. Valid is not consulted, so the empty [b, b) against
  // [a, c] gives true.
  return other.end.IsUpperBoundFor(cmp, Start()) && end.IsUpperBoundFor(cmp, other.Start());
}

bool UserKeyBounds::ContainsBounds(const Compare& cmp, const UserKeyBounds& other) const {
  if (cmp(Start(), other.Start()) > 0) return false;
  int c = cmp(other.EndKey(), EndKey());
  return c < 0 ||
         (c == 0 && (other.end.kind == BoundaryKind::kExclusive || other.end.kind == end.kind));
}

bool UserKeyBounds::ContainsUserKey(const Compare& cmp, std::string_view key) const {
  return cmp(Start(), key) <= 0 && end.IsUpperBoundFor(cmp, key);
}

bool UserKeyBounds::ContainsInternalKey(const Compare& cmp, const InternalKey& key) const {
  int c = cmp(Start(), key.user_key);
  // A sentinel at the start key stands for an end just before that key, so it lies outside.
  return (c < 0 || (c == 0 && !key.IsExclusiveSentinel())) &&
         end.IsUpperBoundForInternalKey(cmp, key);
}

UserKeyBounds UserKeyBounds::Union(const Compare& cmp, const UserKeyBounds& other) const {
  // Without this, the absent start would compare as empty and stay the minimum, and [b, c) would
  // come back without its start.
  if (!start.has_value() && !end.key.has_value()) return other;
  UserKeyBounds r = *this;
  if (cmp(r.Start(), other.Start()) > 0) r.start = other.start;
  int c = cmp(r.EndKey(), other.EndKey());
  if (c < 0 || (c == 0 && r.end.kind != other.end.kind && r.end.kind == BoundaryKind::kExclusive)) {
    r.end = other.end;
  }
  return r;
}

UserKeyBounds UserKeyBounds::Clone(std::string* storage) const {
  storage->clear();
  storage->append(Start());
  storage->append(EndKey());
  // The view is taken after both appends, since either may move the bytes.
  std::string_view all = *storage;
  UserKeyBounds r;
  if (start.has_value()) r.start = all.substr(0, start->size());
  if (end.key.has_value()) r.end.key = all.substr(Start().size());
  r.end.kind = end.kind;
  return r;
}

std::string UserKeyBounds::Format(const FormatKey& format_key) const {
  return "[" + format_key(Start()) + ", " + format_key(EndKey()) +
         (end.kind == BoundaryKind::kInclusive ? "]" : ")");
}

bool KeyRange::Contains(const Compare& cmp, const InternalKey& key) const {
  if (cmp(start.value_or(std::string_view()), key.user_key) > 0) return false;
  int c = cmp(key.user_key, end.value_or(std::string_view()));
  return c < 0 || (c == 0 && key.IsExclusiveSentinel());
}

}  // namespace varnel::base
