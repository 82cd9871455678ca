// The test server with both transports over one method table and one authenticator, driven by
// the real peers: Python gRPC, Node gRPC and an independent Python wire client. Each script
// prints "ok"; a peer that is missing skips its test with the reason (exit status 77).
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/grpcapi/server.h"
#include "internal/api/grpcapi/test_server.h"
#include "internal/api/wire/client.h"
#include "korvane/v1/data.grpc.pb.h"
#include "korvane/v1/lease.pb.h"
#include "korvane/v1/messages.pb.h"
#include "platform/testutil/testutil.h"

namespace korvane::grpcapi {
namespace {

// Before any thread: the engine the server program runs with.
[[maybe_unused]] const bool kPolling = (PollQueuesOnTheirOwnThreads(), true);

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_file_ = dir_.Join("admin-token");
    testing::TestServerOptions opts;
    opts.dir = dir_.path();
    opts.token_file = token_file_;
    auto srv = testing::TestServer::Start(opts);
    ASSERT_OK(srv);
    srv_ = std::move(*srv);
  }
  void TearDown() override {
    if (srv_) {
      EXPECT_OK(srv_->Stop(platform::sync::Context::Background()));
    }
  }

  // Runs the peer's command with the ports and the token file appended; a script that exits
  // with 77 names the peer that is missing.
  void Expect(const std::string& cmd) {
    const std::string full = cmd + " " + std::to_string(srv_->grpc_port()) + " " +
                             std::to_string(srv_->wire_port()) + " " + Quoted(token_file_) +
                             " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 4096> buf;
    while (size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    const int status = pclose(pipe);
    const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (rc == 77) GTEST_SKIP() << out;
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "ok\n");
  }
  std::string Python(const char* script) {
    return "PYTHONDONTWRITEBYTECODE=1 " + Quoted(Env("KORVANE_PYTHON")) + " " +
           Quoted(Env("KORVANE_SOURCE_DIR") + "/internal/api/grpcapi/" + script) + " " +
           Quoted(Env("KORVANE_BINARY_DIR") + "/pygen");
  }
  std::string AdminToken() const {
    std::ifstream in(token_file_);
    std::string admin;
    std::getline(in, admin);
    return admin;
  }
  auto WireClient(const std::string& token) const {
    return wire::Client::Connect("127.0.0.1:" + std::to_string(srv_->wire_port()), token);
  }
  bool Configured() const {
    return !Env("KORVANE_SOURCE_DIR").empty() && !Env("KORVANE_BINARY_DIR").empty() &&
           !Env("KORVANE_PYTHON").empty();
  }

  platform::testutil::TempDir dir_;
  std::string token_file_;
  std::unique_ptr<testing::TestServer> srv_;
};

TEST_F(EndToEndTest, TheAdminTokenFileIsTheOwnersAlone) {
  struct stat st {};
  ASSERT_EQ(::stat(token_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A reopened store keeps its tokens and makes no second file.
  ASSERT_OK(srv_->Stop(platform::sync::Context::Background()));
  ASSERT_EQ(::unlink(token_file_.c_str()), 0);
  testing::TestServerOptions opts;
  opts.dir = dir_.path();
  opts.token_file = token_file_;
  auto srv = testing::TestServer::Start(opts);
  ASSERT_OK(srv);
  srv_ = std::move(*srv);
  EXPECT_NE(::stat(token_file_.c_str(), &st), 0);
  EXPECT_EQ(srv_->tokens()->List().size(), 1u);
}

// The frames of several calls on one wire connection, each call's in order.
class Calls {
 public:
  explicit Calls(wire::Client& c) : c_(c) {}
  void Send(uint32_t id, const char* method, const google::protobuf::Message& req) {
    std::optional<uint16_t> index = c_.Index(method);
    ASSERT_TRUE(index) << method;
    ASSERT_OK(c_.Send(id, *index, &req));
  }
  // The next frame of the call; type 0 when the connection ended first.
  wire::Frame For(uint32_t id) {
    for (;;) {
      auto& q = pending_[id];
      if (!q.empty()) {
        wire::Frame f = std::move(q.front());
        q.pop_front();
        return f;
      }
      auto f = c_.Next();
      if (!f) return {};
      pending_[wire::Client::CallID(*f)].push_back(std::move(*f));
    }
  }
  // Whether a message of the call has arrived, dropping the call's frames read so far; reads
  // nothing more.
  bool Heard(uint32_t id) {
    bool heard = false;
    for (const wire::Frame& f : pending_[id]) heard |= f.type == wire::kFrameMessage;
    pending_[id].clear();
    return heard;
  }

 private:
  wire::Client& c_;
  std::map<uint32_t, std::deque<wire::Frame>> pending_;
};

// Stop with the real handlers: every stream ends with its handler's final frame while a call
// that waits in the lease manager still runs, that call answers, and only then the connection
// closes and Stop returns.
TEST_F(EndToEndTest, StopEndsStreamsAndAnswersCallsInFlight) {
  auto client = WireClient(AdminToken());
  ASSERT_OK(client);
  Calls calls(**client);
  v1::WatchChangesRequest feed;
  feed.set_namespace_("game");
  calls.Send(1, "/korvane.v1.DataService/WatchChanges", feed);
  v1::SubscribeRequest sub;
  sub.add_channels("game.chat");
  calls.Send(2, "/korvane.v1.MessageService/Subscribe", sub);
  EXPECT_EQ(calls.For(2).type, wire::kFrameHeader);
  v1::AcquireLeaseRequest mine;
  mine.set_holder_id("h1");
  mine.set_holder_name("lobby");
  const std::string p1 = std::string(15, '\0') + "\x01", p2 = std::string(15, '\0') + "\x02";
  for (uint32_t i : {3u, 5u}) {
    mine.set_player(i == 3 ? p1 : p2);
    calls.Send(i, "/korvane.v1.LeaseService/Acquire", mine);
    ASSERT_EQ(calls.For(i).type, wire::kFrameResponse);
  }
  v1::WatchLeasesRequest watch;
  watch.set_holder_id("h1");
  watch.set_holder_name("lobby");
  calls.Send(4, "/korvane.v1.LeaseService/Watch", watch);
  // Another holder asks for the first player until the watch hears it (a request before the
  // watch is in place reaches no one), then for the second with a long wait: the event of that
  // player says the call is inside the lease manager.
  v1::AcquireLeaseRequest theirs = mine;
  theirs.set_player(p1);
  theirs.set_holder_id("h2");
  theirs.set_holder_name("arena");
  theirs.set_wait_ms(20);
  uint32_t id = 10;
  bool heard = false;
  for (; id < 1010 && !heard; id++) {
    calls.Send(id, "/korvane.v1.LeaseService/Acquire", theirs);
    for (wire::Frame f = calls.For(id); f.type != wire::kFrameError; f = calls.For(id)) {
      ASSERT_NE(f.type, 0);
    }
    heard = calls.Heard(4);
  }
  ASSERT_TRUE(heard);
  theirs.set_player(p2);
  theirs.set_wait_ms(2000);
  const uint32_t waiting = id;
  calls.Send(waiting, "/korvane.v1.LeaseService/Acquire", theirs);
  for (;;) {
    wire::Frame f = calls.For(4);
    ASSERT_NE(f.type, 0);
    v1::LeaseEvent ev;
    if (f.type == wire::kFrameMessage &&
        ev.ParseFromArray(f.body.data() + 4, static_cast<int>(f.body.size()) - 4) &&
        ev.player() == p2) {
      break;
    }
  }

  std::atomic<bool> returned{false};
  std::jthread stopper([&] {
    EXPECT_OK(srv_->Stop(platform::sync::Context::Background()));
    returned = true;
  });
  // The feed, the subscription and the watch end without error, the waiting call still runs.
  for (uint32_t stream : {1u, 2u, 4u}) {
    wire::Frame f = calls.For(stream);
    while (f.type == wire::kFrameHeader || f.type == wire::kFrameMessage) f = calls.For(stream);
    EXPECT_EQ(f.type, wire::kFrameResponse) << "stream " << stream;
    EXPECT_EQ(f.body.size(), 4u) << "stream " << stream;
  }
  EXPECT_FALSE(returned.load());
  wire::Frame answer = calls.For(waiting);
  auto err = wire::Client::ErrorOf(answer);
  ASSERT_OK(err);
  EXPECT_EQ(err->code(), 9u);
  EXPECT_EQ(err->message(), "player is still owned by lobby, which did not hand it over in time");
  EXPECT_EQ(calls.For(0).type, 0);  // then the connection closes
  stopper = {};
  EXPECT_TRUE(returned.load());
}

// A synced Apply is answered only from its commit's outcome: while the log's sync fails, both
// transports answer the error and the record's version never moves; afterwards both succeed.
TEST_F(EndToEndTest, AnApplyWhoseSyncFailsAnswersTheErrorOverBothTransports) {
  const std::string admin = AdminToken();
  auto client = WireClient(admin);
  ASSERT_OK(client);
  std::optional<uint16_t> index = (*client)->Index("/korvane.v1.DataService/Apply");
  ASSERT_TRUE(index);
  auto stub = v1::DataService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(srv_->grpc_port()), grpc::InsecureChannelCredentials()));
  v1::ApplyRequest req;
  req.mutable_ref()->set_namespace_("game");
  req.mutable_ref()->set_collection("world");
  req.mutable_ref()->set_id("bank");
  auto* op = req.add_operations();
  op->set_field("gold");
  op->mutable_increment()->set_long_value(1);
  // Each transport's answer: the version, or 0 for an error.
  uint32_t id = 0;
  auto over_wire = [&]() -> uint64_t {
    auto f = (*client)->Call(++id, *index, &req);
    EXPECT_OK(f);
    if (!f || f->type != wire::kFrameResponse) return 0;
    v1::ApplyResponse resp;
    EXPECT_TRUE(resp.ParseFromArray(f->body.data() + 4, static_cast<int>(f->body.size()) - 4));
    return resp.version();
  };
  auto over_grpc = [&]() -> uint64_t {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer " + admin);
    v1::ApplyResponse resp;
    return stub->Apply(&ctx, req, &resp).ok() ? resp.version() : 0;
  };
  ASSERT_EQ(over_wire(), 1u);
  srv_->db()->SetSyncFailureForTesting([] { return platform::errors::New("disk on fire"); });
  // Alone and overlapping: a call alone runs on its thread, overlapping ones are answered from
  // their commit's completion.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(over_wire(), 0u);
    EXPECT_EQ(over_grpc(), 0u);
  }
  {
    Calls calls(**client);
    for (uint32_t n = 0; n < 8; n++) calls.Send(100 + n, "/korvane.v1.DataService/Apply", req);
    for (uint32_t n = 0; n < 8; n++) EXPECT_EQ(calls.For(100 + n).type, wire::kFrameError);
    std::vector<std::jthread> ts;
    std::atomic<int> acknowledged{0};
    for (int t = 0; t < 8; t++) {
      ts.emplace_back([&] {
        if (over_grpc() != 0) acknowledged++;
      });
    }
    ts.clear();
    EXPECT_EQ(acknowledged.load(), 0);
  }
  srv_->db()->SetSyncFailureForTesting(nullptr);
  // The failed writes are in the log, unacknowledged: the next write starts from the store.
  const uint64_t after = over_grpc();
  EXPECT_GT(after, 1u);
  EXPECT_EQ(over_wire(), after + 1);
}

// A stop while synced Applies wait for their sync answers every one of them before the
// connection closes.
TEST_F(EndToEndTest, StopAnswersTheAppliesWaitingForTheirSync) {
  auto client = WireClient(AdminToken());
  ASSERT_OK(client);
  Calls calls(**client);
  // The sync's wait holds until released: the calls are all in flight when the stop begins.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  srv_->db()->SetSyncFailureForTesting([&]() -> platform::Error {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    return platform::Error();
  });
  v1::ApplyRequest req;
  req.mutable_ref()->set_namespace_("game");
  req.mutable_ref()->set_collection("world");
  auto* op = req.add_operations();
  op->set_field("gold");
  op->mutable_increment()->set_long_value(1);
  constexpr uint32_t kCalls = 16;
  for (uint32_t id = 1; id <= kCalls; id++) {
    req.mutable_ref()->set_id("r" + std::to_string(id % 4));
    calls.Send(id, "/korvane.v1.DataService/Apply", req);
  }
  std::jthread stopper([&] { EXPECT_OK(srv_->Stop(platform::sync::Context::Background())); });
  // Once the listener is closed the stop is under way.
  const std::string addr = "127.0.0.1:" + std::to_string(srv_->wire_port());
  for (int i = 0; i < 1000; i++) {
    auto probe = wire::Dial(addr);
    if (!probe) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  for (uint32_t id = 1; id <= kCalls; id++) {
    EXPECT_EQ(calls.For(id).type, wire::kFrameResponse) << "call " << id;
  }
  EXPECT_EQ(calls.For(0).type, 0);  // then the connection closes
}

// The lease service answers from the transaction coordinator, as the program's does: a
// transaction it never ran is aborted, not unknown.
TEST_F(EndToEndTest, OutcomesComeFromTheCoordinator) {
  auto server = srv_->tokens()->Create("lobby", v1::ROLE_SERVER);
  ASSERT_OK(server);
  auto client = WireClient(server->text);
  ASSERT_OK(client);
  std::optional<uint16_t> index =
      (*client)->Index("/korvane.v1.LeaseService/GetTransactionOutcome");
  ASSERT_TRUE(index);
  v1::GetTransactionOutcomeRequest req;
  req.set_transaction_id("never-ran");
  req.set_prepare_id("p1");
  auto f = (*client)->Call(1, *index, &req);
  ASSERT_OK(f);
  ASSERT_EQ(f->type, wire::kFrameResponse);
  v1::GetTransactionOutcomeResponse resp;
  ASSERT_TRUE(resp.ParseFromArray(f->body.data() + 4, static_cast<int>(f->body.size()) - 4));
  EXPECT_EQ(resp.outcome(), v1::GetTransactionOutcomeResponse::OUTCOME_ABORTED);
}

TEST_F(EndToEndTest, PythonGrpcAndWire) {
  if (!Configured()) GTEST_SKIP() << "the Python peer is not configured";
  Expect(Python("e2e_client.py"));
}

TEST_F(EndToEndTest, IndependentWireClient) {
  if (!Configured()) GTEST_SKIP() << "the Python peer is not configured";
  Expect(Python("wire_peer.py") + " " + Quoted(Env("KORVANE_SOURCE_DIR") + "/proto"));
}

TEST_F(EndToEndTest, NodeGrpc) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is missing";
  if (!Configured()) GTEST_SKIP() << "the source directory is not configured";
  const std::string src = Env("KORVANE_SOURCE_DIR");
  Expect("node " + Quoted(src + "/internal/api/grpcapi/peer_grpc.js") + " " +
         Quoted(src + "/scripts/npm/node_modules") + " " + Quoted(src + "/proto"));
}

}  // namespace
}  // namespace korvane::grpcapi
