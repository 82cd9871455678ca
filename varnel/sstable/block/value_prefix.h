// The one-byte header stored in front of a value in table data blocks:
//   bits 7-6: 00 value in place, 10 value-block handle follows, 01 blob handle follows
//   bit 5:    the key has the same prefix (Split) as the previous key in the block
//   bits 2-0: the short attribute of a separated value (0 in place)
#pragma once

#include <cstdint>

namespace varnel::sstable::block {

using ValuePrefix = uint8_t;

inline constexpr ValuePrefix kValueKindMask = 0xc0;
inline constexpr ValuePrefix kValueBlockHandleBit = 0x80;
inline constexpr ValuePrefix kBlobValueHandleBit = 0x40;
inline constexpr ValuePrefix kSetHasSamePrefixBit = 0x20;
inline constexpr ValuePrefix kShortAttributeMask = 0x07;

constexpr ValuePrefix InPlaceValuePrefix(bool same_prefix) {
  return same_prefix ? kSetHasSamePrefixBit : 0;
}
constexpr ValuePrefix ValueBlockHandlePrefix(bool same_prefix, uint8_t attribute) {
  return kValueBlockHandleBit | InPlaceValuePrefix(same_prefix) | (attribute & kShortAttributeMask);
}
constexpr ValuePrefix BlobValueHandlePrefix(bool same_prefix, uint8_t attribute) {
  return kBlobValueHandleBit | InPlaceValuePrefix(same_prefix) | (attribute & kShortAttributeMask);
}
constexpr bool IsInPlaceValue(ValuePrefix p) { return (p & kValueKindMask) == 0; }
constexpr bool IsValueBlockHandle(ValuePrefix p) {
  return (p & kValueKindMask) == kValueBlockHandleBit;
}
constexpr bool IsBlobValueHandle(ValuePrefix p) {
  return (p & kValueKindMask) == kBlobValueHandleBit;
}
constexpr bool SetHasSamePrefix(ValuePrefix p) { return (p & kSetHasSamePrefixBit) != 0; }
constexpr uint8_t ShortAttribute(ValuePrefix p) { return p & kShortAttributeMask; }

}  // namespace varnel::sstable::block
