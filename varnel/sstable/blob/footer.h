// The footer of a blob file, its last 38 bytes:
//
//   0   checksum   u32: masked CRC-32C of bytes 4 to 37, whatever the file's checksum type
//   4   index block offset, u64
//   12  index block length (trailer excluded), u64
//   20  checksum type of every block trailer of the file, 1 byte
//   21  file format, 1 byte: 1
//   22  original file number: the disk file number the file was written under, u64
//   30  magic: f0 9f a7 b1 f0 9f ab 99
//
// The whole file: value blocks with their trailers, back to back; the index block with its
// trailer (uncompressed); the footer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/sstable/block/checksum.h"
#include "varnel/sstable/block/handle.h"

namespace varnel::sstable::blob {

enum class FileFormat : uint8_t {
  kV1 = 1,
};
// "blobV1"; "unknown" for any other value.
std::string_view String(FileFormat f);

inline constexpr size_t kFooterLength = 38;
inline constexpr std::string_view kFooterMagic = "\xf0\x9f\xa7\xb1\xf0\x9f\xab\x99";

struct FileFooter {
  FileFormat format = FileFormat::kV1;
  block::ChecksumType checksum = block::ChecksumType::kCRC32c;
  block::Handle index_handle;
  base::DiskFileNum original_file_num{0};

  // Writes the 38 bytes at buf, the checksum last.
  void Encode(char* buf) const;
  // Checks the checksum, then the format, then the magic; each failure is corruption. A
  // buffer of another length is an assertion failure.
  static platform::Result<FileFooter> Decode(std::string_view b);
  friend bool operator==(const FileFooter&, const FileFooter&) = default;
};

}  // namespace varnel::sstable::blob
