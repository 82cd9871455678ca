/*
 * Turns a Footer into the tail bytes of a table file and back. Encode lays out one format, filling
 * in the checksum last. ReadFooter fetches up to the longest footer's length from the file's end
 * and hands it to ParseFooter, which works backwards: the magic gives the family, the version the
 * exact format, and the format the footer's length. Only then are the type byte, checksum and
 * handles looked at, in that order. Both directions share ChecksumOffset and FooterChecksum, so a
 * layout change must be made for both.
 */
#include "varnel/sstable/footer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/crc32c/crc32c.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/reader.h"

namespace varnel::sstable {

namespace {

constexpr size_t kVersionLen = 4;
constexpr size_t kChecksumLen = 4;
// The checksum field's offset in the formats that have one.
constexpr size_t kV6ChecksumOffset = 41;
constexpr size_t kV7AttributesOffset = 41;
constexpr size_t kV7ChecksumOffset = 45;

void PutU32(char* dst, uint32_t v) {
  for (int i = 0; i < 4; i++) dst[i] = static_cast<char>(v >> (8 * i));
}
uint32_t GetU32(const char* src) {
  uint32_t v = 0;
  // The cast to uint8_t prevents sign extension: where char is signed, 0x80 would otherwise widen
  // to 0xffffff80 and set the higher bytes of v.
  for (int i = 0; i < 4; i++) v |= uint32_t{static_cast<uint8_t>(src[i])} << (8 * i);
  return v;
}

// Only meaningful from (Varnel,v6) on; an earlier format would get 41 too, so callers test the
// format first.
size_t ChecksumOffset(TableFormat f) {
  return f == TableFormat::kVarnelV7 ? kV7ChecksumOffset : kV6ChecksumOffset;
}

// The masked CRC-32C of the footer without its checksum field.
uint32_t FooterChecksum(std::string_view footer, size_t checksum_offset) {
  uint32_t c = platform::crc32c::Value(footer.substr(0, checksum_offset));
  // The bytes after the field are covered too, so version and magic must be in place before the
  // checksum is computed.
  c = platform::crc32c::Extend(c, footer.substr(checksum_offset + kChecksumLen));
  return block::MaskCRC(c);
}

}  // namespace

std::string_view Footer::Encode(std::span<char> buf) const {
  const size_t size = FooterSize(format);
  if (size == 0) platform::ThrowPanic("sstable: unknown table format version tuple");
  char* const b = buf.data();
  // Clears the padding after the handles, which the checksum covers and which would otherwise
  // carry leftovers of the caller's buffer.
  std::memset(b, 0, size);
  const FormatTuple tuple = AsTuple(format);
  size_t n = 0;
  if (format != TableFormat::kLevelDB) {
    if (static_cast<uint8_t>(checksum) > static_cast<uint8_t>(block::ChecksumType::kXXHash64)) {
      platform::ThrowPanic("unknown checksum type");
    }
    b[0] = static_cast<char>(checksum);
    n = 1;
    // For (Varnel,v6) this is 57 - 8 - 4 = 45.
    PutU32(b + size - kMagicLen - kVersionLen, tuple.version);
  }
  // Handles start at byte 0 for LevelDB and at 1 otherwise. Two handles are four varints of at
  // most 10 bytes, so they end by byte 41, where the fixed fields begin.
  n += metaindex_bh.EncodeVarints(b + n);
  index_bh.EncodeVarints(b + n);
  std::memcpy(b + size - kMagicLen, tuple.magic.data(), kMagicLen);
  if (format == TableFormat::kVarnelV7) PutU32(b + kV7AttributesOffset, attributes);
  if (format >= TableFormat::kVarnelV6) {
    const size_t off = ChecksumOffset(format);
    PutU32(b + off, FooterChecksum(std::string_view(b, size), off));
  }
  return std::string_view(b, size);
}

namespace {

platform::Error Corrupt(const char* msg) { return base::CorruptionErrorf("%s", msg); }

platform::Error TooShort(size_t n) { return base::CorruptionErrorf("(footer too short): %zu", n); }

// Decodes a handle from the front of src and checks that it lies within the file.
bool DecodeBoundedHandle(std::string_view src, uint64_t file_size, block::Handle* h, size_t* n) {
  const block::DecodedHandle d = block::DecodeHandle(src);
  if (d.n == 0) return false;
  // Subtracting avoids overflow: with offset 1 and length 2^64 - 1, offset + length would wrap to
  // 0 and pass. The first test keeps the subtraction from going below zero.
  if (d.handle.offset > file_size || d.handle.length > file_size - d.handle.offset) return false;
  *h = d.handle;
  *n = d.n;
  return true;
}

}  // namespace

platform::Result<Footer> ParseFooter(std::string_view buf, uint64_t buf_offset,
                                     uint64_t file_size) {
  // A buffer under 8 bytes is taken whole; it matches no magic and ends as a bad magic error.
  const std::string_view magic = buf.substr(buf.size() - std::min(buf.size(), kMagicLen));
  Footer f;
  size_t size = 0;
  if (magic == kLevelDBMagic) {
    if (buf.size() < kLevelDBFooterLen) return platform::Unexpected(TooShort(buf.size()));
    f.format = TableFormat::kLevelDB;
    f.checksum = block::ChecksumType::kCRC32c;
    size = kLevelDBFooterLen;
  } else if (magic == kRocksDBMagic || magic == kVarnelMagic) {
    // 53 bytes is the shortest footer with a version, so the version can be read. The real length
    // is checked again below: 57 bytes pass here but are too short for (Varnel,v7).
    if (buf.size() < kRocksDBFooterLen) return platform::Unexpected(TooShort(buf.size()));
    const uint32_t version = GetU32(buf.data() + buf.size() - kMagicLen - kVersionLen);
    platform::Result<TableFormat> format = ParseTableFormat(magic, version);
    if (!format) return platform::Unexpected(format.error());
    f.format = *format;
    size = FooterSize(f.format);
    if (buf.size() < size) return platform::Unexpected(TooShort(buf.size()));
  } else {
    // ParseTableFormat names the bad magic.
    return platform::Unexpected(ParseTableFormat(magic, 0).error());
  }
  const std::string_view footer = buf.substr(buf.size() - size);
  // Example: for a 4096-byte file ReadFooter passes 61 bytes from offset 4035; a 53-byte footer
  // then starts at 4035 + 61 - 53 = 4043.
  f.footer_bh = {buf_offset + buf.size() - size, size};

  size_t pos = 0;
  if (f.format != TableFormat::kLevelDB) {
    const uint8_t t = static_cast<uint8_t>(footer[0]);
    if (t != static_cast<uint8_t>(block::ChecksumType::kCRC32c) &&
        t != static_cast<uint8_t>(block::ChecksumType::kXXHash64)) {
      return platform::Unexpected(base::CorruptionErrorf("(unsupported checksum type %d)", t));
    }
    f.checksum = static_cast<block::ChecksumType>(t);
    pos = 1;
  }
  if (f.format >= TableFormat::kVarnelV6) {
    if (f.format == TableFormat::kVarnelV7) {
      f.attributes = GetU32(footer.data() + kV7AttributesOffset);
    }
    // Checked before the handles are decoded, so a damaged handle is reported as a checksum
    // mismatch.
    const size_t off = ChecksumOffset(f.format);
    if (GetU32(footer.data() + off) != FooterChecksum(footer, off)) {
      return platform::Unexpected(Corrupt("(footer corrupted, checksum mismatch)"));
    }
  }
  size_t n = 0;
  if (!DecodeBoundedHandle(footer.substr(pos), file_size, &f.metaindex_bh, &n)) {
    return platform::Unexpected(Corrupt("(bad metaindex block handle)"));
  }
  pos += n;
  if (!DecodeBoundedHandle(footer.substr(pos), file_size, &f.index_bh, &n)) {
    return platform::Unexpected(Corrupt("(bad index block handle)"));
  }
  return f;
}

platform::Result<Footer> ReadFooter(base::Context* ctx, objstorage::Readable* r,
                                    objstorage::ReadHandle* rh, base::DiskFileNum file_num) {
  const int64_t size = r->Size();
  if (size < static_cast<int64_t>(kMinFooterLen)) {
    return platform::Unexpected(base::CorruptionErrorf(
        "varnel/table: invalid table %s (file size is too small)", base::String(file_num).c_str()));
  }
  std::array<char, kMaxFooterLen> buf;
  // A file shorter than the longest footer, such as a 48-byte LevelDB table, is read whole from
  // offset 0.
  const size_t n = std::min<size_t>(kMaxFooterLen, static_cast<size_t>(size));
  const int64_t offset = size - static_cast<int64_t>(n);
  if (platform::Error err = block::ReadRaw(ctx, r, rh, file_num, std::span(buf.data(), n), offset);
      err) {
    return platform::Unexpected(err);
  }
  platform::Result<Footer> f =
      ParseFooter(std::string_view(buf.data(), n), static_cast<uint64_t>(offset), size);
  if (!f) {
    return platform::Unexpected(platform::errors::Wrapf(f.error(), "varnel/table: invalid table %s",
                                                        base::String(file_num).c_str()));
  }
  return f;
}

}  // namespace varnel::sstable
