/*
 * Drives a real test server over HTTP and compares statuses, headers and often whole JSON bodies,
 * so the exact wording and key order of answers are part of what is checked. Each APITest case
 * gets its own directory and server; Do sends one call under a named role's token, and Reason
 * reduces an error body to one comparable line. Some cases reach behind HTTP to the engine,
 * broker, player directory or leases to set up state quickly or to observe effects. The last test
 * needs no server and compares two JSON encoders directly.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <limits>
#include <thread>

#include "internal/api/httpapi/http_client.h"
#include "internal/api/httpapi/records.h"
#include "internal/api/httpapi/test_server.h"
#include "internal/jsonvalue/jsonvalue.h"
#include "platform/testutil/testutil.h"

namespace korvane::httpapi::testing {
namespace {

namespace bj = boost::json;
namespace pb = ::korvane::v1;

// A player key as 32 hex digits without dashes. Requests use this form, while record answers give
// the dashed one.
constexpr std::string_view kPlayer = "0123456789abcdef0123456789abcdef";

// Holds one server per test. A test that needs other options shuts the server down and calls Start
// again, which reopens the same directory.
class APITest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  // Calls without a token count as failed logins of their address: each comes from an address
  // of its own, forwarded by the trusted loopback proxy.
  std::vector<std::string> Anonymous() {
    return {"X-Forwarded-For: 198.51.100." + std::to_string(++anonymous_ % 250) + ", 127.0.0.1"};
  }
  void TearDown() override {
    // srv_ is null when a test has already released its server, or when the start failed.
    if (srv_) {
      EXPECT_OK(srv_->Shutdown());
    }
  }
  // Always overrides dir, so a restart within a test sees the data written before it. The loopback
  // range is trusted unless the test names proxies, because Anonymous depends on its forwarded
  // address being believed.
  void Start(TestServerOptions opts) {
    opts.dir = dir_.path();
    if (opts.trusted_proxies.empty()) opts.trusted_proxies = {"127.0.0.0/8"};
    auto s = TestServer::Start(opts);
    ASSERT_OK(s);
    srv_ = std::move(*s);
  }
  // Sends one call. An empty role means no token and adds a fresh forwarded address; an empty body
  // is sent as no body at all.
  HttpAnswer Do(std::string method, std::string path, std::string role = "admin",
                std::string body = "", std::vector<std::string> headers = {}) {
    HttpCall c;
    c.method = std::move(method);
    c.path = std::move(path);
    c.token = role.empty() ? "" : srv_->Token(role);
    c.body = std::move(body);
    c.has_body = !c.body.empty();
    c.headers = std::move(headers);
    if (role.empty()) {
      for (std::string& h : Anonymous()) c.headers.push_back(std::move(h));
    }
    HttpAnswer a = Call(srv_->port(), c);
    // Catches transport failures here, so the callers' checks can concentrate on status and body.
    EXPECT_EQ(a.error, "") << c.method << " " << c.path;
    return a;
  }
  // The error's "reason: message", or "" for a success.
  static std::string Reason(const HttpAnswer& a) {
    // An error body that is not JSON, or lacks one of these keys, makes boost::json throw and
    // fails the test.
    if (a.status < 400) return "";
    bj::value v = bj::parse(a.body);
    const bj::object& e = v.at("error").as_object();
    return std::string(e.at("reason").as_string()) + ": " +
           std::string(e.at("message").as_string());
  }

  // Declared before srv_, so the server is destroyed before the directory it writes to.
  platform::testutil::TempDir dir_;
  std::unique_ptr<TestServer> srv_;
  int anonymous_ = 0;
};

// Calls every row with every role against one server, so the rows must bear repetition: the PATCH
// sets the same value each time, and the DELETE names a record that does not exist yet still
// answers 200.
TEST_F(APITest, RoutesAnswerEveryRole) {
  ASSERT_EQ(
      Do("PATCH", "/v1/collections/game/world/records/w1", "admin", R"({"set":{"a":1,"b":2}})")
          .status,
      200);
  ASSERT_EQ(
      Do("PATCH", "/v1/collections/game/world/records/w2", "admin", R"({"set":{"a":1}})").status,
      200);
  // A 403 means the token is known but its role may not do this; a 401 means no token was given.
  // The player lookup gives 404 to the roles allowed to ask, since nobody has seen that player.
  // The last row is 404 even without a token, because unknown endpoints are answered before
  // authentication.
  struct Row {
    std::string method, path, body;
    // admin, server, read_only, api, api_all, proxy, no token
    std::array<int, 7> want;
  } rows[] = {
      {"GET", "/v1/health", "", {200, 200, 200, 200, 200, 200, 200}},
      {"GET", "/v1/info", "", {200, 200, 200, 200, 200, 200, 200}},
      {"GET", "/v1/collections", "", {200, 200, 200, 200, 200, 200, 401}},
      {"GET", "/v1/collections/game/world", "", {200, 200, 200, 200, 200, 403, 401}},
      {"GET", "/v1/collections/game/world/records", "", {200, 200, 200, 200, 200, 403, 401}},
      {"GET", "/v1/collections/game/world/records/w1", "", {200, 200, 200, 200, 200, 403, 401}},
      {"HEAD", "/v1/collections/game/world/records/w1", "", {200, 200, 200, 200, 200, 403, 401}},
      {"GET",
       "/v1/collections/game/world/records/w1?at=2099-01-01T00:00:00Z",
       "",
       {200, 200, 200, 200, 200, 403, 401}},
      {"GET",
       "/v1/collections/game/world/records/w1/history",
       "",
       {200, 200, 200, 200, 200, 403, 401}},
      {"POST",
       "/v1/transactions",
       R"({"writes":[{"namespace":"game","collection":"world","key":"w1","set":{"b":4}}]})",
       {200, 200, 403, 403, 403, 403, 401}},
      // A body without "to" is refused only once the role may roll back.
      {"POST", "/v1/rollback", "{}", {400, 400, 403, 403, 403, 403, 401}},
      {"PATCH",
       "/v1/collections/game/world/records/w1",
       R"({"set":{"b":3}})",
       {200, 200, 403, 403, 403, 403, 401}},
      {"DELETE",
       "/v1/collections/game/world/records/gone",
       "",
       {200, 200, 403, 403, 403, 403, 401}},
      {"GET", "/v1/changes", "", {200, 200, 200, 200, 200, 200, 401}},
      {"POST",
       "/v1/channels/game.chat/messages",
       R"({"text":"hi"})",
       {200, 200, 403, 200, 403, 403, 401}},
      {"GET", "/v1/players?name=a", "", {200, 200, 200, 403, 200, 403, 401}},
      {"GET", "/v1/players/online", "", {200, 200, 200, 403, 200, 403, 401}},
      {"GET", "/v1/players/" + std::string(kPlayer), "", {404, 404, 404, 403, 404, 403, 401}},
      {"GET", "/v1/admin/metrics", "", {200, 403, 403, 403, 403, 403, 401}},
      {"POST", "/v1/collections", "", {404, 404, 404, 404, 404, 404, 404}},
  };
  // The order must match the columns of want; the empty string is the call without a token.
  const char* roles[] = {"admin", "server", "read_only", "api", "api_all", "proxy", ""};
  for (const Row& r : rows) {
    for (int i = 0; i < 7; i++) {
      HttpAnswer a = Do(r.method, r.path, roles[i], r.body);
      EXPECT_EQ(a.status, r.want[i])
          << r.method << " " << r.path << " as " << roles[i] << ": " << a.body;
      // Checked for every answer, refusals and unknown endpoints included, since these headers do
      // not depend on the route.
      EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
      EXPECT_EQ(a.Header("cache-control"), "no-store");
      // A 401 must also name the scheme the client should use.
      if (a.status == 401) {
        EXPECT_EQ(a.Header("www-authenticate"), "Bearer realm=\"korvane\"");
      }
    }
  }
}

// Covers the answers given without a token, byte for byte with their final newline, and then two
// calls that do go through authentication.
TEST_F(APITest, FallbackAndFrameAnswers) {
  HttpAnswer a = Do("POST", "/v1/collections", "");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(
      a.body,
      R"({"error":{"status":404,"reason":"NOT_FOUND","message":"no such endpoint: POST /v1/collections"}})"
      "\n");
  EXPECT_EQ(Do("GET", "/v1/health", "").body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Do("GET", "/v1/info", "").body,
            R"({"version":"0.1.0","instance_id":"test-instance","api_versions":["v1"]})"
            "\n");
  // The scheme word is case-sensitive: "bearer" gives the empty token.
  HttpCall c;
  // Built by hand because Do would send the token in its correct form; here the token is valid and
  // only the scheme word differs.
  c.path = "/v1/collections";
  c.headers = Anonymous();
  c.headers.push_back("Authorization: bearer " + srv_->Token("admin"));
  EXPECT_EQ(Call(srv_->port(), c).status, 401);
  HttpAnswer m = Do("GET", "/v1/admin/metrics");
  bj::value v = bj::parse(m.body);
  // The point is that requests.read.count exists and is a number: at() and to_number throw
  // otherwise.
  EXPECT_GE(v.at("requests").at("read").at("count").to_number<uint64_t>(), 0u);
  EXPECT_EQ(v.at("version").as_string(), "0.1.0");
}

// The header of the server's answer to a raw request, up to the blank line.
std::string RawHeader(int port, const std::string& request) {
  // A plain socket shows the header bytes as they arrive, including those of an upgrade answer,
  // which is not an ordinary request and response.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "socket failed";
  // Limits each recv to ten seconds, so a silent server fails the test instead of hanging it.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // If connecting fails or the request is not sent whole, got stays empty and the caller's check
  // of the status line fails. MSG_NOSIGNAL turns a closed connection into an error instead of a
  // signal that ends the process.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[4096];
    // Stops at the blank line, since a WebSocket connection stays open after it and a read to the
    // end would wait for the timeout. The size limit ends the loop for a header that never
    // finishes.
    while (got.find("\r\n\r\n") == std::string::npos && got.size() < 65536) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
  }
  close(fd);
  // Without a blank line find gives npos, and substr then returns everything received.
  return got.substr(0, got.find("\r\n\r\n"));
}

// Checks both an ordinary answer and a WebSocket upgrade for a Server header.
TEST_F(APITest, AnswersNameNoServer) {
  EXPECT_EQ(Do("GET", "/v1/health", "").Count("server"), 0u);
  std::string upgrade =
      "GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer " +
      srv_->Token("admin") + "\r\n\r\n";
  std::string head = RawHeader(srv_->port(), upgrade);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  // The accept value is derived from the key sent above, as RFC 6455 prescribes, so a fixed or
  // wrong value fails here.
  EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos)
      << head;
  // Header names are case-insensitive, so the search runs on a lower-cased copy. The leading line
  // break keeps it from matching inside another header's name or value.
  std::string lower = head;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(lower.find("\r\nserver:"), std::string::npos) << head;
}

// Runs one server with a listed origin and then one with "*", since the two produce different
// headers.
TEST_F(APITest, CORS) {
  // The running server has to stop first, because the next one opens the same directory.
  ASSERT_OK(srv_->Shutdown());
  TestServerOptions panel;
  panel.cors_origins = {"https://panel.example"};
  Start(panel);
  // The path does not exist and the origin's case differs from the configured one: preflights are
  // answered before routing, origins match without regard to case, and the answer repeats the
  // request's spelling.
  HttpAnswer pre = Do("OPTIONS", "/v1/nowhere", "", "",
                      {"Origin: https://PANEL.example", "Access-Control-Request-Method: PATCH"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("access-control-allow-origin"), "https://PANEL.example");
  EXPECT_EQ(pre.Header("vary"), "Origin");
  EXPECT_EQ(pre.Header("access-control-allow-methods"), "GET, PATCH, DELETE");
  EXPECT_EQ(pre.Header("access-control-allow-headers"), "Authorization, Content-Type");
  EXPECT_EQ(pre.Header("access-control-max-age"), "600");
  // An unlisted origin is not treated as a preflight, so OPTIONS falls through to the router and
  // gets the usual 404 without any allow header.
  HttpAnswer other = Do("OPTIONS", "/v1/collections", "", "",
                        {"Origin: https://evil.example", "Access-Control-Request-Method: GET"});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.Count("access-control-allow-origin"), 0u);
  HttpAnswer get = Do("GET", "/v1/health", "", "", {"Origin: https://panel.example"});
  EXPECT_EQ(get.Header("access-control-allow-origin"), "https://panel.example");
  EXPECT_EQ(get.Header("access-control-expose-headers"), "Retry-After");

  ASSERT_OK(srv_->Shutdown());
  TestServerOptions any_origin;
  any_origin.cors_origins = {"*"};
  Start(any_origin);
  HttpAnswer any = Do("GET", "/v1/health", "", "", {"Origin: https://x.example"});
  EXPECT_EQ(any.Header("access-control-allow-origin"), "*");
  // "*" is the same for every origin, so caches need no Vary.
  EXPECT_EQ(any.Count("vary"), 0u);
}

// Follows one record through creation, change, read and deletion, then checks the refusals of
// malformed changes.
TEST_F(APITest, RecordLifecycle) {
  std::string path = "/v1/collections/game/players/records/" + std::string(kPlayer);
  HttpAnswer p = Do("PATCH", path, "admin", R"({"set":{"coins":5,"name":"Steve"}})");
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.body, R"({"version":1,"fields":{"coins":5,"name":"Steve"}})"
                    "\n");
  // 5 + 2 gives 7 coins, and both operations together raise the version by one, from 1 to 2.
  p = Do("PATCH", path, "admin", R"({"increment":{"coins":2},"unset":["name"]})");
  EXPECT_EQ(p.body, R"({"version":2,"fields":{"coins":7}})"
                    "\n");
  HttpAnswer g = Do("GET", path);
  ASSERT_EQ(g.status, 200);
  bj::value rec = bj::parse(g.body);
  // The key was sent without dashes and comes back with them.
  EXPECT_EQ(rec.at("key").as_string(), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(rec.at("version").to_number<uint64_t>(), 2u);
  EXPECT_EQ(bj::serialize(rec.at("fields")), R"({"coins":7})");
  HttpAnswer h = Do("HEAD", path);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  // HEAD sends no body but must announce the length that the GET above returned.
  EXPECT_EQ(h.Header("content-length"), std::to_string(g.body.size()));
  // The record is at version 2, so expecting 1 conflicts and leaves it in place for the delete
  // that follows.
  EXPECT_EQ(Do("DELETE", path + "?expected_version=1").status, 409);
  EXPECT_EQ(Do("DELETE", path).body, "{\"existed\":true}\n");
  // The message repeats the key as the request wrote it, not in the dashed form.
  EXPECT_EQ(Reason(Do("GET", path)),
            "RECORD_NOT_FOUND: no record \"" + std::string(kPlayer) + "\" in game.players");

  struct Case {
    std::string path, body, want;
  } cases[] = {
      {path, R"({"set":{"coins":1},"unset":["coins"]})",
       "INVALID_OPERATION: field \"coins\" appears more than once"},
      {path, "{}",
       "INVALID_OPERATION: nothing to change: send \"set\", \"increment\" or \"unset\""},
      {path, R"({"sett":{"coins":1}})", "INVALID_JSON: invalid JSON body: unknown field \"sett\""},
      {path, R"({"set":{"coins":1}} {})",
       "INVALID_JSON: invalid JSON body: unexpected data after the object"},
      {"/v1/collections/game/players/records/steve", R"({"set":{"coins":1}})",
       "INVALID_KEY: game.players is a player collection: the key must be a player UUID"},
      {"/v1/collections/game/nope/records/x", R"({"set":{"a":1}})",
       "COLLECTION_NOT_FOUND: collection game.nope does not exist"},
  };
  // The record is deleted by now, so these refusals come from the request itself or its collection
  // and not from stored fields.
  for (const Case& c : cases) {
    EXPECT_EQ(Reason(Do("PATCH", c.path, "admin", c.body)), c.want) << c.body;
  }
  // Only the start is compared; the rest of the message is left open.
  std::string null_set = Reason(Do("PATCH", path, "admin", R"({"set":{"coins":null}})"));
  EXPECT_TRUE(null_set.starts_with("INVALID_VALUE: field \"coins\": ")) << null_set;
  // A key with an escaped slash is one segment, looked up as one id.
  EXPECT_EQ(
      Do("PATCH", "/v1/collections/game/world/records/a%2Fb", "admin", R"({"set":{"a":1}})").status,
      200);
  HttpAnswer ab = Do("GET", "/v1/collections/game/world/records/a%2Fb");
  EXPECT_EQ(bj::parse(ab.body).at("key").as_string(), "a/b");
}

// Writes a record twice, reads its history and an earlier state, and then rolls it back to that
// state, first as a dry run.
TEST_F(APITest, HistoryPagesPastStatesAndRollbacks) {
  const std::string path = "/v1/collections/game/world/records/w3";
  ASSERT_EQ(Do("PATCH", path, "admin", R"({"set":{"a":1}})").status, 200);
  // Uses another role than the first write, so the two entries have different actors and the
  // rollback can report whose change it undoes.
  ASSERT_EQ(Do("PATCH", path, "server", R"({"set":{"a":2}})").status, 200);

  HttpAnswer h = Do("GET", path + "/history");
  ASSERT_EQ(h.status, 200) << h.body;
  bj::object page = bj::parse(h.body).as_object();
  ASSERT_EQ(page.at("entries").as_array().size(), 2u) << h.body;
  // Entries come newest first, so index 0 is the second write.
  bj::object newest = page.at("entries").as_array()[0].as_object();
  bj::object oldest = page.at("entries").as_array()[1].as_object();
  EXPECT_EQ(newest.at("entry").to_number<uint64_t>(), 2u);
  EXPECT_EQ(newest.at("actor").as_string(), "server");
  EXPECT_EQ(bj::serialize(newest.at("changes")), R"({"a":{"before":1,"after":2}})");
  // Only the entry of the write that made the record carries created.
  EXPECT_FALSE(newest.contains("created"));
  EXPECT_EQ(oldest.at("created"), true);
  EXPECT_EQ(bj::serialize(oldest.at("changes")), R"({"a":{"before":null,"after":1}})");
  EXPECT_TRUE(page.contains("available_since"));
  // Both entries fit on the page, so no further page is offered.
  EXPECT_FALSE(page.contains("next_before"));
  // One entry a page: the next page starts below the number handed back.
  bj::object first = bj::parse(Do("GET", path + "/history?limit=1").body).as_object();
  EXPECT_EQ(first.at("entries").as_array().size(), 1u);
  ASSERT_TRUE(first.contains("next_before"));
  bj::object second =
      bj::parse(
          Do("GET", path + "/history?limit=1&before=" + bj::serialize(first.at("next_before")))
              .body)
          .as_object();
  EXPECT_EQ(second.at("entries").as_array()[0].at("entry").to_number<uint64_t>(), 1u);

  // The time of the first write serves as the target: the state at that instant includes that
  // write but not the second one.
  const std::string between(oldest.at("last_time").as_string());
  HttpAnswer at = Do("GET", path + "?at=" + between);
  ASSERT_EQ(at.status, 200) << at.body;
  bj::object past = bj::parse(at.body).as_object();
  EXPECT_EQ(bj::serialize(past.at("record").at("fields")), R"({"a":1})");
  EXPECT_EQ(past.at("as_of").as_string(), between);
  // The year 2000 lies before anything this store recorded. rfind with position 0 tests for a
  // prefix.
  EXPECT_EQ(Reason(Do("GET", path + "?at=2000-01-01T00:00:00Z")).rfind("HISTORY_UNAVAILABLE: ", 0),
            0u);
  // An empty time must be refused and not taken as if at were absent, which would return the
  // current record.
  EXPECT_EQ(Reason(Do("GET", path + "?at=")).rfind("INVALID_", 0), 0u);

  // A fragment without braces, so the dry run and the real one can share it and differ only in
  // "apply".
  const std::string target =
      R"("namespace":"game","collection":"world","key":"w3","to":")" + between + "\"";
  // Without "apply" the answer counts one record to change but none changed; before is the current
  // 2 and after is the target's 1.
  HttpAnswer dry = Do("POST", "/v1/rollback", "admin", "{" + target + "}");
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.body, R"({"applied":false,"records_checked":1,"records_to_change":1,)"
                      R"("records_changed":0,"records_failed":0,"undone_actors":["server"],)"
                      R"("records":[{"namespace":"game","collection":"world","key":"w3",)"
                      R"("changes":{"a":{"before":2,"after":1}}}]})"
                      "\n");
  HttpAnswer done = Do("POST", "/v1/rollback", "server", "{" + target + R"(,"apply":true})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(bj::parse(done.body).at("records_changed").to_number<uint64_t>(), 1u) << done.body;
  // Reads the record again, so the rollback is proved by stored data and not just by its own
  // report.
  EXPECT_EQ(bj::serialize(bj::parse(Do("GET", path).body).at("fields")), R"({"a":1})");

  // The first three cases carry a valid time, so the refusal comes from the field under test and
  // not from "to".
  struct Case {
    std::string body, want;
  } refusals[] = {
      {R"({"player":"steve","to":")" + between + "\"}", "INVALID_OPERATION: player must be a UUID"},
      {R"({"player":")" + std::string(kPlayer) + R"(","collection":"players","to":")" + between +
           "\"}",
       "INVALID_OPERATION: to roll back one collection of a player, give namespace, collection "
       "and key"},
      {R"({"namespace":"game","collection":"nope","key":"x","to":")" + between + "\"}",
       "COLLECTION_NOT_FOUND: collection game.nope does not exist"},
      {R"({"too":1})", "INVALID_JSON: invalid JSON body: unknown field \"too\""},
  };
  for (const Case& c : refusals)
    EXPECT_EQ(Reason(Do("POST", "/v1/rollback", "admin", c.body)), c.want);
  std::string no_to = Reason(Do("POST", "/v1/rollback", "admin", R"({"namespace":"game"})"));
  EXPECT_EQ(no_to.rfind("INVALID_OPERATION: to must be a time", 0), 0u) << no_to;
}

// Checks that a transaction id makes a repeat harmless, that ids belong to a token, and how
// refusals name the write at fault.
TEST_F(APITest, Transactions) {
  // The second write requires field a to be missing. That holds only the first time, so a repeat
  // that really ran again would fail.
  const std::string two =
      R"({"transaction_id":"t-1","writes":[)"
      R"({"namespace":"game","collection":"world","key":"t1","set":{"a":1}},)"
      R"({"namespace":"game","collection":"world","key":"t2","increment":{"a":2},)"
      R"("conditions":[{"field":"a","op":"missing"}]}]})";
  HttpAnswer first = Do("POST", "/v1/transactions", "admin", two);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"already_committed":false,"results":[)"
                        R"({"version":1,"existed":false,"fields":{"a":1}},)"
                        R"({"version":1,"existed":false,"fields":{"a":2}}]})"
                        "\n");
  // The same id again is answered from the store; from another token it is another one.
  HttpAnswer again = Do("POST", "/v1/transactions", "admin", two);
  EXPECT_EQ(bj::parse(again.body).at("already_committed"), true) << again.body;
  // Under another token the same id is new, so the writes are attempted and write 1, counted from
  // 0, fails its condition.
  HttpAnswer other = Do("POST", "/v1/transactions", "server", two);
  EXPECT_EQ(Reason(other).rfind("CONDITION_FAILED: write 1: ", 0), 0u) << other.body;
  EXPECT_EQ(bj::parse(other.body).at("error").at("write_index"), 1) << other.body;
  // Still 2 and not 4: neither the repeat nor the refused transaction added to the field.
  EXPECT_EQ(bj::serialize(
                bj::parse(Do("GET", "/v1/collections/game/world/records/t2").body).at("fields")),
            R"({"a":2})");

  std::string many = R"({"writes":[)";
  // Builds 101 writes, one over the limit; the comma is left out before the first.
  for (int i = 0; i < 101; i++) {
    many += std::string(i ? "," : "") +
            R"({"namespace":"game","collection":"world","key":"m","set":{"a":1}})";
  }
  many += "]}";
  // Errors within a write carry its index, counted from 0: the bad operator sits in the second
  // write and is reported as write 1.
  struct Case {
    std::string body, want;
  } refusals[] = {
      {R"({"writes":[]})", "INVALID_OPERATION: a transaction needs \"writes\""},
      {many, "LIMIT_EXCEEDED: at most 100 writes per transaction"},
      {R"({"transaction_id":")" + std::string(129, 'x') +
           R"(","writes":[{"namespace":"game","collection":"world","key":"x","delete":true}]})",
       "INVALID_OPERATION: transaction_id must be text of at most 128 bytes"},
      {R"({"writes":[{"namespace":"game","collection":"world","key":"x","delete":true},)"
       R"({"namespace":"game","collection":"world","key":"y","set":{"a":1},)"
       R"("conditions":[{"field":"a","op":"=","value":1}]}]})",
       "INVALID_OPERATION: write 1: condition on \"a\": op must be one of ==, !=, <, <=, >, "
       ">=, exists, missing"},
      {R"({"writes":[{"namespace":"game","collection":"nope","key":"x","delete":true}]})",
       "COLLECTION_NOT_FOUND: write 0: collection game.nope does not exist"},
      {R"({"writes":[{"collection":"world","key":"x","delete":true}]})",
       "INVALID_NAME: write 0: invalid namespace name \"\": use 1-64 lowercase letters, digits or "
       "underscores, starting with a letter"},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(Reason(Do("POST", "/v1/transactions", "admin", c.body)), c.want) << c.body;
  }
  // 128 bytes of id are accepted.
  EXPECT_EQ(
      Do("POST", "/v1/transactions", "admin",
         R"({"transaction_id":")" + std::string(128, 'x') +
             R"(","writes":[{"namespace":"game","collection":"world","key":"x","delete":true}]})")
          .status,
      200);
}

// The record has fields a and b, but the api role's token gets only a. The collection itself stays
// visible to it.
TEST_F(APITest, APITokenSeesOnlyItsFields) {
  ASSERT_EQ(Do("PATCH", "/v1/collections/game/world/records/w", "admin", R"({"set":{"a":1,"b":2}})")
                .status,
            200);
  HttpAnswer g = Do("GET", "/v1/collections/game/world/records/w", "api");
  EXPECT_EQ(bj::serialize(bj::parse(g.body).at("fields")), R"({"a":1})");
  HttpAnswer c = Do("GET", "/v1/collections/game/world", "api");
  EXPECT_EQ(c.status, 200);
  // The token is told it lacks access, while the admin below learns that a collection does not
  // exist.
  EXPECT_EQ(Reason(Do("GET", "/v1/collections/game/secret", "api")),
            "PERMISSION_DENIED: token \"api\" may not access game.secret");
  EXPECT_EQ(Reason(Do("GET", "/v1/collections/game/nothing", "admin")),
            "COLLECTION_NOT_FOUND: collection game.nothing does not exist");
}

// Five records at two a page make pages of 2, 2 and 1, and the third carries no cursor. The store
// is new, so no other records are counted.
TEST_F(APITest, ScanPages) {
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(Do("PATCH", "/v1/collections/game/world/records/k" + std::to_string(i), "admin",
                 R"({"set":{"a":1}})")
                  .status,
              200);
  }
  std::string cursor;
  int seen = 0, pages = 0;
  do {
    HttpAnswer a = Do("GET", "/v1/collections/game/world/records?limit=2" +
                                 (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(a.status, 200) << a.body;
    bj::value v = bj::parse(a.body);
    seen += static_cast<int>(v.at("records").as_array().size());
    cursor =
        v.as_object().contains("next_cursor") ? std::string(v.at("next_cursor").as_string()) : "";
    // The bound ends the loop if the server kept handing out cursors.
    pages++;
  } while (!cursor.empty() && pages < 10);
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(Reason(Do("GET", "/v1/collections/game/world/records?cursor=***")),
            "INVALID_OPERATION: invalid cursor");
}

// Checks the parameter limits, the answer of an empty log, and a poll that a concurrent write
// completes.
TEST_F(APITest, ChangeFeedLongPoll) {
  // One above the longest wait allowed, 25 seconds.
  EXPECT_EQ(Reason(Do("GET", "/v1/changes?wait=26")),
            "INVALID_OPERATION: query parameter wait must be a whole number from 0 to 25");
  // A collection alone is refused, because it cannot be looked up without its namespace.
  EXPECT_EQ(Reason(Do("GET", "/v1/changes?collection=world")).substr(0, 13), "INVALID_NAME:");
  // Without wait the answer comes at once; next stays 0 because nothing has been written yet.
  HttpAnswer empty = Do("GET", "/v1/changes");
  EXPECT_EQ(empty.body, "{\"changes\":[],\"next\":0}\n");
  std::thread writer([&] {
    // The poll is waiting (or about to): the write wakes it whichever comes first.
    Do("PATCH", "/v1/collections/game/world/records/w", "admin", R"({"set":{"a":1}})");
  });
  // from=now skips changes made before the poll starts, so the result depends on which thread
  // comes first.
  HttpAnswer a = Do("GET", "/v1/changes?wait=20&from=now");
  writer.join();
  ASSERT_EQ(a.status, 200) << a.body;
  bj::value v = bj::parse(a.body);
  // Either the poll saw the write, or it started after it and timed out... never the latter
  // within 20 s: the write happens while it waits or before its start position is taken.
  if (v.at("changes").as_array().empty()) {
    // Reading from position 0 finds the write even when it came before the poll's start.
    HttpAnswer again = Do("GET", "/v1/changes?after=0");
    v = bj::parse(again.body);
  }
  ASSERT_EQ(v.at("changes").as_array().size(), 1u);
  const bj::object& ch = v.at("changes").as_array()[0].as_object();
  EXPECT_EQ(ch.at("key").as_string(), "w");
  // next is the sequence of the last change returned; a client passes it as after to continue from
  // there.
  EXPECT_EQ(v.at("next").to_number<uint64_t>(), ch.at("sequence").to_number<uint64_t>());
}

TEST_F(APITest, FeedOfAnInvisibleLogMovesOn) {
  // 3000 changes the API token cannot see (game.world reads only field a; these write b).
  for (int i = 0; i < 3000; i++) {
    // Writes straight through the engine, which avoids 3000 HTTP calls. The ids repeat every ten,
    // so ten records take 300 changes each.
    auto r = srv_->engine()->Apply(
        [&] {
          pb::RecordRef ref;
          ref.set_namespace_("game");
          ref.set_collection("world");
          ref.set_id("x" + std::to_string(i % 10));
          return ref;
        }(),
        [] {
          record::Operations ops;
          auto* op = ops.Add();
          op->set_field("b");
          op->mutable_set()->set_long_value(1);
          return ops;
        }(),
        0, std::nullopt);
    ASSERT_OK(r);
  }
  HttpAnswer a = Do("GET", "/v1/changes?wait=1&collection=world&namespace=game", "api");
  ASSERT_EQ(a.status, 200) << a.body;
  bj::value v = bj::parse(a.body);
  EXPECT_TRUE(v.at("changes").as_array().empty());
  // next has to move although nothing was visible; otherwise a client would examine the same
  // stretch of the log again on every call.
  uint64_t next = v.at("next").to_number<uint64_t>();
  EXPECT_GT(next, 0u);
  EXPECT_LT(next, 3000u);  // one request examined a bounded part of the log
}

// Shuts the server down under a waiting poll and expects the poll to be answered rather than
// dropped.
TEST_F(APITest, ShutdownEndsAWaitingPoll) {
  // Written by the poll thread and read only after join, so it needs no lock.
  HttpAnswer got;
  std::thread poll([&] { got = Do("GET", "/v1/changes?wait=25"); });
  // Shutdown must find the poll waiting.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Watching counts registered wake-ups, so 1 means the poll has read the log and is now waiting.
  // The limit of 20 seconds is below the poll's 25, so the poll cannot expire first.
  while (srv_->api()->Watching() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_EQ(srv_->api()->Watching(), 1u);
  // Shutdown returns only after the poll was answered, and the answer says it was cut.
  ASSERT_OK(srv_->Shutdown());
  poll.join();
  EXPECT_EQ(got.status, 500) << got.body;
  // Released here so that TearDown does not shut the same server down a second time.
  srv_.reset();
}

TEST_F(APITest, PublishNamesTheSenderOfAPITokens) {
  // Subscribes at the broker before the first message is sent, which is why that message reports
  // one delivery.
  auto sub = srv_->broker()->Subscribe({"game.chat"});
  ASSERT_OK(sub);
  EXPECT_EQ(
      Do("POST", "/v1/channels/game.chat/messages", "api", R"({"text":"hi","sender":"lobby-1"})")
          .body,
      "{\"delivered\":1}\n");
  EXPECT_EQ(
      Do("POST", "/v1/channels/game.chat/messages", "server", R"({"text":"hi","sender":"lobby-1"})")
          .status,
      200);
  EXPECT_EQ(Do("POST", "/v1/channels/game.chat/messages", "server", R"({"text":"hi"})").status,
            200);
  // The messages are taken in the order they were published.
  auto m1 = sub->subscriber->TryNext();
  auto m2 = sub->subscriber->TryNext();
  auto m3 = sub->subscriber->TryNext();
  ASSERT_TRUE(m1 && m2 && m3);
  // The api token asked to be "lobby-1" but is shown under its own name. The server token may
  // choose a sender, and without one its own name is used.
  EXPECT_EQ(m1->sender(), "api");
  EXPECT_EQ(m2->sender(), "lobby-1");
  EXPECT_EQ(m3->sender(), "server");
  // The channel is checked before the body is read.
  EXPECT_EQ(Reason(Do("POST", "/v1/channels/nodot/messages", "admin", "not json")).substr(0, 13),
            "INVALID_NAME:");
}

// Tests the limit on both sides: a body of exactly kMaxBody bytes and one a single byte longer.
TEST_F(APITest, BodyLimit) {
  std::string path = "/v1/collections/game/world/records/big";
  std::string exact = R"({"set":{"a":")";
  // The opening text has 13 bytes and the closing quote and braces 3, so 4194304 - 13 - 3 =
  // 4194288 letters fill the body exactly.
  exact += std::string(kMaxBody - exact.size() - 3, 'x');
  exact += R"("}})";
  ASSERT_EQ(exact.size(), kMaxBody);
  HttpAnswer ok = Do("PATCH", path, "admin", exact);
  // The value may still be refused for some other reason; only the body limit must not be the
  // cause.
  EXPECT_NE(Reason(ok).substr(0, 14), "LIMIT_EXCEEDED") << Reason(ok);
  // A trailing space is valid JSON whitespace, so the length is the only thing wrong with this
  // body.
  HttpAnswer over = Do("PATCH", path, "admin", exact + " ");
  ASSERT_EQ(over.status, 400) << over.body.substr(0, 300);
  EXPECT_EQ(Reason(over), "LIMIT_EXCEEDED: request body is larger than 4194304 bytes");
}

// Three players get 10, 20 and 30 coins, so each one's rank follows from the last digit of the
// key.
TEST_F(APITest, Leaderboards) {
  for (int i = 1; i <= 3; i++) {
    std::string key = "0000000000000000000000000000000" + std::to_string(i);
    ASSERT_EQ(Do("PATCH", "/v1/collections/game/players/records/" + key, "admin",
                 "{\"set\":{\"coins\":" + std::to_string(i * 10) + "}}")
                  .status,
              200);
  }
  std::string base = "/v1/collections/game/players/leaderboards/coins";
  // The index of a fresh store is built in the background: wait until it answers.
  HttpAnswer top;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    top = Do("GET", base + "?limit=2&records=false");
  } while (top.status != 200 && std::chrono::steady_clock::now() < give_up);
  // Key 3 with 30 coins leads and key 2 with 20 follows; total counts all three ranked players
  // although the page is limited to two.
  EXPECT_EQ(top.body, R"({"field":"coins","order":"highest","total":3,"entries":[)"
                      R"({"rank":1,"key":"00000000-0000-0000-0000-000000000003","value":30},)"
                      R"({"rank":2,"key":"00000000-0000-0000-0000-000000000002","value":20}]})"
                      "\n");
  // Without records=false every entry also carries its record.
  HttpAnswer low = Do("GET", base + "?limit=1&order=asc");
  bj::value v = bj::parse(low.body);
  EXPECT_EQ(v.at("order").as_string(), "lowest");
  EXPECT_TRUE(v.at("entries").as_array()[0].as_object().contains("record"));
  // 2147483648 is the largest offset accepted. It lies far past the three entries and is still
  // answered with 200; one more is refused.
  EXPECT_EQ(Do("GET", base + "?offset=2147483648").status, 200);
  EXPECT_EQ(Reason(Do("GET", base + "?offset=2147483649")),
            "INVALID_OPERATION: query parameter offset must be a whole number from 0 to "
            "2147483648");
  EXPECT_EQ(Do("GET", base + "/00000000000000000000000000000002").body,
            R"({"ranked":true,"total":3,"rank":2,"value":20})"
            "\n");
  // A player without a value is no error: the answer has the total but no rank.
  EXPECT_EQ(Do("GET", base + "/00000000000000000000000000000009").body,
            R"({"ranked":false,"total":3})"
            "\n");
}

// Checks name search, its limits, and lookups of players known from the directory, from a lease,
// or not at all.
TEST_F(APITest, PlayerDirectory) {
  // The id is 16 raw bytes, and the time is in milliseconds since 1970: 1700000000000 is
  // 2023-11-14T22:13:20Z.
  ASSERT_OK(srv_->players()->Seen(std::string(16, '\x01'), "Alex", "lobby", 1700000000000));
  // "al" finds "Alex", so the search matches the start of a name without regard to case.
  HttpAnswer a = Do("GET", "/v1/players?name=al");
  EXPECT_EQ(
      a.body,
      R"({"players":[{"uuid":"01010101-0101-0101-0101-010101010101","name":"Alex","online":false,)"
      R"("last_seen":"2023-11-14T22:13:20.000Z","last_server":"lobby"}]})"
      "\n");
  // One more id than a request may carry.
  std::string many;
  for (int i = 0; i < 101; i++) many += "uuid=" + std::string(kPlayer) + "&";
  EXPECT_EQ(Reason(Do("GET", "/v1/players?" + many)),
            "INVALID_OPERATION: uuid: at most 100, and not together with name");
  EXPECT_EQ(Reason(Do("GET", "/v1/players?name=" + std::string(33, 'a'))),
            "INVALID_OPERATION: name: give the start of a name, at most 32 characters");
  EXPECT_EQ(Reason(Do("GET", "/v1/players?name=a&limit=0")), "INVALID_OPERATION: limit: 1 to 100");
  EXPECT_EQ(Reason(Do("GET", "/v1/players?name=a&limit=101")),
            "INVALID_OPERATION: limit: 1 to 100");
  // A well-formed id nobody has seen is a missing player, whereas "nope" below is refused as a
  // key.
  EXPECT_EQ(Reason(Do("GET", "/v1/players/" + std::string(kPlayer))),
            "PLAYER_NOT_FOUND: Korvane has not seen this player");
  EXPECT_EQ(Reason(Do("GET", "/v1/players/nope")), "INVALID_KEY: not a player UUID");
  // Online but never seen: answered from the lease, without a name.
  auto epoch = srv_->leases()->Acquire(
      platform::sync::Context::Background(), lease::Caller::Server(),
      lease::Player::From(std::string(16, '\x07')), "lobby-id", "lobby", std::chrono::seconds(0));
  ASSERT_OK(epoch);
  EXPECT_EQ(Do("GET", "/v1/players/07070707070707070707070707070707").body,
            R"({"uuid":"07070707-0707-0707-0707-070707070707","online":true,"server":"lobby"})"
            "\n");
  // Counts the leased player only; Alex is in the directory but not online.
  EXPECT_EQ(Do("GET", "/v1/players/online").body, "{\"count\":1}\n");
}

// The direct writer of fields must give the text of the general tree encoding, value by value
// and in the same key order.
TEST(WriteFieldsTest, MatchesTheTreeEncoding) {
  google::protobuf::Map<std::string, pb::Value> fields;
  // The keys are inserted out of order on purpose, since a protobuf map has no defined order and
  // the encoder has to sort them.
  fields["b_int"].set_int_value(-7);
  fields["a_long"].set_long_value(int64_t{1} << 60);
  fields["B_double"].set_double_value(0.1);
  fields["big"].set_double_value(1e22);
  fields["flag"].set_bool_value(true);
  // Mixes characters that encoders tend to treat differently: HTML signs, quotes, the separator
  // U+2028, and the byte 0xff, which is not valid UTF-8.
  fields["name"].set_string_value("<a & \"b\">\xe2\x80\xa8\xff");
  fields["id"].set_uuid_value(
      std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16));
  // Two bytes instead of 16: both encoders must agree on malformed ids too.
  fields["odd_uuid"].set_uuid_value("\x01\x02");
  fields["at"].set_timestamp_value(1700000000123);
  // Indexing the map creates a Value in which no kind is set.
  fields["empty"];
  fields["\xc3\xa9"].set_string_value("accent key");
  auto* list = fields["list"].mutable_list_value();
  list->add_values()->set_long_value(1);
  list->add_values()->set_string_value("x");
  (*fields["map"].mutable_map_value()->mutable_entries())["z"].set_bool_value(false);
  fields["bytes"].set_bytes_value("\x00\x01");
  JsonWriter direct, tree;
  WriteFields(direct, fields);
  tree.Value(jsonvalue::EncodeFields(fields));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct.text(), tree.text());
  // Byte order puts capital B (0x42) before small a (0x61), unlike a dictionary.
  EXPECT_LT(direct.text().find("\"B_double\""), direct.text().find("\"a_long\""));

  // JSON has no number for NaN, so the writer must report failure.
  google::protobuf::Map<std::string, pb::Value> nan;
  nan["x"].set_double_value(std::numeric_limits<double>::quiet_NaN());
  JsonWriter refused;
  WriteFields(refused, nan);
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace korvane::httpapi::testing
