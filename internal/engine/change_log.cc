#include "internal/engine/change_log.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "platform/sync/futex.h"

namespace korvane::engine {

using platform::sync::MutexLock;

namespace {

// Blocks while *word == expected, at most until the deadline; may return early.
void FutexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected,
                    std::optional<platform::sync::Clock::time_point> deadline) {
  if (!deadline) {
    platform::sync::FutexWait(word, expected);
    return;
  }
  const auto left = *deadline - platform::sync::Clock::now();
  if (left <= platform::sync::Clock::duration::zero()) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec rel{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &rel, nullptr,
          0);
}

}  // namespace

void ChangeLog::Init(uint64_t last, uint64_t gap_from, uint64_t gap_to) {
  {
    MutexLock l(mu_);
    durable_.store(std::max(last, gap_to), std::memory_order_release);
    next_ = durable_.load(std::memory_order_relaxed) + 1;
    gap_from_ = gap_from;
    gap_to_ = gap_to;
    woken_.store(durable_.load(std::memory_order_relaxed));
  }
  WakeAll();
}

uint64_t ChangeLog::Reserve(uint64_t n) {
  MutexLock l(mu_);
  uint64_t first = next_;
  next_ += n;
  pending_.push_back(first);
  return first;
}

void ChangeLog::Settle(uint64_t first) {
  bool rose = false;
  {
    MutexLock l(mu_);
    settled_.insert(first);
    while (!pending_.empty() && settled_.erase(pending_.front()) > 0) pending_.pop_front();
    uint64_t candidate = pending_.empty() ? next_ - 1 : pending_.front() - 1;
    if (candidate > durable_.load(std::memory_order_relaxed)) {
      durable_.store(candidate, std::memory_order_release);
      rose = true;
    }
  }
  if (!rose) return;
  // One sleeper only, outside the mutex: it wakes the rest once it has run the shared work.
  // Sequentially consistent with the waiter's count, word and durable reads: either it sees the
  // new word or this sees it counted and wakes one of those counted; each of them, woken or
  // not, sees the new number before it sleeps again and wakes the others.
  word_.fetch_add(1);
  if (sleepers_.load() > 0) platform::sync::FutexWake(&word_, 1);
}

void ChangeLog::WakeAll() {
  // Sequentially consistent with the waiter's count, word and durable reads: either it sees the
  // new word or this sees it counted and wakes it.
  word_.fetch_add(1);
  if (sleepers_.load() > 0) platform::sync::FutexWakeAll(&word_);
}

void ChangeLog::WakeRest(uint64_t durable) {
  uint64_t w = woken_.load();
  do {
    if (w >= durable) return;
  } while (!woken_.compare_exchange_weak(w, durable));
  WakeAll();
}

void ChangeLog::Lead(uint64_t after, uint64_t durable, const FirstFn& first) {
  if (woken_.load() >= durable) return;
  if (first) first(after, durable);
  WakeRest(durable);
}

uint64_t ChangeLog::GapFrom() {
  MutexLock l(mu_);
  return gap_from_;
}

uint64_t ChangeLog::GapTo() {
  MutexLock l(mu_);
  return gap_to_;
}

platform::Error ChangeLog::Wait(const platform::sync::Context& ctx, uint64_t after,
                                const FirstFn& first) {
  if (after < Durable()) return platform::Error();
  uint64_t id = ctx.AfterFunc([this] { WakeAll(); });
  const std::optional<platform::sync::Clock::time_point> deadline = ctx.Deadline();
  platform::Error err;
  uint64_t durable;
  sleepers_.fetch_add(1);
  for (bool slept = false;; slept = true) {
    const uint32_t seen = word_.load();
    durable = durable_.load();
    if (after < durable) break;
    err = ctx.Err();
    // Staying (a cursor ahead of the log) or leaving on the context's end: one woken for a rise
    // passes the wake-up on, or the others would sleep through it. A caller whose context ended
    // (its stream closing, the server stopping) leaves the reading to the others.
    if (slept) Lead(after, durable, err ? nullptr : first);
    if (err) break;
    FutexWaitUntil(&word_, seen, deadline);
  }
  sleepers_.fetch_sub(1);
  if (id != 0) ctx.StopAfterFunc(id);
  Lead(after, durable, err ? nullptr : first);
  return err;
}

}  // namespace korvane::engine
