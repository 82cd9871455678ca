// Table footers: the fixed-size tail of every table file, naming its format, the checksum type
// of its block trailers and the handles of the meta-index and index blocks.
//
// Layouts (offsets from the first footer byte, numbers little-endian; handles are two varints,
// offset then length, followed by zero bytes):
//   LevelDB, 48 bytes:      [0] meta-index handle, index handle | [40,48) magic
//   (RocksDB,v2) and (Varnel,v1..v5), 53 bytes:
//                           [0] checksum type | [1] handles | [41,45) version | [45,53) magic
//   (Varnel,v6), 57 bytes:  [0] checksum type | [1] handles | [41,45) footer checksum |
//                           [45,49) version | [49,57) magic
//   (Varnel,v7), 61 bytes:  [0] checksum type | [1] handles | [41,45) attributes |
//                           [45,49) footer checksum | [49,53) version | [53,61) magic
// The footer checksum is the masked CRC-32C of every footer byte but the checksum field itself.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/sstable/block/checksum.h"
#include "varnel/sstable/block/handle.h"
#include "varnel/sstable/format.h"

namespace varnel::sstable {

struct Footer {
  TableFormat format = TableFormat::kUnspecified;
  uint32_t attributes = 0;  // stored from (Varnel,v7) only
  block::ChecksumType checksum = block::ChecksumType::kCRC32c;
  block::Handle metaindex_bh;
  block::Handle index_bh;
  block::Handle footer_bh;  // where the footer itself lies; its length is FooterSize(format)

  // Writes the footer into the first FooterSize(format) bytes of buf and returns them. Panics
  // for kUnspecified ("sstable: unknown table format version tuple") and for a checksum type
  // above 3 ("unknown checksum type"). REQUIRES: buf.size() >= FooterSize(format).
  std::string_view Encode(std::span<char> buf) const;
};

// Decodes the footer at the end of buf, whose first byte lies at file offset buf_offset, of a
// file of file_size bytes. Malformed footers are corruption errors.
platform::Result<Footer> ParseFooter(std::string_view buf, uint64_t buf_offset, uint64_t file_size);

// Reads and decodes the footer of an open table (through rh when it is not null). Errors of
// the footer are wrapped "varnel/table: invalid table %s" with the six-digit file number.
platform::Result<Footer> ReadFooter(base::Context* ctx, objstorage::Readable* r,
                                    objstorage::ReadHandle* rh, base::DiskFileNum file_num);

}  // namespace varnel::sstable
