// Child processes: start a program with its standard streams on pipes, feed its input, collect
// its output, and reap it with its CPU time; plus the priority of the own process.
//
// Every descriptor the parent opens is close-on-exec, so a child started by another thread at
// the same time inherits none of them; the child itself gets only its three standard streams. A
// cancelled context kills the child. Once the child has ended, its pipes are drained for at most
// the drain limit: a grandchild that kept them open cannot hold the caller.
//
// Thread-safe: Run keeps no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"

namespace platform::process {

struct Options {
  std::string path;               // the program (not looked up on PATH)
  std::vector<std::string> args;  // argv[1..]; argv[0] is path
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string input;              // written to standard input, which is then closed
  size_t stderr_tail = 4096;      // only the last bytes of standard error are kept
  std::chrono::milliseconds drain_limit{10000};
};

struct Outcome {
  bool exited = false;  // ended by exit; otherwise by the signal
  int exit_code = 0;
  int signal = 0;
  std::string output;       // all of standard output
  std::string stderr_tail;  // the last Options::stderr_tail bytes of standard error
  int64_t cpu_nanos = 0;    // user and system time of the ended child
  bool drain_cut = false;   // the pipes were still open at the drain limit

  bool Success() const { return exited && exit_code == 0; }
  // "exit status 2", "signal: killed" and so on.
  std::string WaitStatus() const;
};

// Runs the program to its end. Fails when it cannot start ("fork/exec <path>: ...") or when a
// pipe fails; a cancelled context kills the child and returns the context's error once the
// child was reaped.
Result<Outcome> Run(const sync::Context& ctx, const Options& opts);

// The environment of this process, without the named variables, with `set` ("NAME=value")
// added in place of any inherited value of the same names.
std::vector<std::string> Environment(const std::vector<std::string_view>& remove,
                                     const std::vector<std::string>& set);

// The path of the running executable.
Result<std::string> Executable();

// Lowers this process to the system's lowest priority: nice 19, the idle scheduling class and
// the idle I/O class. Failures are ignored: a lower priority is a courtesy, not a need.
void LowerOwnPriority();
// "idle" when the calling thread runs in the idle scheduling class, else "normal".
std::string Priority();
// CPU time this process used so far (user and system), in nanoseconds.
int64_t OwnCPUTime();

}  // namespace platform::process
