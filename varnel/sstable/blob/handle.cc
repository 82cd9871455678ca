/*
 * Turns blob handles into varints and back, and formats them for messages. Decoding takes two
 * steps: DecodeInlineHandlePreface reads two numbers and hands back the remaining bytes, which
 * DecodeHandleSuffix can read separately when the value itself is wanted. Both report damaged
 * input through BadHandle.
 */
#include "varnel/sstable/blob/handle.h"

#include "platform/text/text.h"
#include "varnel/internal/base/error.h"
#include "varnel/sstable/block/varint.h"

namespace varnel::sstable::blob {

namespace errors = platform::errors;

namespace {

// A varint of a 32-bit value: the fifth byte contributes its bits from position 28 upward and
// bits beyond 32 are dropped. Returns the end of the varint, or nullptr when the input ends
// inside it or it runs past five bytes.
const char* GetVarint32(const char* p, const char* end, uint32_t* v) {
  uint32_t x = 0;
  for (unsigned i = 0; i < 5; i++) {
    if (p + i >= end) return nullptr;
    const uint8_t b = static_cast<uint8_t>(p[i]);
    // Seven bits per byte, lowest group first: 0xAC 0x02 gives 0x2C | (2 << 7) = 300.
    x |= uint32_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) {
      *v = x;
      return p + i + 1;
    }
  }
  return nullptr;
}

// Shows at most the first 20 bytes of src, the longest an inline handle can be, since src may run
// on past the handle.
platform::Error BadHandle(std::string_view what, std::string_view src) {
  return base::CorruptionErrorf("varnel: invalid blob %.*s %s", static_cast<int>(what.size()),
                                what.data(),
                                platform::text::Hex(src.substr(0, kMaxInlineHandleLength)).c_str());
}

}  // namespace

std::string Handle::String() const {
  return errors::Format("(%s,blk%u,id%u,len%u)", base::String(blob_file_id).c_str(), block_id,
                        value_id, value_len);
}

size_t HandleSuffix::Encode(char* dst) const {
  char* p = block::PutUvarint(dst, block_id);
  p = block::PutUvarint(p, value_id);
  return static_cast<size_t>(p - dst);
}

// The suffix goes directly behind the preface, at p, and the result counts both parts.
size_t InlineHandle::Encode(char* dst) const {
  char* p = block::PutUvarint(dst, preface.reference_id);
  p = block::PutUvarint(p, preface.value_len);
  return static_cast<size_t>(p - dst) + suffix.Encode(p);
}

std::string InlineHandle::String() const {
  return errors::Format("(f%u,blk%u,id%u,len%u)", preface.reference_id, suffix.block_id,
                        suffix.value_id, preface.value_len);
}

platform::Result<std::pair<InlineHandlePreface, std::string_view>> DecodeInlineHandlePreface(
    std::string_view src) {
  const char* p = src.data();
  const char* end = src.data() + src.size();
  InlineHandlePreface h;
  p = GetVarint32(p, end, &h.reference_id);
  // A null p from the first read skips the second, so the one check below covers both.
  if (p != nullptr) p = GetVarint32(p, end, &h.value_len);
  if (p == nullptr) return platform::Unexpected(BadHandle("handle preface", src));
  return std::pair{h, std::string_view(p, static_cast<size_t>(end - p))};
}

// Bytes after the second varint are ignored.
platform::Result<HandleSuffix> DecodeHandleSuffix(std::string_view src) {
  const char* p = src.data();
  const char* end = src.data() + src.size();
  HandleSuffix s;
  p = GetVarint32(p, end, &s.block_id);
  if (p != nullptr) p = GetVarint32(p, end, &s.value_id);
  if (p == nullptr) return platform::Unexpected(BadHandle("handle suffix", src));
  return s;
}

}  // namespace varnel::sstable::blob
