// Pieces of the Protocol Buffers wire format that the hand-written codecs share: varints,
// tags and a bounds-checked reader. Pure functions; thread-safe.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::storage::pbwire {

enum WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

inline size_t VarintSize(uint64_t v) {
  return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7;
}

inline void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline uint64_t Tag(uint32_t number, WireType type) { return (uint64_t{number} << 3) | type; }

// Reads from the front of a byte string; every read checks what is left and reports failure
// instead of reading past the end.
class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}

  bool empty() const { return rest_.empty(); }
  size_t left() const { return rest_.size(); }
  std::string_view rest() const { return rest_; }

  // At most 10 bytes; an 11th continuation byte, or a 10th byte above 1, fails.
  bool Varint(uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; i++) {
      if (rest_.empty()) return false;
      auto b = static_cast<uint8_t>(rest_[0]);
      rest_.remove_prefix(1);
      if (i == 9 && b > 1) return false;
      v |= uint64_t{b & 0x7Fu} << (7 * i);
      if (b < 0x80) return true;
    }
    return false;
  }
  bool Fixed64(uint64_t& v) {
    if (rest_.size() < 8) return false;
    v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(rest_[i]);
    rest_.remove_prefix(8);
    return true;
  }
  bool Fixed32(uint32_t& v) {
    if (rest_.size() < 4) return false;
    v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(rest_[i]);
    rest_.remove_prefix(4);
    return true;
  }
  // A varint length and that many bytes.
  bool Bytes(std::string_view& out) {
    uint64_t n;
    if (!Varint(n) || n > rest_.size()) return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  // Skips the value of a field of the given wire type; groups are not supported.
  bool Skip(uint8_t type) {
    uint64_t v;
    uint32_t v32;
    std::string_view s;
    switch (type) {
      case kVarint:
        return Varint(v);
      case kFixed64:
        return Fixed64(v);
      case kLen:
        return Bytes(s);
      case kFixed32:
        return Fixed32(v32);
      default:
        return false;
    }
  }

 private:
  std::string_view rest_;
};

bool ValidUTF8(std::string_view s);

// The fields a decoded message kept without knowing them.
inline const google::protobuf::UnknownFieldSet& UnknownFields(const google::protobuf::Message& m) {
  return m.GetReflection()->GetUnknownFields(m);
}
inline google::protobuf::UnknownFieldSet* MutableUnknownFields(google::protobuf::Message& m) {
  return m.GetReflection()->MutableUnknownFields(&m);
}

}  // namespace korvane::storage::pbwire
