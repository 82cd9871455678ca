/*
 * Walks a store with one iterator and hands each pair to a callback; after an error, the pairs
 * already handed over stand.
 */
#include "bench/stress_read.h"

#include <algorithm>
#include <memory>

#include "varnel/iterator.h"

namespace stress {

platform::Error ScanStore(
    varnel::DB* db, const varnel::base::Merger*,
    const std::function<void(std::string_view key, std::string_view value)>& fn) {
  platform::Result<std::unique_ptr<varnel::Iterator>> it = db->NewIter(nullptr);
  if (!it) return it.error();
  for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) {
    platform::Result<std::string_view> v = (*it)->ValueAndErr();
    // Close's own error is dropped so that the caller gets the value's.
    if (!v) {
      (void)(*it)->Close();
      return v.error();
    }
    fn((*it)->Key(), *v);
  }
  // The loop ends on any false from First or Next, whatever the reason, so Close's error decides
  // the result.
  return (*it)->Close();
}

}  // namespace stress
