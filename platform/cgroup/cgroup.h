// The CPU quota of the process's control group (cgroup v2), read from its files when present:
// "cpu.max" ("<quota> <period>" in microseconds, or "max" for none) and "cpu.stat" (the group's
// CPU time and how often it was throttled).
//
// Thread-safe; the functions keep no state. Paths are taken as given, so tests use a fixture
// directory in place of /proc/self/cgroup and /sys/fs/cgroup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::cgroup {

// The processors a "cpu.max" file allows (quota / period), or nullopt for no quota, a file
// that cannot be read, or anything but two positive numbers.
std::optional<double> ReadCPUMax(const std::string& path);

struct CPUStat {
  int64_t usage_nanos = 0;  // "usage_usec", in nanoseconds
  int64_t throttled = 0;    // "nr_throttled"
};
// A reading counts only when both lines were found; lines longer than 64 KiB end the reading.
std::optional<CPUStat> ReadCPUStat(const std::string& path);

struct CPUQuota {
  double cores = 0;
  std::string stat_path;  // "cpu.stat" of the level that sets the quota
};
// The tightest quota on the way from the process's group up to the root: membership is the
// cgroup membership file (its last "0::" line names the group), root the hierarchy's mount.
std::optional<CPUQuota> FindCPUQuota(const std::string& membership, const std::string& root);

}  // namespace platform::cgroup
