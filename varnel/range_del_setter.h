// What passes between a level iterator and the level that merges it: the range deletions of
// the table being read, and the shared state of lazily combined range-key iteration.
#pragma once

#include <string>

#include "varnel/internal/keyspan/span.h"

namespace varnel {

// Receives the range deletions of the table a level iterator reads; absent when it reads
// none. The receiver owns what it is given and closes the previous one.
class RangeDelIterSetter {
 public:
  virtual ~RangeDelIterSetter() = default;
  virtual void SetRangeDelIter(keyspan::FragmentIteratorPtr it) = 0;
};

// Lazily combined iteration: point iteration goes on alone until a table with range keys is
// met; triggered and key (where combined iteration must begin) record that meeting.
struct CombinedIterState {
  std::string key;
  bool triggered = false;
  bool initialized = false;
};

}  // namespace varnel
