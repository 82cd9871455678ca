// A consistency check of finished columnar data blocks, for diagnostics: keys in order, shadowed
// keys marked obsolete, and prefix-changed bits that match the keys.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/sstable/colblk/data_block.h"

namespace varnel::sstable::colblk {

// Reuses its decoder and buffers across blocks. Not thread-safe.
class DataBlockValidator {
 public:
  // A damaged block fails decoding; a block that decodes but breaks a rule is an assertion
  // failure naming the rows. data must be 8-byte aligned.
  [[nodiscard]] platform::Error Validate(std::string_view data, const base::Comparer* cmp,
                                         const KeySchema* schema);

 private:
  DataBlockDecoder dec_;
  KeySeekerMetadata key_seeker_;
  std::string prev_key_;
};

}  // namespace varnel::sstable::colblk
