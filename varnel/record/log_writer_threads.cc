#include "varnel/record/log_writer_threads.h"

#include <pthread.h>

#include "platform/sync/sync.h"

namespace varnel::record {

LogWriterThreads::~LogWriterThreads() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
    work_.notify_all();
  }
  if (sync_.thread.joinable()) sync_.thread.join();
  if (flush_.thread.joinable()) flush_.thread.join();
}

bool LogWriterThreads::Acquire(std::function<void()> sync_loop, std::function<void()> flush_loop) {
  std::lock_guard l(mu_);
  if (held_ || stop_) return false;
  held_ = true;
  sync_.loop = std::move(sync_loop);
  flush_.loop = std::move(flush_loop);
  sync_.busy = flush_.busy = true;
  if (!sync_.thread.joinable()) {
    // Under mu_: neither thread looks at its slot before its handle is stored.
    sync_.thread = std::thread([this] { Run(&sync_, "wal-sync"); });
    flush_.thread = std::thread([this] { Run(&flush_, "wal-write"); });
  } else {
    work_.notify_all();
  }
  return true;
}

void LogWriterThreads::Release() {
  std::unique_lock l(mu_);
  idle_.wait(l, [this] { return !sync_.busy && !flush_.busy; });
  held_ = false;
}

void LogWriterThreads::Run(Slot* slot, const char* name) {
  pthread_setname_np(pthread_self(), name);
  // Every synced commit waits on these two, and each runs only briefly between waits: short
  // slices let them run soon after a sync or write returns, ahead of the committers that a sync
  // released (and whose work would otherwise delay the next sync).
  platform::sync::PreferShortSlices();
  std::unique_lock l(mu_);
  for (;;) {
    work_.wait(l, [&] { return slot->loop != nullptr || stop_; });
    if (slot->loop == nullptr) return;
    std::function<void()> loop = std::move(slot->loop);
    slot->loop = nullptr;
    l.unlock();
    loop();
    loop = nullptr;  // its captures go before the writer is told the threads are free
    l.lock();
    slot->busy = false;
    idle_.notify_all();
  }
}

}  // namespace varnel::record
