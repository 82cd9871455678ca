// The container's memory limit, read from the Linux control group the process runs in.
//
// When one is found, three quarters of it become the process's memory budget: the assembly
// reads Budget() and keeps the block cache, the import budget and the memtables within it.
// Nothing here limits allocation itself (no setrlimit): a hard limit would turn a burst into a
// crash, while the budget keeps the large consumers sized below the container's limit.
//
// Setting KORVANE_MEMORY_LIMIT in the environment (to anything) skips the look-up, for hosts
// whose control-group files mislead or whose operator sizes the caches by hand.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::memlimit {

struct Applied {
  int64_t applied = 0;    // the budget set, in bytes; 0 when none
  int64_t container = 0;  // the container's limit, in bytes; 0 when none was found
};

// Looks the limit up once (at start-up, before any listener) and sets Budget().
Applied Set();

// The budget Set applied, 0 for none.
int64_t Budget();

// The container's limit below root (normally "/sys/fs/cgroup") for the groups named in self
// (normally "/proc/self/cgroup"); 0 for none. Never fails: unreadable files mean no limit.
int64_t FromCgroup(const std::string& root, const std::string& self);

}  // namespace korvane::memlimit
