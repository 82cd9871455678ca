/*
 * Maps each table format to its name, its footer length and the magic and version stored in the
 * footer. ParseTableFormat is the inverse of AsTuple and, as its input comes from a file, returns
 * errors where the others panic. The arithmetic here needs the Varnel formats to stay consecutive
 * in the enum.
 */
#include "varnel/sstable/format.h"

#include <string>

#include "platform/text/text.h"
#include "varnel/internal/base/error.h"

namespace varnel::sstable {

namespace {

[[noreturn]] void UnknownFormat() {
  platform::ThrowPanic("sstable: unknown table format version tuple");
}

}  // namespace

std::string_view String(TableFormat f) {
  switch (f) {
    case TableFormat::kUnspecified:
      return "unspecified";
    case TableFormat::kLevelDB:
      return "(LevelDB)";
    case TableFormat::kRocksDBv2:
      return "(RocksDB,v2)";
    case TableFormat::kVarnelV1:
      return "(Varnel,v1)";
    case TableFormat::kVarnelV2:
      return "(Varnel,v2)";
    case TableFormat::kVarnelV3:
      return "(Varnel,v3)";
    case TableFormat::kVarnelV4:
      return "(Varnel,v4)";
    case TableFormat::kVarnelV5:
      return "(Varnel,v5)";
    case TableFormat::kVarnelV6:
      return "(Varnel,v6)";
    case TableFormat::kVarnelV7:
      return "(Varnel,v7)";
  }
  // Reached only for values outside the enum; kUnspecified has a name, though AsTuple panics for
  // it.
  UnknownFormat();
}

FormatTuple AsTuple(TableFormat f) {
  if (f == TableFormat::kLevelDB) return {kLevelDBMagic, 0};
  if (f == TableFormat::kRocksDBv2) return {kRocksDBMagic, 2};
  if (f >= TableFormat::kVarnelV1 && f <= kTableFormatMax) {
    // (Varnel,v7) has value 9, giving 9 - 3 + 1 = 7.
    return {kVarnelMagic,
            static_cast<uint32_t>(f) - static_cast<uint32_t>(TableFormat::kVarnelV1) + 1};
  }
  UnknownFormat();
}

size_t FooterSize(TableFormat f) {
  if (f == TableFormat::kUnspecified) return 0;
  if (f == TableFormat::kLevelDB) return kLevelDBFooterLen;
  // Relies on the enum's order: (RocksDB,v2) and (Varnel,v1) to (Varnel,v5) share one length.
  if (f < TableFormat::kVarnelV6) return kRocksDBFooterLen;
  if (f == TableFormat::kVarnelV6) return kVarnelV6FooterLen;
  if (f == TableFormat::kVarnelV7) return kVarnelV7FooterLen;
  UnknownFormat();
}

platform::Result<TableFormat> ParseTableFormat(std::string_view magic, uint32_t version) {
  if (magic == kLevelDBMagic) return TableFormat::kLevelDB;
  if (magic == kVarnelMagic) {
    // Keeps the cast below within the enum; the 7 must move along with kTableFormatMax.
    if (version < 1 || version > 7) {
      return platform::Unexpected(
          base::CorruptionErrorf("(unsupported varnel format version %u)", version));
    }
    // Version 5 gives 3 + 5 - 1 = 7, which is kVarnelV5.
    return static_cast<TableFormat>(static_cast<uint32_t>(TableFormat::kVarnelV1) + version - 1);
  }
  if (magic == kRocksDBMagic) {
    if (version != 2) {
      return platform::Unexpected(
          base::CorruptionErrorf("(unsupported rocksdb format version %u)", version));
    }
    return TableFormat::kRocksDBv2;
  }
  return platform::Unexpected(
      base::CorruptionErrorf("(bad magic number: 0x%s)", platform::text::Hex(magic).c_str()));
}

}  // namespace varnel::sstable
