/*
 * Lets a command-line tool stop in order on SIGINT or SIGTERM. Interruptible keeps an
 * InterruptWatch alive while the tool runs; the watch publishes the context that ToolContext hands
 * out, and its thread cancels it on the first signal. On a second signal, or when the backstop
 * time has passed, Backstop removes the registered paths and ends the process. Both signals must
 * be blocked in every thread for sigtimedwait to receive them reliably.
 */
#include "cmd/korvane/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

namespace korvane::cmd {

namespace {

using platform::sync::Context;

struct Shared {
  std::mutex mu;
  std::optional<Context> ctx;               // guarded by mu
  std::map<uint64_t, std::string> removes;  // guarded by mu
  uint64_t next_id = 0;                     // guarded by mu
};

// Never destroyed: the backstop may run while the process exits.
Shared& State() {
  static Shared* s = new Shared;
  return *s;
}

[[noreturn]] void Backstop() {
  Shared& s = State();
  {
    // Held during the removal, so no path can be registered or withdrawn meanwhile.
    std::lock_guard g(s.mu);
    for (const auto& [id, path] : s.removes) {
      std::error_code ec;
      // The error_code form does not throw, so one failed removal does not keep the others from
      // being tried.
      std::filesystem::remove_all(path, ec);
    }
  }
  static constexpr char kMsg[] = "korvane: interrupted\n";
  // Written straight to the descriptor, because _exit flushes no streams.
  ssize_t n = ::write(2, kMsg, sizeof kMsg - 1);
  (void)n;
  ::_exit(1);
}

}  // namespace

Context ToolContext() {
  Shared& s = State();
  std::lock_guard g(s.mu);
  // Without a watch, callers get a context that is never cancelled.
  return s.ctx ? *s.ctx : Context::Background();
}

bool Interrupted() { return ToolContext().Done(); }

int InterruptedExit(std::ostream& err) {
  err << "korvane: interrupted\n";
  return 1;
}

InterruptWatch::InterruptWatch(std::chrono::milliseconds backstop) {
  Context ctx = Context::WithCancel(Context::Background());
  {
    std::lock_guard g(State().mu);
    State().ctx = ctx;
  }
  thread_ = std::jthread([ctx, backstop](std::stop_token st) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    while (!st.stop_requested()) {
      timespec tick{0, 50'000'000};  // wake now and then to see a stop request or the backstop
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) {
        if (deadline) Backstop();  // a second signal: the operator insists
        deadline = std::chrono::steady_clock::now() + backstop;
        ctx.Cancel();
        continue;
      }
      if (deadline && std::chrono::steady_clock::now() >= *deadline) Backstop();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  thread_.request_stop();
  // Joined before the context is withdrawn, so the thread is gone by then and Backstop can no
  // longer start.
  thread_.join();
  std::lock_guard g(State().mu);
  State().ctx.reset();
}

RemoveOnInterrupt::RemoveOnInterrupt(std::string path) {
  Shared& s = State();
  std::lock_guard g(s.mu);
  // Keyed by number, not by path, so the same path can be registered twice and withdrawn
  // separately.
  id_ = ++s.next_id;
  s.removes.emplace(id_, std::move(path));
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  Shared& s = State();
  std::lock_guard g(s.mu);
  s.removes.erase(id_);
}

Tool Interruptible(Tool tool) {
  return [tool = std::move(tool)](const std::vector<std::string>& args, std::ostream& out,
                                  std::ostream& err) {
    InterruptWatch watch;
    return tool(args, out, err);
  };
}

}  // namespace korvane::cmd
