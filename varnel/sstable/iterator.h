// The operation set of table point iterators (single-level and two-level, row and columnar).
#pragma once

#include <functional>
#include <string>

#include "varnel/internal/base/internal_iterator.h"

namespace varnel::sstable {

class Iterator : public base::InternalIterator {
 public:
  // Called first thing in Close.
  virtual void SetCloseHook(std::function<void()> fn) = 0;
  // Switches the data and value-block reads to one sequential pass.
  virtual void SetupForCompaction() = 0;
};

}  // namespace varnel::sstable
