/*
 * Decides how much to prefetch from one run's state: the first two reads that continue a run are
 * only counted, later ones issue a size that doubles up to the maximum, and a read outside the
 * window starts the run again.
 */
#include "varnel/objstorage/objstorageprovider/readahead.h"

#include <algorithm>

namespace varnel::objstorage::objstorageprovider {

int64_t ReadaheadState::Step(int64_t offset, int64_t n, bool readahead) {
  const int64_t end = offset + n;
  const bool continues = end >= limit && offset <= limit + max_readahead_size;
  if (num_reads < 2) {
    // Too short a run for readahead yet.
    if (continues) {
      num_reads++;
      limit = end;
      return 0;
    }
  } else if (continues) {
    num_reads++;
    if (readahead) {
      // Marks where the prefetched bytes end; a read ending before it issues nothing.
      limit = offset + size;
      prev_size = size;
      size = std::min(2 * size, max_readahead_size);
      return prev_size;
    }
    limit = end;
    return prev_size;
  } else if (end >= limit - prev_size && offset <= limit + max_readahead_size) {
    // Inside the window read ahead last.
    num_reads++;
    return 0;
  }
  num_reads = 1;
  limit = end;
  size = kInitialReadaheadSize;
  prev_size = 0;
  return 0;
}

}  // namespace varnel::objstorage::objstorageprovider
