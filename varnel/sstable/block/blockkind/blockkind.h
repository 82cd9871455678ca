// The families of blocks in table and blob files. The kind is passed to the compressor (which
// picks a setting by family) and to block reads (for statistics); it is not stored in files.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnel::sstable::block::blockkind {

using Kind = uint8_t;

inline constexpr Kind kUnknown = 0;
inline constexpr Kind kSSTableData = 1;
inline constexpr Kind kSSTableIndex = 2;
inline constexpr Kind kSSTableValue = 3;
inline constexpr Kind kBlobValue = 4;
inline constexpr Kind kBlobReferenceValueLivenessIndex = 5;
inline constexpr Kind kTopLevelIndex = 6;  // prints as the empty text
inline constexpr Kind kFilter = 7;
inline constexpr Kind kRangeDel = 8;
inline constexpr Kind kRangeKey = 9;
inline constexpr Kind kMetadata = 10;
inline constexpr int kNumKinds = 11;

// The kind's text; a kind above 10 panics (out of range).
std::string_view String(Kind k);

}  // namespace varnel::sstable::block::blockkind
