// The block-property filterer as the table iterators use it (a stand-in until the filterer
// itself exists; nothing constructs one yet).
#pragma once
#include <string_view>

#include "platform/errors/errors.h"
namespace varnel::sstable {
enum class IntersectsResult { kIntersects, kMaybeExcluded, kExcluded };
class BlockPropertiesFilterer {
 public:
  virtual ~BlockPropertiesFilterer() = default;
  virtual platform::Result<IntersectsResult> Intersects(std::string_view props) = 0;
  virtual bool KeyIsWithinUpperBound(std::string_view key) = 0;
  virtual bool KeyIsWithinLowerBound(std::string_view key) = 0;
};
}  // namespace varnel::sstable
