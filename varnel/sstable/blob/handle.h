// Blob handles: where a value separated from its key lives.
//
// In a table, after the value prefix, a value's handle is stored inline as four uvarints of
// 32-bit values (at most 20 bytes):
//
//   reference id | value length | block id | value id
//
// The first two are the preface (the reference id numbers the blob file in the table's list of
// blob references); the last two, the suffix, locate the value within the blob file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.h"
#include "varnel/internal/base/file_num.h"

namespace varnel::sstable::blob {

// The number of a value block as handles see it: physical in a file written directly, virtual
// in a rewritten file.
using BlockID = uint32_t;
// The number of a value within its block.
using BlockValueID = uint32_t;
// The position of a blob file in a table's list of blob references.
using ReferenceID = uint32_t;

inline constexpr size_t kMaxInlineHandleLength = 20;
inline constexpr size_t kMaxHandleSuffixLength = 10;

// A value's place in a blob file, in memory.
struct Handle {
  base::BlobFileID blob_file_id{0};
  uint32_t value_len = 0;
  BlockID block_id = 0;
  BlockValueID value_id = 0;

  // "(%s,blk%d,id%d,len%d)".
  std::string String() const;
  friend bool operator==(const Handle&, const Handle&) = default;
};

struct InlineHandlePreface {
  ReferenceID reference_id = 0;
  uint32_t value_len = 0;
  friend bool operator==(const InlineHandlePreface&, const InlineHandlePreface&) = default;
};

struct HandleSuffix {
  BlockID block_id = 0;
  BlockValueID value_id = 0;

  // Writes two varints at dst (room for kMaxHandleSuffixLength bytes); returns the count.
  size_t Encode(char* dst) const;
  friend bool operator==(const HandleSuffix&, const HandleSuffix&) = default;
};

struct InlineHandle {
  InlineHandlePreface preface;
  HandleSuffix suffix;

  // Writes four varints at dst (room for kMaxInlineHandleLength bytes); returns the count.
  size_t Encode(char* dst) const;
  // "(f%d,blk%d,id%d,len%d)".
  std::string String() const;
  friend bool operator==(const InlineHandle&, const InlineHandle&) = default;
};

// The preface and the bytes after it (the suffix, a view into src). Handles come from table
// blocks: a varint cut off or longer than 5 bytes is a corruption error.
platform::Result<std::pair<InlineHandlePreface, std::string_view>> DecodeInlineHandlePreface(
    std::string_view src);
// The suffix at the front of src; damage as above is a corruption error.
platform::Result<HandleSuffix> DecodeHandleSuffix(std::string_view src);

}  // namespace varnel::sstable::blob
