#include "internal/auth/gate.h"

#include <string>

#include "internal/dberr/dberr.h"
#include "platform/text/text.h"

namespace korvane::auth {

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

Gate::Gate(const TokenAuthenticator* tokens, platform::sync::TimeSource* time,
           std::function<int64_t()> now_ms)
    : tokens_(tokens),
      now_ms_(now_ms ? std::move(now_ms) : std::function<int64_t()>(SystemNowMillis)),
      limiter_(0, time) {}

Result<Principal> Gate::Authenticate(std::string_view text, std::string_view address) {
  std::string fail_key;
  fail_key.reserve(5 + address.size());
  fail_key.append("fail|").append(address);
  if (ratelimit::Decision d = limiter_.Blocked(fail_key); !d.ok) {
    return platform::Unexpected(RateLimited(d.wait));
  }
  Result<Principal> p = tokens_->Authenticate(text);
  if (!p) {
    (void)limiter_.Allow(fail_key, kFailedAttemptLimit);
    return p;
  }
  if (Error err = Charge(*p, address); err) return platform::Unexpected(std::move(err));
  return p;
}

Error Gate::Charge(const Principal& principal, std::string_view address) {
  principal.Touch(now_ms_());
  if (principal.rate_limit == 0) return {};
  std::string key;
  key.reserve(principal.token_id.size() + 1 + address.size());
  key.append(principal.token_id).append("|").append(address);
  if (ratelimit::Decision d = limiter_.Allow(key, ratelimit::PerSecond(principal.rate_limit));
      !d.ok) {
    return RateLimited(d.wait);
  }
  return {};
}

}  // namespace korvane::auth
