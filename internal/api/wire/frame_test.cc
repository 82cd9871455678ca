#include "internal/api/wire/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/wire/handshake.h"
#include "internal/api/wire/method_table.h"
#include "internal/api/wire/server_service.h"
#include "korvane/v1/wire.pb.h"
#include "platform/testutil/testutil.h"

namespace korvane::wire {
namespace {

namespace errors = platform::errors;

// A connection over fixed input that hands out at most `chunk` bytes per read and keeps
// what is written.
class FakeConn final : public Conn {
 public:
  explicit FakeConn(std::string in, size_t chunk = 7) : in_(std::move(in)), chunk_(chunk) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == in_.size()) return platform::Unexpected(errors::EOF_());
    size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Error Write(std::string_view data) override {
    out.append(data);
    return Error();
  }
  void SetReadTimeout(std::chrono::milliseconds t) override { read_timeouts.push_back(t.count()); }
  void SetWriteTimeout(std::chrono::milliseconds) override {}
  std::string RemoteAddr() const override { return "10.0.0.5:4242"; }
  std::string LocalAddr() const override { return "10.0.0.1:7422"; }

  std::string out;
  std::vector<int64_t> read_timeouts;
  size_t pos_ = 0;

 private:
  std::string in_;
  size_t chunk_;
};

std::string Be32(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
  return s;
}

std::string RawFrame(uint32_t length, uint8_t type, std::string body) {
  return Be32(length) + std::string(1, static_cast<char>(type)) + body;
}

std::string HelloFrame(uint32_t version, std::string token) {
  v1::WireHello h;
  h.set_protocol_version(version);
  h.set_token(token);
  h.set_client_name("plugin");
  std::string f = Header(kFrameHello);
  EXPECT_TRUE(AppendMessage(f, h));
  Finish(f);
  return f;
}

// Decodes the frames of a written stream.
std::vector<Frame> Frames(const std::string& out) {
  FakeConn c(out);
  FrameReader r(c);
  std::vector<Frame> frames;
  while (true) {
    auto f = r.Next();
    if (!f.has_value()) break;
    frames.push_back(*f);
  }
  return frames;
}

v1::WireError ErrorOf(const Frame& f, uint32_t* id) {
  EXPECT_EQ(f.type, kFrameError);
  *id = (uint32_t{static_cast<uint8_t>(f.body[0])} << 24) | static_cast<uint8_t>(f.body[3]);
  v1::WireError e;
  EXPECT_TRUE(e.ParseFromString(f.body.substr(4)));
  return e;
}

TEST(FrameTest, Lengths) {
  struct Case {
    uint32_t length;
    std::string err;
  } cases[] = {{0, "frame of 0 bytes"},
               {kMaxFrameLength + 1, "frame of 16777281 bytes"},
               {kMaxFrameLength, ""}};
  for (const Case& c : cases) {
    std::string in = RawFrame(c.length, kFrameRequest, "");
    if (c.err.empty()) in.append(c.length - 1, 'x');
    FakeConn conn(in, 1 << 20);
    FrameReader reader(conn);
    auto f = reader.Next();
    if (c.err.empty()) {
      ASSERT_OK(f);
      EXPECT_EQ(f->body.size(), c.length - 1);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Message(), c.err);
    }
  }
  // End of input before a frame, and inside one.
  FakeConn empty("");
  EXPECT_TRUE(errors::Is(FrameReader(empty).Next().error(), errors::EOF_()));
  FakeConn cut(RawFrame(10, kFrameRequest, "abc"));
  EXPECT_TRUE(errors::Is(FrameReader(cut).Next().error(), errors::UnexpectedEOF()));
  FakeConn cut_header(std::string("\0\0", 2));
  EXPECT_TRUE(errors::Is(FrameReader(cut_header).Next().error(), errors::UnexpectedEOF()));
}

TEST(FrameTest, RequestAndCancelBodies) {
  std::string header = Be32(7) + std::string("\x00\x05", 2) + Be32(1500);
  auto r = ParseRequest(header);
  ASSERT_OK(r);
  EXPECT_EQ(r->call_id, 7u);
  EXPECT_EQ(r->method, 5);
  EXPECT_EQ(r->timeout_ms, 1500u);
  EXPECT_TRUE(r->message.empty());
  EXPECT_EQ(ParseRequest(header + "msg")->message, "msg");
  EXPECT_EQ(ParseRequest(header.substr(0, 9)).error().Message(), "short request frame");

  EXPECT_EQ(*ParseCancel(Be32(9)), 9u);
  for (std::string body : {std::string(3, 'x'), std::string(5, 'x')}) {
    EXPECT_EQ(ParseCancel(body).error().Message(), "unexpected frame type 8");
  }
}

TEST(FrameTest, BuildersAndErrorFrames) {
  std::string end = Header(kFrameResponse);
  AppendCallID(end, 0x01020304);
  Finish(end);
  EXPECT_EQ(end, std::string("\0\0\0\5\4\1\2\3\4", 9));

  std::string e = ErrorFrame(3, Status(StatusCode::kNotFound, "missing"), {{"k", "v"}});
  auto frames = Frames(e);
  ASSERT_EQ(frames.size(), 1u);
  uint32_t id = 0;
  v1::WireError we = ErrorOf(frames[0], &id);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(we.code(), 5u);
  EXPECT_EQ(we.message(), "missing");
  EXPECT_EQ(we.trailers().at("k"), "v");
}

TEST(FrameTest, RequestsBeyondTheBudgetAreSkipped) {
  ByteBudget budget(100);
  std::string small = Be32(1) + std::string(6, '\0') + std::string(40, 'a');
  std::string big = Be32(2) + std::string(6, '\0') + std::string(200, 'b');
  std::string in = RawFrame(small.size() + 1, kFrameRequest, small) +
                   RawFrame(big.size() + 1, kFrameRequest, big) +
                   RawFrame(small.size() + 1, kFrameRequest, small) +
                   RawFrame(5, kFrameCancel, Be32(1));
  FakeConn conn(in);
  FrameReader reader(conn);
  auto a = reader.Next(kMaxFrameLength, &budget);
  ASSERT_OK(a);
  EXPECT_EQ(a->over_budget, 0u);
  auto b = reader.Next(kMaxFrameLength, &budget);
  ASSERT_OK(b);
  EXPECT_EQ(b->over_budget, big.size());
  EXPECT_EQ(ParseRequest(b->body)->call_id, 2u);
  EXPECT_EQ(b->body.size(), kRequestHeader);
  auto refusal = Frames(BudgetRefusal(*b, budget));
  ASSERT_EQ(refusal.size(), 1u);
  uint32_t id = 0;
  v1::WireError we = ErrorOf(refusal[0], &id);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(we.code(), 8u);
  EXPECT_EQ(we.message(), "at most 100 request bytes in flight on one connection");
  // The first request still holds its bytes: the second small one fits beside it, a third not.
  auto c = reader.Next(kMaxFrameLength, &budget);
  ASSERT_OK(c);
  EXPECT_EQ(c->over_budget, 0u);
  EXPECT_FALSE(budget.TryAcquire(50));
  budget.Release(small.size());
  EXPECT_TRUE(budget.TryAcquire(50));
  // The stream stays in step.
  auto d = reader.Next(kMaxFrameLength, &budget);
  ASSERT_OK(d);
  EXPECT_EQ(d->type, kFrameCancel);
}

class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeTest() {
    Registrar registrar(table_);
    RegisterServerServiceServer(registrar, std::make_shared<ServerServiceServer>());
    options_.instance_id = "inst";
    options_.version = "1.2.3";
    options_.authenticate = [this](const std::string& token, const std::string& host) {
      seen_host_ = host;
      if (token == "good") return Status();
      if (token == "slow") return Status(StatusCode::kResourceExhausted, "too many requests");
      return Status(StatusCode::kUnknown, "missing or invalid token");
    };
  }

  // The refusal's code and message, checking that it is the only frame and has id 0.
  std::pair<uint32_t, std::string> Refused(const std::string& in) {
    FakeConn conn(in);
    FrameReader reader(conn);
    auto r = Hello(conn, reader, table_, options_);
    EXPECT_FALSE(r.has_value());
    auto frames = Frames(conn.out);
    if (frames.size() != 1) return {0, "frames: " + std::to_string(frames.size())};
    uint32_t id = 99;
    v1::WireError e = ErrorOf(frames[0], &id);
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(e.trailers().empty());
    return {e.code(), e.message()};
  }

  MethodTable table_;
  Options options_;
  std::string seen_host_;
};

TEST_F(HandshakeTest, Welcome) {
  FakeConn conn(HelloFrame(1, "good"));
  FrameReader reader(conn);
  auto base = Hello(conn, reader, table_, options_);
  ASSERT_OK(base);
  EXPECT_EQ(seen_host_, "10.0.0.5");
  ASSERT_NE(base->Metadata("authorization"), nullptr);
  EXPECT_EQ(*base->Metadata("authorization"), "Bearer good");
  EXPECT_EQ(base->peer, "10.0.0.5:4242");
  EXPECT_EQ(conn.read_timeouts, (std::vector<int64_t>{10000, 0}));
  auto frames = Frames(conn.out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, kFrameWelcome);
  v1::WireWelcome w;
  ASSERT_TRUE(w.ParseFromString(frames[0].body));
  EXPECT_EQ(w.protocol_version(), 1u);
  EXPECT_EQ(w.instance_id(), "inst");
  EXPECT_EQ(w.server_version(), "1.2.3");
  ASSERT_EQ(w.methods_size(), 1);
  EXPECT_EQ(w.methods(0), "/korvane.v1.ServerService/GetInfo");
}

TEST_F(HandshakeTest, Refusals) {
  struct Case {
    std::string in;
    uint32_t code;
    std::string msg;
  } cases[] = {
      {RawFrame(11, kFrameRequest, std::string(10, '\0')), 3, "the first frame must be a hello"},
      {RawFrame(3, kFrameHello, "\xff\xff"), 3, "malformed hello"},
      // Announced far beyond the hello limit: refused from the header alone, nothing allocated.
      {RawFrame(kMaxFrameLength, kFrameHello, ""), 3, "malformed hello"},
      {HelloFrame(2, "good"), 9, "wire protocol 2 is not supported; this server speaks 1"},
      {HelloFrame(1, "bad"), 16, "missing or invalid token"},
      {HelloFrame(1, "slow"), 8, "too many requests"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refused(c.in), std::make_pair(c.code, c.msg));
  }
  // A hello that is cut short, or no hello at all, ends the connection without a reply.
  for (std::string in : {std::string(), HelloFrame(1, "good").substr(0, 8)}) {
    FakeConn conn(in);
    FrameReader reader(conn);
    EXPECT_FALSE(Hello(conn, reader, table_, options_).has_value());
    EXPECT_TRUE(conn.out.empty());
  }
}

TEST(ClientHostTest, SplitsAddresses) {
  EXPECT_EQ(ClientHost("127.0.0.1:5000"), "127.0.0.1");
  EXPECT_EQ(ClientHost("[::1]:5000"), "::1");
  EXPECT_EQ(ClientHost("::1"), "::1");
  EXPECT_EQ(ClientHost("unix-socket"), "unix-socket");
}

}  // namespace
}  // namespace korvane::wire
