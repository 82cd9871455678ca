/*
 * Writes and reads block handles as two varints, the decoder reporting how many bytes it used so
 * that properties can follow without a length of their own.
 */
#include "varnel/sstable/block/handle.h"

#include "varnel/sstable/block/varint.h"

namespace varnel::sstable::block {

size_t Handle::EncodeVarints(char* dst) const {
  char* p = PutUvarint(dst, offset);
  p = PutUvarint(p, length);
  return p - dst;
}

void Handle::AppendVarints(std::string* dst) const {
  // A 64-bit varint takes at most 10 bytes, so two of them fit.
  char buf[kMaxHandleLen];
  dst->append(buf, EncodeVarints(buf));
}

std::string Handle::String() const {
  return platform::errors::Format("(%llu, %llu)", static_cast<unsigned long long>(offset),
                                  static_cast<unsigned long long>(length));
}

void HandleWithProperties::EncodeVarints(std::string* dst) const {
  handle.AppendVarints(dst);
  dst->append(props);
}

DecodedHandle DecodeHandle(std::string_view src) {
  const char* p = src.data();
  const char* end = p + src.size();
  uint64_t offset, length;
  size_t n = GetUvarint(p, end, &offset);
  if (n == 0) return {};
  size_t m = GetUvarint(p + n, end, &length);
  // A failure in either varint discards both values, so no half-decoded handle gets out.
  if (m == 0) return {};
  return {{offset, length}, n + m};
}

platform::Result<HandleWithProperties> DecodeHandleWithProperties(std::string_view src) {
  DecodedHandle d = DecodeHandle(src);
  if (d.n == 0) return platform::Unexpected(platform::errors::New("invalid block.Handle"));
  // d.n may equal src.size(), which substr accepts, giving empty properties.
  return HandleWithProperties{d.handle, src.substr(d.n)};
}

}  // namespace varnel::sstable::block
