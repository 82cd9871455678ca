#include "internal/auth/gate.h"

#include <algorithm>
#include <string>

#include "internal/dberr/dberr.h"
#include "platform/text/text.h"

namespace korvane::auth {

namespace {

// a + b + c in buf when it fits, else in spill; the keys of a call then cost no allocation.
template <size_t N>
std::string_view Concat(char (&buf)[N], std::string& spill, std::string_view a, std::string_view b,
                        std::string_view c) {
  const size_t n = a.size() + b.size() + c.size();
  if (n > N) {
    spill.reserve(n);
    spill.append(a).append(b).append(c);
    return spill;
  }
  char* p = std::copy(a.begin(), a.end(), buf);
  p = std::copy(b.begin(), b.end(), p);
  std::copy(c.begin(), c.end(), p);
  return std::string_view(buf, n);
}

}  // namespace

Error RateLimited(std::chrono::nanoseconds wait) {
  // Rounded to the nearest millisecond, halves away from zero (waits are never negative).
  const int64_t ms = (wait.count() + 500000) / 1000000;
  std::string msg = "too many requests; retry after " + platform::text::FormatCompactMillis(ms);
  return dberr::ToError(
      dberr::Error(dberr::Kind::ResourceExhausted, "RATE_LIMITED", std::move(msg), wait));
}

int64_t SystemNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::shared_ptr<const Principal>> TokenAuthenticator::Admit(std::string_view text) const {
  Result<Principal> p = Authenticate(text);
  if (!p) return platform::Unexpected(p.error());
  return std::make_shared<const Principal>(std::move(*p));
}

Gate::Gate(const TokenAuthenticator* tokens, platform::sync::TimeSource* time,
           std::function<int64_t()> now_ms)
    : tokens_(tokens),
      now_ms_(now_ms ? std::move(now_ms) : std::function<int64_t()>(SystemNowMillis)),
      limiter_(0, time) {
  for (auto& f : failures_) f.store(kNever, std::memory_order_relaxed);
}

std::atomic<int64_t>& Gate::FailureSlot(std::string_view address) {
  return failures_[std::hash<std::string_view>()(address) % kFailureSlots];
}

Result<std::shared_ptr<const Principal>> Gate::Admit(std::string_view text,
                                                     std::string_view address) {
  using platform::sync::Clock;
  // A bucket's level never falls below zero and regains a whole attempt in 6 s, so an address
  // whose slot saw no failure for longer is not blocked; the margin covers the rounding of the
  // refill. Relaxed: the slot only spares the limiter's look-up, which takes its own lock; a call
  // racing a failure may be ordered either way, as with the look-up itself.
  static constexpr Clock::duration kUnblockedAfter =
      std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1 / kFailedAttemptLimit.rate)) +
      std::chrono::milliseconds(1);
  const Clock::time_point now = limiter_.Now();
  std::atomic<int64_t>& slot = FailureSlot(address);
  char buf[128];
  std::string spill;
  std::string_view fail_key;
  const int64_t failed = slot.load(std::memory_order_relaxed);
  if (failed != kNever && now - Clock::time_point(Clock::duration(failed)) < kUnblockedAfter) {
    fail_key = Concat(buf, spill, "fail|", address, "");
    if (ratelimit::Decision d = limiter_.Blocked(fail_key, now); !d.ok) {
      return platform::Unexpected(RateLimited(d.wait));
    }
  }
  Result<std::shared_ptr<const Principal>> p = tokens_->Admit(text);
  if (!p) {
    if (fail_key.empty()) fail_key = Concat(buf, spill, "fail|", address, "");
    (void)limiter_.Allow(fail_key, kFailedAttemptLimit, now);
    // The slot keeps the latest time charged, which is at least the bucket's own.
    const int64_t ticks = now.time_since_epoch().count();
    int64_t seen = slot.load(std::memory_order_relaxed);
    while ((seen == kNever || seen < ticks) &&
           !slot.compare_exchange_weak(seen, ticks, std::memory_order_relaxed)) {
    }
    return p;
  }
  if (Error err = Charge(**p, address, now); err) return platform::Unexpected(std::move(err));
  return p;
}

Result<Principal> Gate::Authenticate(std::string_view text, std::string_view address) {
  Result<std::shared_ptr<const Principal>> p = Admit(text, address);
  if (!p) return platform::Unexpected(p.error());
  return **p;
}

Error Gate::Charge(const Principal& principal, std::string_view address,
                   platform::sync::Clock::time_point now) {
  principal.Touch(now_ms_());
  if (principal.rate_limit == 0) return {};
  char buf[128];
  std::string spill;
  const std::string_view key = Concat(buf, spill, principal.token_id, "|", address);
  if (ratelimit::Decision d = limiter_.Allow(key, ratelimit::PerSecond(principal.rate_limit), now);
      !d.ok) {
    return RateLimited(d.wait);
  }
  return {};
}

}  // namespace korvane::auth
