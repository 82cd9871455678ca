// The command line the record-layer benchmarks share: --dir DIR, --seconds S, --records N and
// --no-peers, with a program's own flags beside them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace bench {

struct RecordBenchArgs {
  std::string dir;  // empty: a new temporary directory
  double secs = 3;
  uint32_t records = 100000;
  bool peers = true;
};

// Fills args from argv. own(arg, next) takes a program's own flag, given the argument after it
// (nullptr at the end), and returns how many of the two it used: 0 when the flag is not its own.
// An unknown flag prints the usage (own_usage appended) and returns false.
inline bool ParseRecordBenchArgs(
    int argc, char** argv, RecordBenchArgs& args, const char* own_usage = "",
    const std::function<int(const std::string& arg, const char* next)>& own = nullptr) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--dir" && next != nullptr) {
      args.dir = argv[++i];
    } else if (a == "--seconds" && next != nullptr) {
      args.secs = std::atof(argv[++i]);
    } else if (a == "--records" && next != nullptr) {
      args.records = static_cast<uint32_t>(std::atoll(argv[++i]));
    } else if (a == "--no-peers") {
      args.peers = false;
    } else if (int used = own ? own(a, next) : 0; used > 0) {
      i += used - 1;
    } else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--seconds S] [--records N] [--no-peers]%s\n",
                   argv[0], own_usage);
      return false;
    }
  }
  return true;
}

}  // namespace bench
