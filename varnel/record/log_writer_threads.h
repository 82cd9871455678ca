// The sync and flush threads ("wal-sync", "wal-write") of a store's log writers, kept for the
// store's life. A store rotates its log every few seconds under load; each log file's writer
// runs its two loops on these instead of starting and joining two threads per file.
//
// One writer holds them at a time, from Acquire to Release. Under the standalone manager a log
// writer closes before the next one opens, so each writer finds them free; where writers
// overlap, Acquire refuses the second and it starts threads of its own.
//
// Thread-safety: all methods may be called from any thread except the two threads themselves.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace varnel::record {

class LogWriterThreads {
 public:
  LogWriterThreads() = default;
  LogWriterThreads(const LogWriterThreads&) = delete;
  LogWriterThreads& operator=(const LogWriterThreads&) = delete;
  // Ends and joins the threads. REQUIRES: no writer holds them.
  ~LogWriterThreads();

  // Runs sync_loop on the sync thread and flush_loop on the flush thread (starting both the
  // first time); false, running nothing, when a writer holds them already.
  bool Acquire(std::function<void()> sync_loop, std::function<void()> flush_loop);
  // Waits until both loops given to Acquire have returned, then frees the threads for the next
  // writer. REQUIRES: Acquire returned true, and the loops have been told to end.
  void Release();

 private:
  struct Slot {
    std::thread thread;
    std::function<void()> loop;  // guarded by mu_: handed over, not yet taken
    bool busy = false;           // guarded by mu_: a loop is handed over or running
  };
  void Run(Slot* slot, const char* name);

  std::mutex mu_;
  std::condition_variable work_;  // the threads wait here for a loop or the end
  std::condition_variable idle_;  // Release waits here for both loops to return
  Slot sync_;
  Slot flush_;
  bool held_ = false;
  bool stop_ = false;
};

}  // namespace varnel::record
