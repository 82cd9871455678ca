/*
 * Converts a blob file's fixed-size footer to and from bytes, guarded by a checksum over
 * everything behind the checksum field. Encode and Decode use the same byte positions, so a change
 * to one needs the same change in the other. Decode does not judge the checksum type or the index
 * handle; FileReader::New tests both.
 */
#include "varnel/sstable/blob/footer.h"

#include <cstring>

#include "platform/crc32c/crc32c.h"
#include "platform/text/text.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/varint.h"

namespace varnel::sstable::blob {

namespace errors = platform::errors;

std::string_view String(FileFormat f) { return f == FileFormat::kV1 ? "blobV1" : "unknown"; }

namespace {
// Covers 34 bytes, from byte 4 to the end; buf must hold a whole footer.
uint32_t FooterChecksum(const char* buf) {
  return block::MaskCRC(platform::crc32c::Value(buf + 4, kFooterLength - 4));
}
}  // namespace

void FileFooter::Encode(char* buf) const {
  block::StoreLE64(buf + 4, index_handle.offset);
  block::StoreLE64(buf + 12, index_handle.length);
  buf[20] = static_cast<char>(checksum);
  buf[21] = static_cast<char>(format);
  block::StoreLE64(buf + 22, static_cast<uint64_t>(original_file_num));
  std::memcpy(buf + 30, kFooterMagic.data(), kFooterMagic.size());
  // This has to come last because the checksum is computed from the bytes written above.
  block::StoreLE32(buf, FooterChecksum(buf));
}

platform::Result<FileFooter> FileFooter::Decode(std::string_view b) {
  // The length comes first, as the checksum and the loads below read fixed positions without
  // looking at the size.
  if (b.size() != kFooterLength) {
    return platform::Unexpected(errors::AssertionFailedf("invalid blob file footer length"));
  }
  const uint32_t stored = block::LoadLE32(b.data());
  if (const uint32_t computed = FooterChecksum(b.data()); stored != computed) {
    return platform::Unexpected(base::CorruptionErrorf(
        "invalid blob file checksum 0x%04x, expected: 0x%04x", stored, computed));
  }
  FileFooter f;
  f.format = static_cast<FileFormat>(b[21]);
  if (f.format != FileFormat::kV1) {
    return platform::Unexpected(
        base::CorruptionErrorf("invalid blob file format %x", static_cast<uint8_t>(b[21])));
  }
  if (b.substr(30) != kFooterMagic) {
    return platform::Unexpected(base::CorruptionErrorf("invalid blob file magic string %s",
                                                       platform::text::Hex(b.substr(30)).c_str()));
  }
  f.index_handle.offset = block::LoadLE64(b.data() + 4);
  f.index_handle.length = block::LoadLE64(b.data() + 12);
  f.checksum = static_cast<block::ChecksumType>(b[20]);
  f.original_file_num = base::DiskFileNum{block::LoadLE64(b.data() + 22)};
  return f;
}

}  // namespace varnel::sstable::blob
