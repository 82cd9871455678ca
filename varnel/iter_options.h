// Options of iterators over a store's sources: the bounds the memtables and batches honour.
// The read path adds its own settings to this record.
#pragma once

#include <optional>
#include <string_view>

namespace varnel {

struct IterOptions {
  // Keys k with lower_bound <= k < upper_bound; absent bounds do not limit. The bytes belong
  // to the caller and must outlive the iterator.
  std::optional<std::string_view> lower_bound;
  std::optional<std::string_view> upper_bound;
};

}  // namespace varnel
