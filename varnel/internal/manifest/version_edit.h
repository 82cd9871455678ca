// A change of the store's shape and its MANIFEST record: tables added to and removed from
// levels, backings created and removed, blob files added and removed, and the file-number,
// log-number and sequence-number watermarks that go with it.
//
// Record layout: a sequence of fields, each a uvarint tag followed by its value; the end of the
// record ends the edit. Values are uvarints, byte strings (uvarint length, bytes) and internal
// keys (a byte string of the user key followed by the 8-byte little-endian trailer).
//   1 comparer name (string)        2 log number          3 next file number
//   4 last sequence number          5 dropped: level, string
//   6 deleted table: level, number  9 previous log number (kept, otherwise unused)
//   7 new table: level, number, size, smallest, largest (no sequence numbers)
//   100 new table: level, number, size, smallest, largest, smallest seq, largest seq
//   102 as 100 with a path id (ignored) after the number
//   103 as 100 followed by a custom-field block
//   104 new table with range keys: level, number, size, bounds marker byte, point bounds when
//       marker bit 0, range bounds, smallest seq, largest seq, custom-field block
//   105 created backing: number, size      106 removed backing: number
//   107 new blob file: id, file number, size, value size, creation time
//   108 deleted blob file: id, file number
// The bounds marker: bit 0 the table has point keys; bit 1 the smallest bound is a point key;
// bit 2 the largest bound is a point key.
// Custom-field block: uvarint custom tags, each followed by its value, ended by tag 1. Tags
// with bit 0x40 must be understood; others may be skipped as byte strings.
//   2 marked for compaction (one byte, 1)   6 creation time (string holding one uvarint)
//   66 virtual: backing number   67 synthetic prefix   68 synthetic suffix
//   69 blob references: depth, count, then per reference file id and value size
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/manifest/table_metadata.h"

namespace varnel::manifest {

struct DeletedTableEntry {
  int level = 0;
  base::TableNum file_num{0};
  friend auto operator<=>(const DeletedTableEntry&, const DeletedTableEntry&) = default;
};

struct NewTableEntry {
  int level = 0;
  TablePtr meta;
  base::DiskFileNum backing_file_num{0};  // a virtual table's backing; 0 for a physical one
};

struct DeletedBlobFileEntry {
  base::BlobFileID file_id{0};
  base::DiskFileNum file_num{0};
  friend auto operator<=>(const DeletedBlobFileEntry&, const DeletedBlobFileEntry&) = default;
};

struct VersionEdit {
  std::string comparer_name;
  base::DiskFileNum min_unflushed_log_num{0};
  uint64_t obsolete_prev_log_num = 0;
  uint64_t next_file_num = 0;
  base::SeqNum last_seq_num = 0;
  // The value is the table when the builder has it; nullptr when decoded.
  std::map<DeletedTableEntry, TablePtr> deleted_tables;
  std::vector<NewTableEntry> new_tables;
  std::vector<std::shared_ptr<TableBacking>> created_backing_tables;
  std::vector<base::DiskFileNum> removed_backing_tables;
  std::vector<BlobFileMetadata> new_blob_files;
  std::map<DeletedBlobFileEntry, std::shared_ptr<PhysicalBlobFile>> deleted_blob_files;

  // Appends the record body to *out; on failure *out is unchanged.
  [[nodiscard]] Error Encode(std::string* out) const;
  // Reads one record body into this (empty) edit. On failure the edit must not be used.
  [[nodiscard]] Error Decode(std::string_view record);

  std::string String() const;
  std::string DebugString(const base::FormatKey& format_key) const;

 private:
  std::string Text(const base::FormatKey& format_key, bool verbose) const;
};

}  // namespace varnel::manifest
