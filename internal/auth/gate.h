// The one door of every transport: limits failed attempts per client address, checks the token,
// and limits each token's request rate per client address.
//
// Failed attempts regain one try every 6 s up to 10 per address; once they are spent, every
// token from that address (a valid one too) is refused as rate limited until the wait is over.
// A token with rate limit r starts each address with 2r requests in hand and regains r a second.
// Both limits share one keyed limiter, in memory only.
//
// An admitted call reads the limiter's clock once and the wall clock once, allocates nothing,
// and writes no memory shared with other threads' calls of the same token but the rate bucket of
// its own address: an address without a failed attempt in the last 6 s is known unblocked from
// one relaxed load, without the limiter.
//
// Thread-safety: one gate serves every request thread at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/auth/principal.h"
#include "internal/ratelimit/limiter.h"
#include "platform/errors/errors.h"
#include "platform/sync/sync.h"

namespace korvane::auth {

// What the gate checks presented token texts against: the token store in the server.
class TokenAuthenticator {
 public:
  virtual ~TokenAuthenticator() = default;
  // Every failure is kind Unauthenticated, "UNAUTHENTICATED", "missing or invalid token".
  virtual Result<Principal> Authenticate(std::string_view text) const = 0;
  // The same principal, shared; the token store hands out one it keeps, so that admitting a call
  // costs no copy and no allocation. By default a copy of Authenticate's.
  virtual Result<std::shared_ptr<const Principal>> Admit(std::string_view text) const;
};

// The refusal of both limits: kind ResourceExhausted, "RATE_LIMITED", "too many requests; retry
// after WAIT" with the wait rounded to the millisecond, and the exact wait as retry_after.
[[nodiscard]] Error RateLimited(std::chrono::nanoseconds wait);

// One attempt regained every 6 s, ten in hand.
inline constexpr ratelimit::Limit kFailedAttemptLimit{1.0 / 6, 10};

// The current time in Unix milliseconds.
int64_t SystemNowMillis();

class Gate {
 public:
  // tokens must outlive the gate. time: the limiter's clock (nullptr: the steady clock);
  // now_ms: the wall clock that marks token use (empty: the system clock).
  explicit Gate(const TokenAuthenticator* tokens, platform::sync::TimeSource* time = nullptr,
                std::function<int64_t()> now_ms = {});
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // The principal of the token text presented from address, or the refusal: rate limited when
  // the address has spent its failed attempts, the store's refusal (each one charged to the
  // address), or the token's own rate refusal.
  Result<std::shared_ptr<const Principal>> Admit(std::string_view text, std::string_view address);
  // The same as a copy of the principal.
  Result<Principal> Authenticate(std::string_view text, std::string_view address);
  // Marks a use of the principal's token (also when then refused) and charges its rate.
  [[nodiscard]] Error Charge(const Principal& principal, std::string_view address) {
    return Charge(principal, address, limiter_.Now());
  }

  const ratelimit::Limiter& limiter() const { return limiter_; }

 private:
  // Addresses share these by hash: each holds the latest limiter time, in clock ticks, at which
  // a failed attempt from one of its addresses was charged (kNever: none).
  static constexpr size_t kFailureSlots = 1024;
  static constexpr int64_t kNever = INT64_MIN;

  Error Charge(const Principal& principal, std::string_view address,
               platform::sync::Clock::time_point now);
  std::atomic<int64_t>& FailureSlot(std::string_view address);

  const TokenAuthenticator* const tokens_;
  const std::function<int64_t()> now_ms_;
  ratelimit::Limiter limiter_;
  std::array<std::atomic<int64_t>, kFailureSlots> failures_;
};

}  // namespace korvane::auth
