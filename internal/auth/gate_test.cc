#include "internal/auth/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/dberr/dberr.h"
#include "platform/testutil/testutil.h"

namespace korvane::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Token texts that authenticate, each with its own principal.
class FakeTokens final : public TokenAuthenticator {
 public:
  Principal& Add(std::string text, std::string id, uint32_t rate) {
    Principal p;
    p.token_id = std::move(id);
    p.name = "tok";
    p.role = pb::ROLE_SERVER;
    p.rate_limit = rate;
    p.used = std::make_shared<std::atomic<int64_t>>(0);
    return tokens_[std::move(text)] = std::move(p);
  }
  Result<Principal> Authenticate(std::string_view text) const override {
    auto it = tokens_.find(text);
    if (it == tokens_.end()) {
      return platform::Unexpected(
          dberr::New(dberr::Kind::Unauthenticated, "UNAUTHENTICATED", "missing or invalid token"));
    }
    return it->second;
  }

 private:
  std::map<std::string, Principal, std::less<>> tokens_;
};

struct Fixture {
  FakeTokens tokens;
  platform::sync::ManualTimeSource clock;
  int64_t now_ms = 1'700'000'000'000;
  Gate gate{&tokens, &clock, [this] { return now_ms; }};
};

void ExpectRefusal(const Result<Principal>& r, dberr::Kind kind, std::string_view reason) {
  ASSERT_FALSE(r.has_value());
  auto e = dberr::As(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->kind, kind);
  EXPECT_EQ(e->reason, reason);
}

TEST(RateLimited, MessageAndRetry) {
  struct Case {
    std::chrono::nanoseconds wait;
    const char* msg;
  } cases[] = {
      {milliseconds(1), "too many requests; retry after 1ms"},
      {std::chrono::microseconds(249500), "too many requests; retry after 250ms"},
      {std::chrono::microseconds(249499), "too many requests; retry after 249ms"},
      {std::chrono::nanoseconds(5999999999), "too many requests; retry after 6s"},
      {milliseconds(1500), "too many requests; retry after 1.5s"},
      {seconds(100), "too many requests; retry after 1m40s"},
  };
  for (const Case& c : cases) {
    Error err = RateLimited(c.wait);
    EXPECT_EQ(err.Message(), c.msg);
    auto e = dberr::As(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, dberr::Kind::ResourceExhausted);
    EXPECT_EQ(e->reason, "RATE_LIMITED");
    EXPECT_EQ(e->retry_after, c.wait);
  }
}

TEST(Gate, FailedAttemptsBlockTheAddressOnly) {
  Fixture f;
  f.tokens.Add("good", "id1", 0);
  for (int i = 0; i < 10; i++) {
    // Every failure counts, the empty text too.
    ExpectRefusal(f.gate.Authenticate(i == 0 ? "" : "bad", "10.0.0.1"),
                  dberr::Kind::Unauthenticated, "UNAUTHENTICATED");
  }
  Result<Principal> r = f.gate.Authenticate("good", "10.0.0.1");
  ExpectRefusal(r, dberr::Kind::ResourceExhausted, "RATE_LIMITED");
  EXPECT_NEAR(dberr::As(r.error())->retry_after.count(), 6e9, 1e3);
  EXPECT_EQ(r.error().Message(), "too many requests; retry after 6s");
  ASSERT_OK(f.gate.Authenticate("good", "10.0.0.2"));

  // A refused attempt is not charged, so the wait runs down as the clock moves.
  f.clock.Advance(seconds(3));
  r = f.gate.Authenticate("good", "10.0.0.1");
  ExpectRefusal(r, dberr::Kind::ResourceExhausted, "RATE_LIMITED");
  EXPECT_NEAR(dberr::As(r.error())->retry_after.count(), 3e9, 1e3);
  f.clock.Advance(milliseconds(3001));
  ASSERT_OK(f.gate.Authenticate("good", "10.0.0.1"));
  // A success resets nothing: one more failure spends the regained attempt.
  ExpectRefusal(f.gate.Authenticate("bad", "10.0.0.1"), dberr::Kind::Unauthenticated,
                "UNAUTHENTICATED");
  ExpectRefusal(f.gate.Authenticate("good", "10.0.0.1"), dberr::Kind::ResourceExhausted,
                "RATE_LIMITED");
}

TEST(Gate, AddressesBesideABlockedOneAreNotBlocked) {
  // More addresses than the gate keeps failure marks for, so that blocked and clean ones share
  // marks: a shared mark only sends the clean address to the limiter, which admits it.
  Fixture f;
  f.tokens.Add("good", "id1", 0);
  constexpr int kAddresses = 3000;
  for (int a = 0; a < kAddresses; a += 2) {
    for (int i = 0; i < 10; i++) (void)f.gate.Authenticate("bad", "10.1." + std::to_string(a));
  }
  for (int a = 0; a < kAddresses; a++) {
    Result<Principal> r = f.gate.Authenticate("good", "10.1." + std::to_string(a));
    EXPECT_EQ(r.has_value(), a % 2 == 1) << a;
  }
  // Past the wait every address is admitted again, whatever its mark.
  f.clock.Advance(seconds(6) + milliseconds(1));
  for (int a = 0; a < kAddresses; a += 2) {
    ASSERT_OK(f.gate.Authenticate("good", "10.1." + std::to_string(a)));
  }
}

TEST(Gate, TokenRatePerAddress) {
  Fixture f;
  Principal& p = f.tokens.Add("t", "id1", 1);
  ASSERT_OK(f.gate.Authenticate("t", "a"));
  ASSERT_OK(f.gate.Authenticate("t", "a"));
  Result<Principal> r = f.gate.Authenticate("t", "a");
  ExpectRefusal(r, dberr::Kind::ResourceExhausted, "RATE_LIMITED");
  EXPECT_EQ(dberr::As(r.error())->retry_after, seconds(1));
  ASSERT_OK(f.gate.Authenticate("t", "b"));
  ASSERT_OK(f.gate.Authenticate("t", "b"));
  ExpectRefusal(f.gate.Authenticate("t", "b"), dberr::Kind::ResourceExhausted, "RATE_LIMITED");
  f.clock.Advance(seconds(1));
  ASSERT_OK(f.gate.Authenticate("t", "a"));

  // A refusal by its own rate still moves the last use.
  f.now_ms += 5000;
  ExpectRefusal(f.gate.Authenticate("t", "a"), dberr::Kind::ResourceExhausted, "RATE_LIMITED");
  EXPECT_EQ(p.used->load(), f.now_ms);
  // Rate refusals are not failed attempts: only the two rate buckets exist.
  EXPECT_EQ(f.gate.limiter().Len(), 2u);
}

TEST(Gate, UnlimitedTokenAndTouchOncePerSecond) {
  Fixture f;
  Principal& p = f.tokens.Add("s", "srv", 0);
  for (int i = 0; i < 1000; i++) ASSERT_OK(f.gate.Authenticate("s", "a"));
  EXPECT_EQ(f.gate.limiter().Len(), 0u);
  EXPECT_EQ(p.used->load(), f.now_ms);
  const int64_t first = f.now_ms;
  f.now_ms += 999;
  ASSERT_OK(f.gate.Charge(p, "a"));
  EXPECT_EQ(p.used->load(), first);
  f.now_ms += 1;
  ASSERT_OK(f.gate.Charge(p, "a"));
  EXPECT_EQ(p.used->load(), f.now_ms);
}

TEST(Gate, ConcurrentCallers) {
  Fixture f;
  Principal& p = f.tokens.Add("t", "id1", 50);
  std::atomic<int> ok{0}, limited{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        Result<Principal> r = f.gate.Authenticate(i % 5 == 0 ? "bad" : "t", "addr");
        if (r) {
          ok.fetch_add(1);
        } else if (dberr::Is(r.error(), "RATE_LIMITED")) {
          limited.fetch_add(1);
        }
        if (t == 0 && r) (void)f.gate.Charge(*r, "other");
      }
    });
  }
  for (auto& t : threads) t.join();
  // 100 requests in hand for the address, and at most 10 failures examined before the address
  // is blocked (racing failures may each be examined before the first is charged).
  EXPECT_LE(ok.load(), 100);
  EXPECT_GT(limited.load(), 0);
  EXPECT_NE(p.used->load(), 0);
}

}  // namespace
}  // namespace korvane::auth
