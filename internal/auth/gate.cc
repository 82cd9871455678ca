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

Gate::Gate(const TokenAuthenticator* tokens, platform::sync::TimeSource* time,
           std::function<int64_t()> now_ms)
    : tokens_(tokens),
      now_ms_(now_ms ? std::move(now_ms) : std::function<int64_t()>(SystemNowMillis)),
      limiter_(0, time) {}

Result<Principal> Gate::Authenticate(std::string_view text, std::string_view address) {
  char buf[128];
  std::string spill;
  const std::string_view fail_key = Concat(buf, spill, "fail|", address, "");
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
  char buf[128];
  std::string spill;
  const std::string_view key = Concat(buf, spill, principal.token_id, "|", address);
  if (ratelimit::Decision d = limiter_.Allow(key, ratelimit::PerSecond(principal.rate_limit));
      !d.ok) {
    return RateLimited(d.wait);
  }
  return {};
}

}  // namespace korvane::auth
