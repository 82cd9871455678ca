// The stress program's record layer: the record engine with its indexes, leases, history and
// transactions, checked against a model (stress_records.cc).
#pragma once

#include <cstdint>
#include <string>

namespace stress {

struct RecordsFlags {
  uint64_t seed = 0;
  int threads = 4;
  uint32_t keys = 2000;     // global records; each thread also owns eight players
  double duration = 10;     // seconds
  double reopen_every = 5;  // seconds between closes and reopens of the whole stack
  std::string dir;          // the store's directory
};

// Runs the operations for the duration and returns the exit status: 1 when a check failed or an
// operation failed unexpectedly.
int RunRecords(const RecordsFlags& f);

}  // namespace stress
