/*
 * Decodes and patches a write batch held as raw bytes: a fixed header, then length-prefixed
 * records. Header access goes through Load and Store at offsets 0 and 8, so the sequence number
 * and count can be rewritten in place. Reader::Next walks the records, calling DecodeStr for the
 * key and, where KindCarriesValue says so, for the value, and keeps its position in rest_ between
 * calls.
 */
#include "varnel/batchrepr/batchrepr.h"

#include "varnel/internal/base/error.h"

namespace varnel::batchrepr {

namespace errors = platform::errors;
using base::InternalKeyKind;

namespace {

uint64_t Load(const char* p, int n) {
  uint64_t v = 0;
  // The cast to uint8_t stops a signed char such as 0x80 from sign-extending and setting all the
  // higher bits of v.
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

void Store(char* p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

bool KindCarriesValue(InternalKeyKind k) {
  switch (k) {
    case InternalKeyKind::kSet:
    case InternalKeyKind::kMerge:
    case InternalKeyKind::kRangeDelete:
    case InternalKeyKind::kRangeKeyDelete:
    case InternalKeyKind::kRangeKeyUnset:
    case InternalKeyKind::kRangeKeySet:
    case InternalKeyKind::kDeleteSized:
    case InternalKeyKind::kExcise:
      return true;
    // A kind within range but not listed above is read as key only. A new kind that stores a value
    // must be added here, or its value bytes would be parsed as the next record.
    default:
      return false;
  }
}

const platform::Error& ErrInvalidBatch() {
  static const platform::Error err =
      base::MarkCorruptionError(errors::New("varnel: invalid batch"));
  return err;
}

std::optional<Header> ReadHeader(std::string_view repr) {
  if (repr.size() < kHeaderLen) return std::nullopt;
  return Header{Load(repr.data(), 8), static_cast<uint32_t>(Load(repr.data() + 8, 4))};
}

base::SeqNum ReadSeqNum(std::string_view repr) {
  if (repr.size() < 8) platform::Panicf("batchrepr: header of %zu bytes", repr.size());
  return Load(repr.data(), 8);
}

void SetSeqNum(std::span<char> repr, base::SeqNum seq) {
  if (repr.size() < kHeaderLen) platform::Panicf("batchrepr: header of %zu bytes", repr.size());
  Store(repr.data(), seq, 8);
}

void SetCount(std::span<char> repr, uint32_t count) {
  if (repr.size() < kHeaderLen) platform::Panicf("batchrepr: header of %zu bytes", repr.size());
  Store(repr.data() + 8, count, 4);
}

std::optional<DecodedStr> DecodeStr(std::string_view data) {
  uint32_t len = 0;
  size_t i = 0;
  for (;; i++) {
    if (i == data.size()) return std::nullopt;
    const uint8_t b = static_cast<uint8_t>(data[i]);
    if (i == 4) {
      // Four groups of 7 bits fill bits 0 to 27, which leaves room for 4 more. The loop ends here
      // even when the high bit is set, so a length takes at most five bytes.
      len |= static_cast<uint32_t>(b & 0x0f) << 28;
      break;
    }
    len |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) break;
  }
  data.remove_prefix(i + 1);
  // The length bytes are already removed, so len is compared with what remains and no sum can
  // overflow.
  if (data.size() < len) return std::nullopt;
  return DecodedStr{data.substr(len), data.substr(0, len)};
}

platform::Result<std::optional<Entry>> Reader::Next() {
  if (rest_.empty()) return std::nullopt;
  const uint8_t kind_byte = static_cast<uint8_t>(rest_[0]);
  if (kind_byte > static_cast<uint8_t>(base::kInternalKeyKindMax)) {
    return platform::Unexpected(
        errors::Wrapf(ErrInvalidBatch(), "invalid key kind 0x%x", kind_byte));
  }
  Entry e;
  e.kind = static_cast<InternalKeyKind>(kind_byte);
  auto key = DecodeStr(rest_.substr(1));
  if (!key) {
    rest_ = {};
    return platform::Unexpected(errors::Wrap(ErrInvalidBatch(), "decoding user key"));
  }
  e.key = key->str;
  rest_ = key->rest;
  if (KindCarriesValue(e.kind)) {
    auto value = DecodeStr(rest_);
    if (!value) {
      rest_ = {};
      return platform::Unexpected(
          errors::Wrapf(ErrInvalidBatch(), "decoding %s value", base::KindString(e.kind).c_str()));
    }
    e.value = value->str;
    rest_ = value->rest;
  }
  return e;
}

}  // namespace varnel::batchrepr
