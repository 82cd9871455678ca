/*
 * Checks the request and response plumbing of the HTTP API on plain values, with no socket
 * involved: routing, client addresses, query, time and body parsing, error answers and connection
 * slots. Most tests run a table of inputs through one function and compare the result or the exact
 * refusal text, so wording and JSON layout are part of what is pinned down. Two helpers feed the
 * tables, one building a request from a method and target, the other flattening an error into one
 * string. Each test builds its own state, so their order does not matter.
 */
#include "internal/api/httpapi/frame.h"

#include <gtest/gtest.h>

#include "internal/dberr/dberr.h"
#include "platform/testutil/testutil.h"

namespace korvane::httpapi {
namespace {

// Joins reason and message so that a table can compare both in one string. An error that dberr::As
// does not recognise gets a prefix no table expects, so it shows as a mismatch instead of a null
// dereference.
std::string Refusal(const Error& err) {
  auto e = dberr::As(err);
  if (e == nullptr) return "not a client error: " + err.Message();
  return e->reason + ": " + e->msg;
}

// The remote is only a default; the address test overwrites it, and the body test adds a body
// afterwards.
Request Req(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.remote = "127.0.0.1:5000";
  return r;
}

// Match returns the number given to Add and leaves the decoded path parameters in the request. 0
// belongs to the catch-all "/", so an expected 0 means that no more specific route took the
// request.
TEST(Router, MatchesLikeTheRouteTable) {
  Router router;
  router.Add("GET /v1/collections", 1);
  router.Add("GET /v1/collections/{ns}/{coll}/records/{key}", 2);
  router.Add("PATCH /v1/collections/{ns}/{coll}/records/{key}", 3);
  router.Add("GET /v1/players/{uuid}", 4);
  router.Add("GET /v1/players/online", 5);
  router.Add("/", 0);
  // HEAD is answered by the GET route, while other methods without a route fall to the catch-all.
  // The path is split before it is decoded: "a%2Fb" stays one segment and yields the key "a/b".
  // Empty and "." segments and the broken escape "%zz" do not reach the record route. "online"
  // wins over {uuid} although it was added later.
  struct Case {
    std::string method, target;
    int want;
    std::vector<std::string> params;
  } cases[] = {
      {"GET", "/v1/collections", 1, {}},
      {"HEAD", "/v1/collections?x=1", 1, {}},
      {"POST", "/v1/collections", 0, {}},
      {"OPTIONS", "/v1/collections", 0, {}},
      {"GET", "/v1/collections/", 0, {}},
      {"GET", "/v1/collections/a/b/records/a%2Fb", 2, {"a", "b", "a/b"}},
      {"PATCH", "/v1/collections/a/b/records/k%20x", 3, {"a", "b", "k x"}},
      {"DELETE", "/v1/collections/a/b/records/k", 0, {}},
      {"GET", "/v1/collections/a//records/k", 0, {}},
      {"GET", "/v1/collections/a/./records/k", 0, {}},
      {"GET", "/v1/collections/a/b/records/%zz", 0, {}},
      {"GET", "/v1/players/online", 5, {}},
      {"GET", "/v1/players/0123", 4, {"0123"}},
      {"GET", "/nowhere", 0, {}},
  };
  // Match writes into the request, so each case needs a fresh one; the params check also shows
  // that a request sent to the catch-all carries none.
  for (const Case& c : cases) {
    Request r = Req(c.method, c.target);
    EXPECT_EQ(router.Match(r), c.want) << c.method << " " << c.target;
    EXPECT_EQ(r.params, c.params) << c.target;
  }
}

TEST(ClientAddress, WalksForwardedForBehindTrustedProxies) {
  std::vector<IPPrefix> proxies;
  for (std::string p : {"10.0.0.0/8", "192.168.1.7", "fd00::/8"}) {
    auto pre = IPPrefix::Parse(p);
    ASSERT_OK(pre);
    proxies.push_back(*pre);
  }
  // An unreadable entry makes the answer fall back to the peer. IPv4 addresses mapped into IPv6
  // match the IPv4 prefixes and come back in plain IPv4 form. A remote that is no address at all
  // is returned as it stands.
  struct Case {
    std::string remote;
    std::vector<std::string> xff;
    std::string want;
  } cases[] = {
      {"10.1.2.3:80", {"203.0.113.9, 10.0.0.5"}, "203.0.113.9"},
      {"10.1.2.3:80", {"203.0.113.9", "10.0.0.5"}, "203.0.113.9"},
      {"10.1.2.3:80", {"bogus, 10.0.0.5"}, "10.1.2.3"},
      {"10.1.2.3:80", {}, "10.1.2.3"},
      {"203.0.113.1:80", {"198.51.100.1"}, "203.0.113.1"},
      {"192.168.1.7:1", {"198.51.100.1"}, "198.51.100.1"},
      {"192.168.1.8:1", {"198.51.100.1"}, "192.168.1.8"},
      {"[::ffff:10.0.0.1]:80", {"::ffff:198.51.100.2"}, "198.51.100.2"},
      {"[fd00::1]:80", {"2001:db8::1"}, "2001:db8::1"},
      {"[fe80::1%eth0]:80", {"198.51.100.1"}, "fe80::1%eth0"},
      {"unix-socket", {"198.51.100.1"}, "unix-socket"},
  };
  for (const Case& c : cases) {
    Request r = Req("GET", "/");
    r.remote = c.remote;
    // Each string becomes a header line of its own, so the first two cases require that two lines
    // and one comma-separated line mean the same.
    for (const std::string& v : c.xff) r.headers.push_back({"X-Forwarded-For", v});
    EXPECT_EQ(ClientAddress(r, proxies), c.want) << c.remote;
  }
}

TEST(IPPrefix, MaskedSingleAndZoned) {
  auto single = IPPrefix::Parse("192.168.1.7");
  auto net = IPPrefix::Parse("192.168.1.7/24");
  ASSERT_OK(single);
  ASSERT_OK(net);
  EXPECT_EQ(net->addr.String(), "192.168.1.0");
  auto a = IPAddr::Parse("192.168.1.200");
  auto b = IPAddr::Parse("192.168.1.7");
  EXPECT_FALSE(single->Contains(*a));
  EXPECT_TRUE(single->Contains(*b));
  EXPECT_TRUE(net->Contains(*a));
  auto v6 = IPPrefix::Parse("::/0");
  ASSERT_OK(v6);
  // Even the widest IPv6 prefix covers neither an IPv4 address nor one with a zone, whereas a
  // mapped IPv4 address is tested against IPv4 prefixes.
  EXPECT_FALSE(Trusted({*v6}, *IPAddr::Parse("10.0.0.1")));
  EXPECT_FALSE(Trusted({*v6}, *IPAddr::Parse("fe80::1%eth0")));
  EXPECT_TRUE(Trusted({*net}, *IPAddr::Parse("::ffff:192.168.1.9")));
  for (std::string bad : {"", "10.0.0.0/33", "300.1.1.1", "10.0.0.0/x", "host"}) {
    EXPECT_FALSE(IPPrefix::Parse(bad).has_value()) << bad;
  }
}

TEST(Query, WholeNumbersAndBooleans) {
  // An empty value counts as absent, and the first of several wins: "limit=7&limit=2000" gives 7
  // without a complaint about 2000. "%2B5" decodes to "+5", which is refused because a sign is not
  // accepted.
  struct Case {
    std::string query;
    std::string want;  // value, "absent" or the refusal
  } cases[] = {
      {"limit=1000", "1000"},
      {"limit=0", "0"},
      {"limit=", "absent"},
      {"other=5", "absent"},
      {"limit=7&limit=2000", "7"},
      {"limit=1001",
       "INVALID_OPERATION: query parameter limit must be a whole number from 0 to 1000"},
      {"limit=-1",
       "INVALID_OPERATION: query parameter limit must be a whole number from 0 to 1000"},
      {"limit=%2B5",
       "INVALID_OPERATION: query parameter limit must be a whole number from 0 to 1000"},
      {"limit=1e3",
       "INVALID_OPERATION: query parameter limit must be a whole number from 0 to 1000"},
  };
  for (const Case& c : cases) {
    auto v = QueryUint(Req("GET", "/x?" + c.query), "limit", 1000);
    // The outer result tells a refusal, the inner optional an absent parameter; keeping them apart
    // is what lets "limit=0" differ from no limit.
    std::string got = !v ? Refusal(v.error()) : !*v ? "absent" : std::to_string(**v);
    EXPECT_EQ(got, c.want) << c.query;
  }
  // The default is the opposite of the value sent, so a parser that ignored the parameter would
  // fail here.
  EXPECT_TRUE(*QueryBool(Req("GET", "/x?records=1"), "records", false));
  EXPECT_FALSE(*QueryBool(Req("GET", "/x?records=false"), "records", true));
  EXPECT_TRUE(*QueryBool(Req("GET", "/x"), "records", true));
  auto bad = QueryBool(Req("GET", "/x?records=yes"), "records", true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(Refusal(bad.error()),
            "INVALID_OPERATION: query parameter records must be true or false");
  EXPECT_EQ(Req("GET", "/x?name=a+b%21").Query("name"), "a b!");
  EXPECT_EQ(Req("GET", "/x?u=1&u=2&v=3&u=4").QueryAll("u"),
            (std::vector<std::string>{"1", "2", "4"}));
  // No word at all means descending, and the words are case-sensitive, as the refusal of "ASC"
  // below shows.
  for (auto [word, want] : {std::pair{"", false},
                            {"desc", false},
                            {"highest", false},
                            {"asc", true},
                            {"lowest", true}}) {
    EXPECT_EQ(*Ascending(word), want) << word;
  }
  EXPECT_FALSE(Ascending("ASC").has_value());
}

TEST(Times, ParseAndFormat) {
  EXPECT_EQ(FormatTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatTime(1700000000123), "2023-11-14T22:13:20.123Z");
  // Digits past the millisecond are dropped and offsets are applied: 23:13:20.1234+01:00 is
  // 22:13:20.1234 in UTC, hence the same ...123 as the line before it.
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {{"1700000000123", 1700000000123},
               {"-5", -5},
               {"2023-11-14T22:13:20.123Z", 1700000000123},
               {"2023-11-14T23:13:20.1234+01:00", 1700000000123},
               {"2023-11-14T22:13:20Z", 1700000000000}};
  for (const Case& c : cases) {
    auto t = ParseTime("at", c.text);
    ASSERT_OK(t);
    EXPECT_EQ(*t, c.want) << c.text;
  }
  for (std::string bad : {"", "yesterday", "2023-11-14", "12abc"}) {
    auto t = ParseTime("since", bad);
    ASSERT_FALSE(t.has_value()) << bad;
    // The name passed to ParseTime opens the message, so the caller learns which parameter was
    // wrong.
    EXPECT_EQ(Refusal(t.error()),
              "INVALID_OPERATION: since must be a time like 2026-10-24T14:00:00Z, or "
              "milliseconds since 1970");
  }
}

TEST(ErrorResponse, BodiesAndHeaders) {
  using std::chrono::milliseconds;
  // Retry-After is in whole seconds, rounded up: 1500 ms gives "2" while the body keeps 1500. An
  // Unavailable error without a delay still gets the header, as "1", but no retry_after_ms. The
  // text of a plain error stays out of the answer, which says just "internal error".
  struct Case {
    Error err;
    int status;
    std::string body, header, value;
  } cases[] = {
      {dberr::ToError(dberr::Error(dberr::Kind::ResourceExhausted, "RATE_LIMITED", "slow down",
                                   milliseconds(1500))),
       429,
       R"({"error":{"status":429,"reason":"RATE_LIMITED","message":"slow down","retry_after_ms":1500}})",
       "Retry-After", "2"},
      {dberr::ToError(
           dberr::Error(dberr::Kind::Unauthenticated, "UNAUTHENTICATED", "no", milliseconds(1500))),
       401,
       R"({"error":{"status":401,"reason":"UNAUTHENTICATED","message":"no","retry_after_ms":1500}})",
       "WWW-Authenticate", "Bearer realm=\"korvane\""},
      {dberr::New(dberr::Kind::Unavailable, "INVALID_OPERATION", "not here"), 503,
       R"({"error":{"status":503,"reason":"INVALID_OPERATION","message":"not here"}})",
       "Retry-After", "1"},
      {dberr::AtWrite(dberr::New(dberr::Kind::NotFound, "COLLECTION_NOT_FOUND", "gone"), 0), 404,
       R"({"error":{"status":404,"reason":"COLLECTION_NOT_FOUND","message":"write 0: gone","write_index":0}})",
       "", ""},
      {platform::errors::New("disk on fire"), 500,
       R"({"error":{"status":500,"reason":"INTERNAL","message":"internal error"}})", "", ""},
  };
  for (const Case& c : cases) {
    platform::logging::Recorder log;
    Response r = ErrorResponse(c.err, &log);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
    EXPECT_EQ(r.Get("Content-Type"), "application/json; charset=utf-8");
    if (!c.header.empty()) {
      EXPECT_EQ(r.Get(c.header), c.value);
    }
    // This 401 case carries a delay, which may appear in the body but not as a header.
    if (c.status == 401) {
      EXPECT_EQ(r.Get("Retry-After"), "");
    }
    // A recorder per case keeps the counts apart; client errors must not be logged as internal
    // ones.
    EXPECT_EQ(log.Count("internal error"), c.status == 500 ? 1u : 0u);
  }
}

TEST(ReadBody, OneStrictValue) {
  auto body = [](std::string text) {
    Request r = Req("POST", "/x");
    r.body = std::move(text);
    return r;
  };
  EXPECT_OK(ReadBody(body("{\"a\":1}  \n")));
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{\"a\":1} {\"a\":2}", "INVALID_JSON: invalid JSON body: unexpected data after the object"},
      {"", "INVALID_JSON: invalid JSON body: EOF"},
      {"{\"a\":1,\"a\":2}", "INVALID_JSON: invalid JSON body: duplicate member \"a\""},
  };
  for (const Case& c : cases) {
    auto j = ReadBody(body(c.text));
    ASSERT_FALSE(j.has_value()) << c.text;
    EXPECT_EQ(Refusal(j.error()), c.want);
  }
  // The body is exactly at the limit, so the refusal has to come from the flag, and before the
  // blank text is parsed.
  Request big = body(std::string(kMaxBody, ' '));
  big.body_too_large = true;
  auto j = ReadBody(big);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(Refusal(j.error()), "LIMIT_EXCEEDED: request body is larger than 4194304 bytes");

  auto tree = jsonvalue::Parse(R"({"set":{},"sett":1})");
  ASSERT_OK(tree);
  auto obj = ObjectReader::Of(*tree, "body");
  ASSERT_OK(obj);
  // "set" is allowed here and has the wrong type, which Only does not look at; the type is refused
  // when the member is read as an array.
  EXPECT_EQ(Refusal(obj->Only({"set", "unset"})),
            "INVALID_JSON: invalid JSON body: unknown field \"sett\"");
  auto set = obj->Array("set");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(Refusal(set.error()),
            "INVALID_JSON: invalid JSON body: field \"set\" must be an array");
}

TEST(WebSocketSlots, PerAddressAndTotalCaps) {
  WebSocketSlots slots(150);
  for (int i = 0; i < 100; i++) ASSERT_TRUE(slots.Acquire("10.0.0.1"));
  EXPECT_FALSE(slots.Acquire("10.0.0.1"));
  for (int i = 0; i < 50; i++) ASSERT_TRUE(slots.Acquire("10.0.0.2"));
  EXPECT_FALSE(slots.Acquire("10.0.0.3"));
  slots.Release("10.0.0.1");
  EXPECT_TRUE(slots.Acquire("10.0.0.3"));
  EXPECT_EQ(slots.Open(), 150);
}

}  // namespace
}  // namespace korvane::httpapi
