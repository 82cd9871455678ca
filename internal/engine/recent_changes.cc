#include "internal/engine/recent_changes.h"

#include <time.h>

#include <algorithm>
#include <mutex>

#include "platform/sync/futex.h"

namespace korvane::engine {

namespace {

// Changes read from the store per extension: more than a burst of writes brings, so that a
// catching-up follower at the end is not read for change by change.
constexpr int kExtend = 256;
// A follower that waits longer than this for another's extension reads the store itself.
constexpr long kWaitNs = 20'000'000;
// Rounds of extending or waiting before a follower gives up on the stretch.
constexpr int kRounds = 3;

size_t Footprint(const ::korvane::v1::ChangeEvent& e) { return e.ByteSizeLong() + 256; }

}  // namespace

bool RecentChanges::Serve(uint64_t after, uint64_t durable, int max,
                          std::vector<::korvane::v1::ChangeEvent>* out) const {
  std::shared_lock l(mu_);
  if (pages_.empty() || after < lo_) return false;
  const bool whole = hi_ >= durable;
  const uint64_t upto = std::min(durable, hi_);
  // The first page holding numbers after `after`.
  auto page = std::upper_bound(pages_.begin(), pages_.end(), after,
                               [](uint64_t a, const auto& p) { return a < p->hi; });
  const size_t start = out->size();
  for (; page != pages_.end() && out->size() - start < static_cast<size_t>(max); ++page) {
    const auto& events = (*page)->events;
    auto e = std::upper_bound(events.begin(), events.end(), after,
                              [](uint64_t a, const auto& ev) { return a < ev.sequence(); });
    for (; e != events.end() && out->size() - start < static_cast<size_t>(max); ++e) {
      if (e->sequence() > upto) break;
      out->push_back(*e);
    }
  }
  if (whole || out->size() - start == static_cast<size_t>(max)) return true;
  out->resize(start);
  return false;
}

void RecentChanges::Extend(uint64_t after, uint64_t durable, const Reader& read) {
  uint64_t from, epoch;
  bool over;
  {
    std::shared_lock l(mu_);
    over = pages_.empty() || hi_ < after;
    from = over ? after : hi_;
    epoch = epoch_;
  }
  if (from >= durable) return;
  auto r = read(from, durable, kExtend);
  if (!r) return;
  auto page = std::make_shared<Page>();
  page->lo = from;
  page->hi = r->size() < static_cast<size_t>(kExtend) ? durable : r->back().sequence();
  // One read may bring a few hundred changes of records of megabytes each: the page ends where
  // the bound would be passed, with at least one change so that the end still moves.
  size_t kept = 0;
  for (const auto& e : *r) {
    const size_t b = Footprint(e);
    if (kept > 0 && page->bytes + b > max_bytes_) {
      r->resize(kept);
      page->hi = r->back().sequence();
      break;
    }
    page->bytes += b;
    kept++;
  }
  page->events = std::move(*r);
  std::unique_lock l(mu_);
  if (epoch != epoch_) return;
  if (over) {
    pages_.clear();
    lo_ = from;
    events_ = bytes_ = 0;
  }
  events_ += page->events.size();
  bytes_ += page->bytes;
  hi_ = page->hi;
  pages_.push_back(std::move(page));
  while (pages_.size() > 1 && (events_ > max_events_ || bytes_ > max_bytes_)) {
    events_ -= pages_.front()->events.size();
    bytes_ -= pages_.front()->bytes;
    pages_.pop_front();
    lo_ = pages_.front()->lo;
  }
}

bool RecentChanges::TryExtend(uint64_t after, uint64_t durable, const Reader& read) {
  if (extending_.exchange(true)) return false;
  Extend(after, durable, read);
  extending_.store(false);
  published_.fetch_add(1);
  if (sleepers_.load() > 0) platform::sync::FutexWakeAll(&published_);
  return true;
}

void RecentChanges::Warm(uint64_t after, uint64_t durable, const Reader& read) {
  {
    // The followers to be woken are at the held end, whatever the cursor of this one.
    std::shared_lock l(mu_);
    if (!pages_.empty()) after = std::min(after, hi_);
  }
  if (after < durable) (void)TryExtend(after, durable, read);
}

size_t RecentChanges::HeldBytes() const {
  std::shared_lock l(mu_);
  return bytes_;
}

void RecentChanges::Clear() {
  std::unique_lock l(mu_);
  pages_.clear();
  lo_ = hi_ = 0;
  events_ = bytes_ = 0;
  epoch_++;
}

bool RecentChanges::Get(uint64_t after, uint64_t durable, int max, const Reader& read,
                        std::vector<::korvane::v1::ChangeEvent>* out) {
  for (int round = 0; round < kRounds; round++) {
    if (Serve(after, durable, max, out)) return true;
    {
      // Only a follower at or past the held end brings it forward; one behind it is catching up
      // and reads the store.
      std::shared_lock l(mu_);
      if (!pages_.empty() && after < lo_) return false;
    }
    if (TryExtend(after, durable, read)) continue;
    // Ordered with the extender's clear, then bump: either the word has moved by the time this
    // sleeps, or the extension is still running and its bump wakes this.
    sleepers_.fetch_add(1);
    const uint32_t seen = published_.load();
    if (extending_.load()) {
      timespec rel{0, kWaitNs};
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&published_), FUTEX_WAIT_PRIVATE, seen, &rel,
              nullptr, 0);
    }
    sleepers_.fetch_sub(1);
  }
  return Serve(after, durable, max, out);
}

}  // namespace korvane::engine
