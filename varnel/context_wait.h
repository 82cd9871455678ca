// Condition waits that a caller's context can end.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/sync/sync.h"
#include "varnel/internal/base/context.h"

namespace varnel {

// Waits on cv, with l locked on its mutex, until pred holds (true) or ctx ends first (false).
// A null ctx never ends. The cancellation wake-up takes the mutex, so it cannot slip in between
// a check of pred and the wait.
template <class Pred>
bool WaitWithContext(base::Context* ctx, std::unique_lock<std::mutex>& l,
                     std::condition_variable& cv, Pred pred) {
  if (ctx == nullptr) {
    cv.wait(l, pred);
    return true;
  }
  std::mutex* m = l.mutex();
  l.unlock();
  const uint64_t id = ctx->AfterFunc([m, &cv] {
    std::lock_guard g(*m);
    cv.notify_all();
  });
  l.lock();
  const auto deadline = ctx->Deadline();
  bool ok = true;
  for (;;) {
    if (pred()) break;
    if (ctx->Done()) {
      ok = false;
      break;
    }
    if (deadline) {
      cv.wait_until(l, *deadline);
    } else {
      cv.wait(l);
    }
  }
  // StopAfterFunc waits for a running callback, which takes the mutex.
  l.unlock();
  ctx->StopAfterFunc(id);
  l.lock();
  return ok;
}

}  // namespace varnel
