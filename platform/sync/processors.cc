/*
 * Reads the calling thread's affinity mask afresh on each call, so later changes to it show.
 */
#include "platform/sync/processors.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace platform::sync {

int ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return n;
  }
  // hardware_concurrency() may return 0 when the count is unknown.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace platform::sync
