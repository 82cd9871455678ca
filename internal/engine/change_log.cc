#include "internal/engine/change_log.h"

#include <algorithm>

namespace korvane::engine {

using platform::sync::MutexLock;

void ChangeLog::Init(uint64_t last, uint64_t gap_from, uint64_t gap_to) {
  MutexLock l(mu_);
  durable_ = std::max(last, gap_to);
  next_ = durable_ + 1;
  gap_from_ = gap_from;
  gap_to_ = gap_to;
}

uint64_t ChangeLog::Reserve(uint64_t n) {
  MutexLock l(mu_);
  uint64_t first = next_;
  next_ += n;
  pending_.push_back(first);
  return first;
}

void ChangeLog::Settle(uint64_t first) {
  MutexLock l(mu_);
  settled_.insert(first);
  while (!pending_.empty() && settled_.erase(pending_.front()) > 0) pending_.pop_front();
  uint64_t candidate = pending_.empty() ? next_ - 1 : pending_.front() - 1;
  if (candidate > durable_) {
    durable_ = candidate;
    generation_++;
    wake_.Broadcast();
  }
}

uint64_t ChangeLog::Durable() {
  MutexLock l(mu_);
  return durable_;
}

uint64_t ChangeLog::GapFrom() {
  MutexLock l(mu_);
  return gap_from_;
}

uint64_t ChangeLog::GapTo() {
  MutexLock l(mu_);
  return gap_to_;
}

platform::Error ChangeLog::Wait(const platform::sync::Context& ctx, uint64_t after) {
  uint64_t id = ctx.AfterFunc([this] {
    MutexLock l(mu_);
    wake_.Broadcast();
  });
  platform::Error err;
  {
    MutexLock l(mu_);
    std::optional<platform::sync::Clock::time_point> deadline = ctx.Deadline();
    while (after >= durable_) {
      if (err = ctx.Err(); err) break;
      if (deadline) {
        wake_.WaitUntil(mu_, *deadline);
      } else {
        wake_.Wait(mu_);
      }
    }
  }
  if (id != 0) ctx.StopAfterFunc(id);
  return err;
}

}  // namespace korvane::engine
