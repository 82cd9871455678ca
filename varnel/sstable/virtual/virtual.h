// The bounds of a virtual table: a key range of a physical table file that the LSM treats as a
// table of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/file_num.h"
#include "varnel/internal/base/internal_key.h"

namespace varnel::sstable::virtual_ {

// The user keys of lower and upper must outlive every use of the parameters.
struct VirtualReaderParams {
  base::InternalKey lower;  // the virtual table's smallest key
  base::InternalKey upper;  // its largest key; an exclusive sentinel ends the range before it
  base::DiskFileNum file_num{0};

  struct Constrained {
    bool last_key_inclusive = false;
    std::string_view first;
    std::string_view last;
  };
  // Clips [start, end] (end inclusive when end_inclusive) to the virtual bounds. A range wholly
  // outside them is not detected: first may then lie after last.
  Constrained ConstrainBounds(std::optional<std::string_view> start,
                              std::optional<std::string_view> end, bool end_inclusive,
                              const base::Compare& cmp) const;
};

}  // namespace varnel::sstable::virtual_
