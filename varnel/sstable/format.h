// The table formats: what a table's footer names and what the format decides about the blocks,
// meta-index and properties of the table.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/errors/errors.h"

namespace varnel::sstable {

// Ordered: a later format is a larger value, and "from (Varnel,v6)" means >= kVarnelV6.
enum class TableFormat : uint32_t {
  kUnspecified = 0,
  kLevelDB = 1,
  kRocksDBv2 = 2,
  kVarnelV1 = 3,
  kVarnelV2 = 4,
  kVarnelV3 = 5,
  kVarnelV4 = 6,
  kVarnelV5 = 7,  // columnar data, index and keyspan blocks
  kVarnelV6 = 8,  // footer checksum; columnar meta-index
  kVarnelV7 = 9,  // attributes in the footer; columnar, compressed properties block
};

inline constexpr TableFormat kTableFormatMax = TableFormat::kVarnelV7;

// The last 8 bytes of every table file, in file order.
inline constexpr std::string_view kLevelDBMagic{"\x57\xfb\x80\x8b\x24\x75\x47\xdb", 8};
inline constexpr std::string_view kRocksDBMagic{"\xf7\xcf\xf4\x85\xb7\x41\xe2\x88", 8};
inline constexpr std::string_view kVarnelMagic{"\xf0\x9f\xa7\xb1\xf0\x9f\xa7\xb1", 8};
inline constexpr size_t kMagicLen = 8;

inline constexpr size_t kLevelDBFooterLen = 48;
inline constexpr size_t kRocksDBFooterLen = 53;
inline constexpr size_t kVarnelV6FooterLen = 57;
inline constexpr size_t kVarnelV7FooterLen = 61;
inline constexpr size_t kMinFooterLen = kLevelDBFooterLen;
inline constexpr size_t kMaxFooterLen = kVarnelV7FooterLen;

// "(LevelDB)", "(RocksDB,v2)", "(Varnel,vN)", "unspecified". Panics "sstable: unknown table
// format version tuple" for a value above kTableFormatMax.
std::string_view String(TableFormat f);

struct FormatTuple {
  std::string_view magic;
  uint32_t version = 0;
};
// The (magic, version) a footer stores for f; LevelDB stores no version (0). Panics for
// kUnspecified and values above kTableFormatMax.
FormatTuple AsTuple(TableFormat f);

// The footer length of f; 0 for kUnspecified.
size_t FooterSize(TableFormat f);

inline bool BlockColumnar(TableFormat f) { return f >= TableFormat::kVarnelV5; }

// The format named by a magic and a version; unknown ones are corruption errors
// "(bad magic number: 0x%x)", "(unsupported varnel format version %d)" and
// "(unsupported rocksdb format version %d)". LevelDB's magic takes any version.
platform::Result<TableFormat> ParseTableFormat(std::string_view magic, uint32_t version);

}  // namespace varnel::sstable
