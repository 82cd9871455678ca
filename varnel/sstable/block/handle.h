// Block handles: where a block lies in its file. Encoded as two varints, offset then length
// (2 to 20 bytes); the 5-byte trailer follows the block's Length stored bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace varnel::sstable::block {

inline constexpr size_t kMaxHandleLen = 20;

struct Handle {
  uint64_t offset = 0;
  uint64_t length = 0;

  // Writes the two varints at dst, which has room for kMaxHandleLen bytes; returns the count.
  size_t EncodeVarints(char* dst) const;
  void AppendVarints(std::string* dst) const;
  // "(%d, %d)".
  std::string String() const;
  friend bool operator==(const Handle&, const Handle&) = default;
};

// A handle with the block's encoded properties, which run to the end of the enclosing value.
struct HandleWithProperties {
  Handle handle;
  std::string_view props;  // a view into the decoded bytes

  // Appends the handle's varints and then props to *dst.
  void EncodeVarints(std::string* dst) const;
};

struct DecodedHandle {
  Handle handle;
  size_t n = 0;  // bytes used; 0 (with the zero handle) when the input is malformed
};

// Decodes a handle from the front of src. Input that ends inside a varint or overflows 64
// bits gives the zero handle and 0 bytes used.
DecodedHandle DecodeHandle(std::string_view src);

// Decodes a handle and takes the rest of src as its properties (a view). Fails with
// "invalid block.Handle" when the handle does not decode.
platform::Result<HandleWithProperties> DecodeHandleWithProperties(std::string_view src);

}  // namespace varnel::sstable::block
