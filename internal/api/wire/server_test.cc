#include "internal/api/wire/server.h"

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string_view>
#include <thread>

#include "internal/api/rpc/data_service.h"
#include "korvane/v1/wire.pb.h"
#include "platform/testutil/testutil.h"

namespace korvane::wire {
namespace {

namespace sync = platform::sync;

uint32_t Be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}
void Put32(std::string& s, uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(char(v >> sh));
}
std::string Be32Text(uint32_t v) {
  std::string s;
  Put32(s, v);
  return s;
}

// Waits until `done` holds, for at most 60 s, so that a fault fails the test with what never
// happened instead of hanging it.
testing::AssertionResult Eventually(const std::function<bool()>& done,
                                    std::string_view never = "the condition never held") {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return testing::AssertionFailure() << never;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return testing::AssertionSuccess();
}

// A service whose behaviour the request picks: Apply blocks while `hold` is set (counting the
// calls inside), fails with trailers for the collection "fail"; WatchChanges sends
// `after_sequence` messages, then ends, or waits for its cancellation for the namespace "wait";
// for "flood" it sends messages of `after_sequence` KiB (64 for 0) until a send fails.
class Fake final : public rpc::DataServiceServer {
 public:
  rpc::StatusOr<v1::ApplyResponse> Apply(rpc::CallContext& call,
                                         const v1::ApplyRequest& req) override {
    {
      std::unique_lock lock(mu);
      inside++;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      inside--;
    }
    if (req.ref().collection() == "fail") {
      call.trailers["korvane-error-reason"] = "FIRST";
      call.trailers["korvane-error-reason"] = "LAST";
      return rpc::Fail(rpc::StatusCode::kAborted, "failed on purpose");
    }
    v1::ApplyResponse resp;
    resp.set_version(req.epoch() + 1);
    return resp;
  }
  rpc::Status WatchChanges(rpc::CallContext& call, const v1::WatchChangesRequest& req,
                           rpc::ServerWriter<v1::ChangeEvent>& out) override {
    if (req.namespace_() == "flood") {
      v1::ChangeEvent e;
      const uint64_t kib = req.after_sequence() != 0 ? req.after_sequence() : 64;
      e.mutable_ref()->set_id(std::string(kib << 10, 'x'));
      for (int i = 0; i < 100000 && out.Send(e); i++) {
      }
      flood_ended.store(true);
      return rpc::Status();
    }
    if (req.namespace_() == "header") {
      out.SendHeader();
      out.SendHeader();
    }
    for (uint64_t i = 0; i < req.after_sequence(); i++) {
      v1::ChangeEvent e;
      e.set_sequence(i + 1);
      if (!out.Send(e)) return rpc::Status(rpc::StatusCode::kUnavailable, "broken");
    }
    if (req.namespace_() == "wait") {
      streams_waiting.fetch_add(1);
      while (!call.ctx.WaitFor(std::chrono::seconds(60))) {
      }
      streams_waiting.fetch_sub(1);
      return rpc::Status(rpc::StatusCode::kCancelled, "cancelled");
    }
    return rpc::Status();
  }
  // Apply's asynchronous form: the call waits in pending until the test answers it.
  struct Pending {
    v1::ApplyResponse* resp;
    rpc::UnaryDone done;
  };
  static void ApplyAsync(rpc::Service& impl, rpc::CallContext&, const rpc::Message&,
                         rpc::Message& response, rpc::UnaryDone done) {
    auto& self = static_cast<Fake&>(impl);
    std::lock_guard lock(self.mu);
    self.pending.push_back({static_cast<v1::ApplyResponse*>(&response), std::move(done)});
  }
  size_t PendingCount() {
    std::lock_guard lock(mu);
    return pending.size();
  }
  // Answers the calls waiting, in order, each with version and a field of kib KiB.
  void Answer(uint64_t version, size_t kib) {
    std::vector<Pending> ps;
    {
      std::lock_guard lock(mu);
      ps.swap(pending);
    }
    for (Pending& p : ps) {
      p.resp->set_version(version++);
      if (kib > 0) (*p.resp->mutable_fields())["big"].set_string_value(std::string(kib << 10, 'x'));
      p.done(rpc::Status());
    }
  }
  void WaitInside(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int inside = 0;
  std::vector<Pending> pending;  // guarded by mu
  std::atomic<int> streams_waiting{0};
  std::atomic<bool> flood_ended{false};
};

struct Client {
  std::unique_ptr<TcpConn> conn;
  std::unique_ptr<FrameReader> reader;

  void Send(std::string frame) { ASSERT_OK(conn->Write(frame)); }
  Frame Next() {
    auto f = reader->Next();
    EXPECT_OK(f);
    return f ? std::move(*f) : Frame{};
  }
  void Call(uint32_t id, uint16_t method, const google::protobuf::Message& m) {
    std::string f = Header(kFrameRequest);
    AppendCallID(f, id);
    f.push_back(char(method >> 8));
    f.push_back(char(method));
    Put32(f, 0);
    ASSERT_TRUE(AppendMessage(f, m));
    Finish(f);
    Send(f);
  }
  void Cancel(uint32_t id) {
    std::string f = Header(kFrameCancel);
    AppendCallID(f, id);
    Finish(f);
    Send(f);
  }
};

v1::WireError ErrorOf(const Frame& f) {
  v1::WireError e;
  EXPECT_EQ(f.type, kFrameError);
  EXPECT_TRUE(e.ParseFromArray(f.body.data() + 4, int(f.body.size()) - 4));
  return e;
}

class WireServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts = {}, bool async_apply = false) {
    server_ = std::make_unique<Server>(std::move(opts));
    rpc::Registrar reg(server_->methods());
    rpc::RegisterDataServiceServer(reg, fake_);
    if (async_apply)
      server_->methods().SetAsync("/korvane.v1.DataService/Apply", &Fake::ApplyAsync);
    auto lis = TcpListener::Listen("127.0.0.1:0");
    ASSERT_OK(lis);
    lis_ = std::move(*lis);
    serving_ = std::jthread([this] { serve_err_ = server_->Serve(*lis_); });
    apply_ = Index("/korvane.v1.DataService/Apply");
    watch_ = Index("/korvane.v1.DataService/WatchChanges");
  }
  void TearDown() override {
    if (fake_) fake_->Release();
    if (server_) server_->Stop(sync::Context::Background());
    serving_ = {};
  }
  uint16_t Index(std::string_view name) {
    const auto& ms = server_->methods().methods();
    for (size_t i = 0; i < ms.size(); i++) {
      if (ms[i].full_name == name) return uint16_t(i);
    }
    ADD_FAILURE() << name;
    return 0;
  }
  Client Connect() {
    Client c;
    auto conn = Dial("127.0.0.1:" + std::to_string(lis_->Port()));
    EXPECT_OK(conn);
    c.conn = std::move(*conn);
    c.reader = std::make_unique<FrameReader>(*c.conn);
    v1::WireHello hello;
    hello.set_protocol_version(1);
    hello.set_token("t");
    std::string f = Header(kFrameHello);
    EXPECT_TRUE(AppendMessage(f, hello));
    Finish(f);
    c.Send(f);
    Frame w = c.Next();
    EXPECT_EQ(w.type, kFrameWelcome);
    // A frame that never comes fails the test instead of hanging it.
    c.conn->SetReadTimeout(std::chrono::seconds(60));
    return c;
  }
  v1::ApplyRequest ApplyReq(std::string coll = "c", uint64_t epoch = 0) {
    v1::ApplyRequest r;
    r.mutable_ref()->set_collection(coll);
    r.set_epoch(epoch);
    return r;
  }
  v1::WatchChangesRequest WatchReq(std::string ns, uint64_t n) {
    v1::WatchChangesRequest r;
    r.set_namespace_(ns);
    r.set_after_sequence(n);
    return r;
  }

  std::shared_ptr<Fake> fake_ = std::make_shared<Fake>();
  std::unique_ptr<Server> server_;
  std::unique_ptr<TcpListener> lis_;
  std::jthread serving_;
  Error serve_err_;
  uint16_t apply_ = 0, watch_ = 0;
};

TEST_F(WireServerTest, UnaryCallsStreamsAndErrors) {
  Start();
  EXPECT_EQ(server_->LatencyText().find("wire /"), std::string::npos);
  Client c = Connect();
  c.Call(1, apply_, ApplyReq("c", 41));
  Frame f = c.Next();
  ASSERT_EQ(f.type, kFrameResponse);
  EXPECT_EQ(Be32(f.body, 0), 1u);
  v1::ApplyResponse resp;
  ASSERT_TRUE(resp.ParseFromArray(f.body.data() + 4, int(f.body.size()) - 4));
  EXPECT_EQ(resp.version(), 42u);

  // A failing handler's trailers carry the last value of each key.
  c.Call(2, apply_, ApplyReq("fail"));
  v1::WireError e = ErrorOf(c.Next());
  EXPECT_EQ(e.code(), 10u);
  EXPECT_EQ(e.message(), "failed on purpose");
  ASSERT_EQ(e.trailers().size(), 1u);
  EXPECT_EQ(e.trailers().at("korvane-error-reason"), "LAST");

  c.Call(3, 999, ApplyReq());
  e = ErrorOf(c.Next());
  EXPECT_EQ(e.code(), 12u);
  EXPECT_EQ(e.message(), "unknown method");

  // A stream that returns at once: its end frame alone, 9 bytes on the wire.
  c.Call(4, watch_, WatchReq("", 0));
  f = c.Next();
  EXPECT_EQ(f.type, kFrameResponse);
  EXPECT_EQ(f.body.size(), 4u);

  // Two SendHeader, then a message: one header frame, then the message, then the end.
  c.Call(5, watch_, WatchReq("header", 1));
  EXPECT_EQ(c.Next().type, kFrameHeader);
  EXPECT_EQ(c.Next().type, kFrameMessage);
  EXPECT_EQ(c.Next().type, kFrameResponse);

  // A reused stream id is refused and leaves the first stream alone; a cancel ends it.
  c.Call(6, watch_, WatchReq("wait", 0));
  c.Call(6, watch_, WatchReq("wait", 0));
  e = ErrorOf(c.Next());
  EXPECT_EQ(e.code(), 3u);
  EXPECT_EQ(e.message(), "stream 6 is already running");
  c.Cancel(6);
  e = ErrorOf(c.Next());
  EXPECT_EQ(e.code(), 1u);
  EXPECT_NE(server_->LatencyText().find("wire /korvane.v1.DataService/Apply"), std::string::npos);
}

TEST_F(WireServerTest, StreamsPastTheCapAreRefused) {
  Start();
  Client c = Connect();
  for (uint32_t id = 1; id <= kMaxStreams; id++) c.Call(id, watch_, WatchReq("wait", 0));
  c.Call(1000, watch_, WatchReq("wait", 0));
  v1::WireError e = ErrorOf(c.Next());
  EXPECT_EQ(e.code(), 8u);
  EXPECT_EQ(e.message(), "at most 256 streams on one connection");
  c.Call(1001, apply_, ApplyReq());  // the connection works on
  EXPECT_EQ(c.Next().type, kFrameResponse);
}

TEST_F(WireServerTest, ReadingPausesWhileEveryCallSlotIsTaken) {
  Start();
  fake_->hold = true;
  Client c = Connect();
  for (uint32_t id = 1; id <= kMaxUnaryCalls + 1; id++) c.Call(id, apply_, ApplyReq());
  // A stream request behind the 513th call is not read until a slot frees.
  c.Call(9999, watch_, WatchReq("", 0));
  fake_->WaitInside(kMaxUnaryCalls);
  {
    std::lock_guard lock(fake_->mu);
    EXPECT_EQ(fake_->inside, int(kMaxUnaryCalls));
  }
  fake_->Release();
  int responses = 0, ends = 0;
  while (responses + ends < int(kMaxUnaryCalls) + 2) {
    Frame f = c.Next();
    ASSERT_EQ(f.type, kFrameResponse);
    (f.body.size() == 4 ? ends : responses)++;
  }
  EXPECT_EQ(ends, 1);
}

TEST_F(WireServerTest, RequestsPastTheBudgetAreRefusedInStep) {
  ServerOptions opts;
  opts.request_budget = 4 << 20;
  Start(std::move(opts));
  fake_->hold = true;
  Client c = Connect();
  v1::ApplyRequest big = ApplyReq();
  big.mutable_ref()->set_id(std::string(1 << 20, 'x'));
  for (uint32_t id = 1; id <= 3; id++) c.Call(id, apply_, big);
  fake_->WaitInside(3);
  c.Call(4, apply_, big);  // a fourth of a little over 1 MiB does not fit in 4 MiB
  v1::WireError e = ErrorOf(c.Next());
  EXPECT_EQ(e.code(), 8u);
  EXPECT_EQ(e.message(), "at most 4194304 request bytes in flight on one connection");
  fake_->Release();
  for (int i = 0; i < 3; i++) EXPECT_EQ(c.Next().type, kFrameResponse);
  c.Call(6, apply_, big);  // the bytes came back
  EXPECT_EQ(c.Next().type, kFrameResponse);
}

TEST_F(WireServerTest, StopAnswersCallsAndCancelsStreams) {
  Start();
  fake_->hold = true;
  Client a = Connect();
  Client b = Connect();
  a.Call(1, watch_, WatchReq("wait", 0));
  a.Call(2, apply_, ApplyReq());
  b.Call(1, watch_, WatchReq("wait", 0));
  b.Call(2, apply_, ApplyReq());
  b.Call(3, apply_, ApplyReq());
  fake_->WaitInside(3);
  ASSERT_TRUE(Eventually([&] { return fake_->streams_waiting.load() >= 2; },
                         "the two streams never waited"));
  std::atomic<bool> returned{false};
  std::jthread stopper([&] {
    server_->Stop(sync::Context::Background());
    returned = true;
  });
  // Each stream ends with its handler's status while the unary calls still run, and Stop waits
  // for them.
  for (Client* c : {&a, &b}) {
    Frame f = c->Next();
    EXPECT_EQ(Be32(f.body, 0), 1u);
    EXPECT_EQ(ErrorOf(f).code(), 1u);
  }
  EXPECT_FALSE(returned.load());
  // No new connection is taken any more.
  auto late = Dial("127.0.0.1:" + std::to_string(lis_->Port()));
  if (late) {
    FrameReader r(**late);
    EXPECT_FALSE(r.Next());
  }
  fake_->Release();
  std::set<uint32_t> answered;
  for (int i = 0; i < 2; i++) {
    Frame f = b.Next();
    EXPECT_EQ(f.type, kFrameResponse);
    answered.insert(Be32(f.body, 0));
  }
  EXPECT_EQ(answered, (std::set<uint32_t>{2, 3}));
  Frame f = a.Next();
  EXPECT_EQ(f.type, kFrameResponse);
  EXPECT_EQ(Be32(f.body, 0), 2u);
  stopper = {};
  EXPECT_EQ(server_->Connections(), 0u);
  EXPECT_FALSE(a.reader->Next());
  EXPECT_FALSE(b.reader->Next());
  serving_ = {};
  EXPECT_OK(serve_err_);
}

TEST_F(WireServerTest, StopWithAnExpiredContextClosesSockets) {
  Start();
  fake_->hold = true;
  Client a = Connect();
  Client b = Connect();
  a.Call(1, apply_, ApplyReq());
  b.Call(1, apply_, ApplyReq());
  b.Call(2, watch_, WatchReq("wait", 0));
  fake_->WaitInside(2);
  // A stream that had not started would meet the stop in its handler and answer first.
  ASSERT_TRUE(
      Eventually([&] { return fake_->streams_waiting.load() >= 1; }, "the stream never waited"));
  auto ctx = sync::Context::WithCancel(sync::Context::Background());
  ctx.Cancel();
  std::atomic<bool> returned{false};
  std::jthread stopper([&] {
    server_->Stop(ctx);
    returned = true;
  });
  // Both sockets close at once, without an answer, while the calls still run; Stop returns only
  // once their tasks have ended.
  EXPECT_FALSE(a.reader->Next());
  EXPECT_FALSE(b.reader->Next());
  EXPECT_FALSE(returned.load());
  fake_->Release();
  stopper = {};
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(server_->Connections(), 0u);
}

TEST_F(WireServerTest, SlowCallsAreLoggedTenASecond) {
  auto log = std::make_shared<platform::logging::Recorder>();
  ServerOptions opts;
  opts.log = log;
  opts.slow_call = std::chrono::nanoseconds(1);
  opts.now_s = [] { return int64_t{1000}; };
  Start(std::move(opts));
  Client c = Connect();
  for (uint32_t id = 1; id <= 30; id++) {
    c.Call(id, apply_, ApplyReq());
    EXPECT_EQ(c.Next().type, kFrameResponse);
  }
  EXPECT_EQ(log->With("slow wire call").size(), 10u);
}

TEST_F(WireServerTest, ConnectionsPerHostAreCapped) {
  ServerOptions opts;
  opts.max_conns_per_host = 2;
  Start(std::move(opts));
  Client a = Connect();
  Client b = Connect();
  auto third = Dial("127.0.0.1:" + std::to_string(lis_->Port()));
  ASSERT_OK(third);
  FrameReader r(**third);
  EXPECT_FALSE(r.Next());  // closed at accept
  a.Call(1, apply_, ApplyReq());
  EXPECT_EQ(a.Next().type, kFrameResponse);
}

TEST_F(WireServerTest, APeerThatStopsReadingIsCutOff) {
  ServerOptions opts;
  opts.write_timeout = std::chrono::milliseconds(200);
  Start(std::move(opts));
  Client c = Connect();
  c.Call(1, watch_, WatchReq("flood", 0));
  // The client reads nothing: the server's writes time out, the connection closes and the
  // stream's sends fail instead of blocking for ever.
  ASSERT_TRUE(Eventually([&] { return server_->Connections() == 0; },
                         "the connection of a client that reads nothing never closed"));
  EXPECT_TRUE(fake_->flood_ended.load());
}

// Asynchronous calls leave the connection's reader free: a stream sent behind waiting calls
// answers first, and the calls answer in the order they are answered. A call alone runs as any
// other (held here), so the later ones are the asynchronous ones.
TEST_F(WireServerTest, AsynchronousCallsAnswerFromTheirCompletion) {
  Start({}, true);
  fake_->hold = true;
  Client c = Connect();
  c.Call(1, apply_, ApplyReq("c", 41));
  fake_->WaitInside(1);
  for (uint32_t id = 2; id <= 4; id++) c.Call(id, apply_, ApplyReq());
  c.Call(5, watch_, WatchReq("", 0));
  Frame f = c.Next();
  EXPECT_EQ(f.type, kFrameResponse);
  EXPECT_EQ(Be32(f.body, 0), 5u);
  ASSERT_TRUE(Eventually([&] { return fake_->PendingCount() == 3; }));
  fake_->Answer(10, 0);
  auto expect = [&](uint32_t id, uint64_t version) {
    Frame f = c.Next();
    ASSERT_EQ(f.type, kFrameResponse);
    EXPECT_EQ(Be32(f.body, 0), id);
    v1::ApplyResponse resp;
    ASSERT_TRUE(resp.ParseFromArray(f.body.data() + 4, int(f.body.size()) - 4));
    EXPECT_EQ(resp.version(), version);
  };
  for (uint32_t id = 2; id <= 4; id++) expect(id, 8u + id);
  fake_->Release();
  expect(1, 42);
}

// Answers to a client that reads nothing never block the thread that completes them (the
// store's, in the server): a worker takes the write over, and the calls end once the peer goes.
TEST_F(WireServerTest, AnswersToAPeerThatReadsNothingDoNotBlockTheirCompletion) {
  ServerOptions opts;
  opts.write_timeout = std::chrono::minutes(10);  // longer than the test waits for the answers
  Start(std::move(opts), true);
  fake_->hold = true;
  Client c = Connect();
  c.Call(1, apply_, ApplyReq());
  fake_->WaitInside(1);
  constexpr uint32_t kCalls = 32;
  for (uint32_t id = 2; id <= kCalls; id++) c.Call(id, apply_, ApplyReq());
  ASSERT_TRUE(Eventually([&] { return fake_->PendingCount() == kCalls - 1; }));
  std::atomic<bool> answered{false};
  // 31 answers of 256 KiB are far more than a socket holds.
  std::jthread completion([&] {
    fake_->Answer(1, 256);
    answered = true;
  });
  ASSERT_TRUE(Eventually([&] { return answered.load(); }, "a full socket blocked the answers"));
  fake_->Release();
  // The peer goes: its socket closes with answers unread, which resets the connection. (A
  // shutdown alone would leave the server writing into a full window until its write timeout.)
  c.reader.reset();
  c.conn.reset();
  ASSERT_TRUE(Eventually([&] { return server_->Connections() == 0; },
                         "the calls of a peer that went away never ended"));
}

int64_t RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return 0;
}

TEST_F(WireServerTest, LyingLengthsHoldNoMemory) {
  constexpr int kLiars = 120;
  ServerOptions opts;
  opts.max_conns_per_host = kLiars + 10;
  Start(std::move(opts));
  // A first round of connections starts the threads that the liars reuse, so that the figure
  // is the liars' memory alone.
  {
    std::vector<Client> warm;
    for (int i = 0; i < kLiars; i++) warm.push_back(Connect());
  }
  ASSERT_TRUE(Eventually([&] { return server_->Connections() == 0; }));
  const int64_t before = RssKiB();
  // Each announces the largest request and sends its header and 1 KiB of it.
  std::string lie = Be32Text(kMaxFrameLength) + char(kFrameRequest) + Be32Text(1) +
                    std::string(6, '\0') + std::string(1014, 'x');
  std::vector<Client> liars;
  for (int i = 0; i < kLiars; i++) {
    liars.push_back(Connect());
    liars.back().reader.reset();
    liars.back().Send(lie);
  }
  ASSERT_TRUE(Eventually([&] { return server_->RequestBytes() >= kLiars * 1024; }));
  const int64_t held = RssKiB();
  // A normal client is served meanwhile.
  Client c = Connect();
  c.Call(1, apply_, ApplyReq());
  EXPECT_EQ(c.Next().type, kFrameResponse);
  EXPECT_LT(held - before, 8 * 1024) << "KiB before " << before << ", while held " << held;
  liars.clear();
  c = Client{};
  ASSERT_TRUE(Eventually([&] { return server_->Connections() == 0; }));
  EXPECT_EQ(server_->RequestBytes(), 0u);
}

TEST_F(WireServerTest, RequestsAreHeldAgainstTheServerBudgetAsDecoded) {
  // The server's budget is shared by every connection: two held calls of 1 MiB on one leave no
  // room for a third on another.
  ServerOptions opts;
  opts.server_request_budget = 3 << 20;
  Start(std::move(opts));
  fake_->hold = true;
  v1::ApplyRequest big = ApplyReq();
  big.mutable_ref()->set_id(std::string(1 << 20, 'x'));
  Client a = Connect(), b = Connect();
  a.Call(1, apply_, big);
  a.Call(2, apply_, big);
  fake_->WaitInside(2);
  b.Call(3, apply_, big);
  v1::WireError e = ErrorOf(b.Next());
  EXPECT_EQ(e.code(), 8u);
  EXPECT_EQ(e.message(), "at most 3145728 request bytes in flight on the server");
  fake_->Release();
  for (int i = 0; i < 2; i++) EXPECT_EQ(a.Next().type, kFrameResponse);
  b.Call(4, apply_, big);
  EXPECT_EQ(b.Next().type, kFrameResponse);
  EXPECT_TRUE(Eventually([&] { return server_->RequestBytes() == 0; }));
}

TEST_F(WireServerTest, ADecodedRequestCountsAtItsSize) {
  // Empty operations take 2 bytes each on the wire and far more once decoded: the budget holds
  // what a waiting call keeps, so a second such call does not fit beside the first.
  v1::ApplyRequest many = ApplyReq();
  for (int i = 0; i < 40000; i++) many.add_operations();
  const uint64_t decoded = many.SpaceUsedLong();
  ASSERT_GT(decoded, 8 * many.ByteSizeLong());
  ServerOptions opts;
  opts.request_budget = decoded * 3 / 2;
  Start(std::move(opts));
  fake_->hold = true;
  Client c = Connect();
  c.Call(1, apply_, many);
  fake_->WaitInside(1);
  c.Call(2, apply_, many);
  v1::WireError e = ErrorOf(c.Next());
  EXPECT_EQ(e.code(), 8u);
  EXPECT_EQ(e.message(), "at most " + std::to_string(decoded * 3 / 2) +
                             " request bytes in flight on one connection");
  fake_->Release();
  EXPECT_EQ(c.Next().type, kFrameResponse);
  EXPECT_TRUE(Eventually([&] { return server_->RequestBytes() == 0; }));
}

TEST_F(WireServerTest, APeerThatReadsATrickleIsCutOff) {
  // The peer takes 64 KiB every 10 ms, so no single send waits long, but a frame of 16 MiB
  // takes seconds as a whole: its write passes the deadline and the connection is dropped.
  ServerOptions opts;
  opts.write_timeout = std::chrono::milliseconds(1500);
  Start(std::move(opts));
  Client c = Connect();
  c.Call(1, watch_, WatchReq("flood", 16 << 10));
  std::vector<char> buf(64 << 10);
  bool dropped = false;
  for (int i = 0; i < 3000 && !dropped; i++) {
    dropped = !c.conn->Read(std::span<char>(buf.data(), buf.size())).has_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(dropped);
  // The stream's worker and the connection's budget came back.
  EXPECT_TRUE(Eventually([&] { return server_->Connections() == 0; }));
  EXPECT_TRUE(fake_->flood_ended.load());
  EXPECT_EQ(server_->RequestBytes(), 0u);
}

TEST_F(WireServerTest, AHelloTrickledPastItsDeadlineIsDropped) {
  // Every byte arrives well within the deadline of the one before, but the hello as a whole
  // does not: the connection is dropped without a reply, while a prompt client is served.
  ServerOptions opts;
  opts.handshake.hello_timeout = std::chrono::milliseconds(1000);
  Start(std::move(opts));
  v1::WireHello hello;
  hello.set_protocol_version(1);
  hello.set_token(std::string(30, 't'));
  std::string f = Header(kFrameHello);
  ASSERT_TRUE(AppendMessage(f, hello));
  Finish(f);
  auto slow = Dial("127.0.0.1:" + std::to_string(lis_->Port()));
  ASSERT_OK(slow);
  (*slow)->SetReadTimeout(std::chrono::seconds(60));
  ASSERT_TRUE(Eventually([&] { return server_->Connections() == 1; }));
  Client prompt = Connect();
  EXPECT_EQ(server_->Connections(), 2u);
  size_t sent = 0;
  for (; sent < f.size(); sent++) {
    if ((*slow)->Write(std::string_view(f).substr(sent, 1))) break;
    if (server_->Connections() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  FrameReader reader(**slow);
  auto reply = reader.Next();
  EXPECT_FALSE(reply.has_value()) << "frame type " << int(reply->type) << " after all " << sent
                                  << " bytes";
  ASSERT_TRUE(Eventually([&] { return server_->Connections() == 1; }));
  prompt.Call(1, apply_, ApplyReq());
  EXPECT_EQ(prompt.Next().type, kFrameResponse);
}

}  // namespace
}  // namespace korvane::wire
