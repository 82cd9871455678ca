// The newest stretch of the change log, decoded once and shared by the followers at its end.
//
// A write wakes every follower at once; without this each would scan the store for the same
// few changes, and the scans' iterator set-up, decoding and allocation would be paid a hundred
// times per write. The stretch is immutable once published and covers a range of numbers
// (lo, hi] completely: it holds every change the log has there, so a follower whose cursor lies
// inside it is answered from memory, and one behind it reads the store as before. Only
// durable numbers are published, so what it holds never changes; numbers that carry no change
// (a restore's gap, failed writes) are simply absent. Bounded in events and bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "korvane/v1/data.pb.h"
#include "platform/errors/errors.h"

namespace korvane::engine {

class RecentChanges {
 public:
  // Reads up to max changes of the store numbered in (after, upto], in order.
  using Reader = std::function<platform::Result<std::vector<::korvane::v1::ChangeEvent>>(
      uint64_t after, uint64_t upto, int max)>;

  RecentChanges(size_t max_events, size_t max_bytes)
      : max_events_(max_events), max_bytes_(max_bytes) {}
  RecentChanges(const RecentChanges&) = delete;
  RecentChanges& operator=(const RecentChanges&) = delete;

  // Up to max changes in (after, durable] appended to out, true when they are all of them
  // (or max of them). False, with out untouched, when after lies outside what is held and
  // cannot be brought in by extending the held stretch from its end; the caller reads the
  // store then. read extends the stretch; one caller at a time runs it, the rest wait for
  // its result a bounded time and then read the store themselves.
  // REQUIRES: durable is a number the log has reached (its durable number now or earlier).
  bool Get(uint64_t after, uint64_t durable, int max, const Reader& read,
           std::vector<::korvane::v1::ChangeEvent>* out);

  // Brings the held stretch up to durable for the followers woken next, unless another
  // caller is doing so; after is the caller's cursor, where the stretch starts when it holds
  // nothing.
  void Warm(uint64_t after, uint64_t durable, const Reader& read);

  // Forgets what is held, for a log whose stored changes were rewritten; an extension read
  // before this is not published.
  void Clear();

  // The footprint of what is held: at most the byte bound, or one change when that alone
  // passes it.
  size_t HeldBytes() const;

 private:
  struct Page {
    uint64_t lo = 0;  // exclusive
    uint64_t hi = 0;  // inclusive
    std::vector<::korvane::v1::ChangeEvent> events;
    size_t bytes = 0;
  };
  using Pages = std::deque<std::shared_ptr<const Page>>;

  // Copies what is held after `after`; false when the pages do not cover (after, min(durable,
  // max changes)].
  bool Serve(uint64_t after, uint64_t durable, int max,
             std::vector<::korvane::v1::ChangeEvent>* out) const;
  // Reads the store from the held end (or from `after`, starting over, when the end lies
  // before it) and publishes the result. Errors leave the pages as they were.
  void Extend(uint64_t after, uint64_t durable, const Reader& read);
  // Extends unless another caller is extending, and wakes those waiting for it; false when
  // another is.
  bool TryExtend(uint64_t after, uint64_t durable, const Reader& read);

  const size_t max_events_;
  const size_t max_bytes_;
  mutable std::shared_mutex mu_;
  Pages pages_;  // consecutive: each page's lo is the previous page's hi
  uint64_t lo_ = 0, hi_ = 0;
  size_t events_ = 0, bytes_ = 0;
  uint64_t epoch_ = 0;  // rises with every Clear
  // One extension at a time; the others sleep on the word until it is published.
  std::atomic<bool> extending_{false};
  std::atomic<uint32_t> published_{0};
  std::atomic<uint32_t> sleepers_{0};
};

}  // namespace korvane::engine
