// Ctrl-C and SIGTERM for the command-line tools.
//
// main blocks both signals in every thread before any starts (BlockStopSignals), so that the
// server alone decides what they mean; without a watch they would never end a tool. While a
// tool runs, an InterruptWatch takes them: the first cancels ToolContext(), which the tools'
// long steps check and which cancels their gRPC calls, so the tool removes what it made and
// returns 1 after "korvane: interrupted". A step that has not returned within the backstop,
// or a second signal, ends the process at once, after removing the paths registered with
// RemoveOnInterrupt.
//
// Thread-safety: every function here may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

#include "cmd/korvane/entry.h"
#include "platform/sync/sync.h"

namespace korvane::cmd {

// How long a tool may take to return after the first signal.
inline constexpr std::chrono::milliseconds kInterruptBackstop{3000};

// The context of the running tool: cancelled by the first SIGINT or SIGTERM while a watch is
// active; never cancelled otherwise (a tool called directly, as in tests).
platform::sync::Context ToolContext();

// Whether the running tool was interrupted.
bool Interrupted();

// Prints "korvane: interrupted"; returns 1.
int InterruptedExit(std::ostream& err);

// Watches for the signals while it lives. REQUIRES: SIGINT and SIGTERM are blocked in every
// thread; one watch at a time.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::chrono::milliseconds backstop = kInterruptBackstop);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  std::jthread thread_;
};

// Registers a file or directory (removed with everything below it) for the backstop to
// remove, for as long as it lives. The tool itself still removes it on its own way out.
class RemoveOnInterrupt {
 public:
  explicit RemoveOnInterrupt(std::string path);
  ~RemoveOnInterrupt();
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;

 private:
  uint64_t id_;
};

// The tool run under an InterruptWatch.
Tool Interruptible(Tool tool);

}  // namespace korvane::cmd
