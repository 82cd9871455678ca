/*
 * Tests the frame reader, the builders, the budgets and the handshake on in-memory connections,
 * without sockets or threads. Input is put together by hand where lengths must be wrong and with
 * the real builders elsewhere; replies are decoded by running the reader over what was written.
 * The budget tests keep earlier frames alive on purpose, because a frame's charge lasts as long as
 * the frame. Hooks that run before each read let them look at a budget, or fill it, in the middle
 * of a body.
 */
#include "internal/api/wire/frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/api/rpc/method_table.h"
#include "internal/api/rpc/server_service.h"
#include "internal/api/wire/handshake.h"
#include "korvane/v1/wire.pb.h"
#include "platform/testutil/testutil.h"

namespace korvane::wire {
namespace {

namespace errors = platform::errors;

// A connection over fixed input that hands out at most `chunk` bytes per read and keeps
// what is written.
class FakeConn final : public Conn {
 public:
  // With the default of 7 the first read yields a frame's five header bytes and two of its body,
  // so nearly every body is put together from several reads.
  explicit FakeConn(std::string in, size_t chunk = 7) : in_(std::move(in)), chunk_(chunk) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Runs before the end-of-input check, so the hook also sees the last read, the one that fails.
    if (on_read) on_read(pos_);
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
  // Recorded so that the Welcome test can prove that the handshake sets no time-out per read.
  void SetReadTimeout(std::chrono::milliseconds t) override { read_timeouts.push_back(t.count()); }
  void SetReadDeadline(std::chrono::steady_clock::time_point d) override {
    read_deadlines.push_back(d);
  }
  void SetWriteTimeout(std::chrono::milliseconds) override {}
  std::string RemoteAddr() const override { return "10.0.0.5:4242"; }
  std::string LocalAddr() const override { return "10.0.0.1:7422"; }

  std::string out;
  std::vector<int64_t> read_timeouts;
  std::vector<std::chrono::steady_clock::time_point> read_deadlines;
  // Called before each read with the bytes handed out so far.
  std::function<void(size_t)> on_read;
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

// The length is written as given and never checked against body, so a case can announce more than
// it sends. It counts the type byte: a body of 4 bytes needs 5.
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
    // Any error ends the loop, not just a proper end of input, so a damaged tail goes unnoticed
    // here; callers check the number of frames instead.
    if (!f.has_value()) break;
    frames.push_back(std::move(*f));
  }
  return frames;
}

// Takes the id from the first and last of its four bytes, which is enough for the ids below 256
// used here. The body must have at least four bytes, or substr throws.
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
    // Only the valid length gets its body. The other two have to fail on the header alone.
    if (c.err.empty()) in.append(c.length - 1, 'x');
    // Large chunks leave the reader's 64 KiB buffer as the limit, so the 16 MiB body takes some
    // 256 reads instead of over two million.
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
  // Length 10 promises nine body bytes and three follow, so the end falls inside the body.
  FakeConn cut(RawFrame(10, kFrameRequest, "abc"));
  EXPECT_TRUE(errors::Is(FrameReader(cut).Next().error(), errors::UnexpectedEOF()));
  // Two of the four length bytes arrive. The read has begun, so this is an unexpected end and not
  // a plain one.
  FakeConn cut_header(std::string("\0\0", 2));
  EXPECT_TRUE(errors::Is(FrameReader(cut_header).Next().error(), errors::UnexpectedEOF()));
}

TEST(FrameTest, RequestAndCancelBodies) {
  // Four, two and four bytes make exactly the ten of a request header, the shortest body that
  // parses. The length given for the middle part keeps its leading zero byte.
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
  // One byte short and one byte long: a cancel with trailing bytes is refused as well.
  for (std::string body : {std::string(3, 'x'), std::string(5, 'x')}) {
    EXPECT_EQ(ParseCancel(body).error().Message(), "unexpected frame type 8");
  }
}

TEST(FrameTest, BuildersAndErrorFrames) {
  std::string end = Header(kFrameResponse);
  AppendCallID(end, 0x01020304);
  Finish(end);
  // The length 5 covers the type and the four id bytes. With no message after the id, this is the
  // frame that ends a stream.
  EXPECT_EQ(end, std::string("\0\0\0\5\4\1\2\3\4", 9));

  std::string e = ErrorFrame(3, rpc::Status(rpc::StatusCode::kNotFound, "missing"), {{"k", "v"}});
  auto frames = Frames(e);
  ASSERT_EQ(frames.size(), 1u);
  uint32_t id = 0;
  v1::WireError we = ErrorOf(frames[0], &id);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(we.code(), 5u);
  EXPECT_EQ(we.message(), "missing");
  EXPECT_EQ(we.trailers().at("k"), "v");
}

// The six zero bytes are method 0 and time-out 0, so the body is ten bytes longer than the
// message.
std::string RequestBody(uint32_t id, size_t message) {
  return Be32(id) + std::string(6, '\0') + std::string(message, 'm');
}

std::string RequestFrame(const std::string& body) {
  // One more than the body, for the type byte.
  return RawFrame(body.size() + 1, kFrameRequest, body);
}

// The small body has 50 bytes and the big one 210. Under the limit of 100 the first small one
// leaves 50 free, the big one is refused, and the second small one fills the budget exactly.
TEST(FrameTest, RequestsBeyondABudgetAreSkippedInStep) {
  // The same stream against a tight connection budget, then a tight server budget: the second
  // request does not fit, is refused naming the budget, and the stream stays in step.
  struct Case {
    uint64_t conn, server;
    std::string refusal;
  } cases[] = {{100, 1 << 20, "at most 100 request bytes in flight on one connection"},
               {1 << 20, 100, "at most 100 request bytes in flight on the server"}};
  for (const Case& c : cases) {
    ByteBudget conn_budget(c.conn), server_budget(c.server, "the server");
    std::string small = RequestBody(1, 40), big = RequestBody(2, 200);
    FakeConn conn(RequestFrame(small) + RequestFrame(big) + RequestFrame(small) +
                  RawFrame(5, kFrameCancel, Be32(1)));
    FrameReader reader(conn);
    auto a = reader.Next(kMaxFrameLength, &conn_budget, &server_budget);
    ASSERT_OK(a);
    EXPECT_EQ(a->over_budget, 0u);
    EXPECT_EQ(a->body, small);
    // The last growth is capped at the body's length, so the capacity charged ends at 50 and not
    // at a doubled figure.
    EXPECT_EQ(conn_budget.used(), small.size());
    EXPECT_EQ(server_budget.used(), small.size());
    auto b = reader.Next(kMaxFrameLength, &conn_budget, &server_budget);
    ASSERT_OK(b);
    EXPECT_EQ(b->over_budget, big.size());
    // Only the header is left of the refused request; its call id is what the error frame below is
    // built from.
    EXPECT_EQ(b->body, big.substr(0, kRequestHeader));
    auto refusal = Frames(BudgetRefusal(*b));
    ASSERT_EQ(refusal.size(), 1u);
    uint32_t id = 0;
    v1::WireError we = ErrorOf(refusal[0], &id);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(we.code(), 8u);
    EXPECT_EQ(we.message(), c.refusal);
    // The first request still holds its bytes: the second small one fits beside it, then
    // nothing more; a frame's bytes come back with it.
    auto d = reader.Next(kMaxFrameLength, &conn_budget, &server_budget);
    ASSERT_OK(d);
    EXPECT_EQ(d->over_budget, 0u);
    // One of the two budgets is always roomy, so the combined condition turns on the tight one in
    // both cases.
    EXPECT_FALSE(conn_budget.Fits(50) && server_budget.Fits(50));
    *a = Frame{};
    // Assigning an empty frame ends the charge of the first request, and its 50 bytes are free
    // again.
    EXPECT_TRUE(conn_budget.Fits(50) && server_budget.Fits(50));
    auto e = reader.Next(kMaxFrameLength, &conn_budget, &server_budget);
    ASSERT_OK(e);
    EXPECT_EQ(e->type, kFrameCancel);
    *d = Frame{};
    // The refused frame b is still alive here and adds nothing, since its charge was dropped when
    // it was refused.
    EXPECT_EQ(conn_budget.used() + server_budget.used(), 0u);
  }
}

TEST(FrameTest, ABodyHoldsOnlyWhatHasArrived) {
  // A request announcing the largest frame whose sender stops after 1000 bytes: at every read
  // the bytes held are at most twice the body bytes that came.
  ByteBudget conn_budget(64 << 20), server_budget(64 << 20, "the server");
  // The body really has 1000 bytes, ten of header and 990 of message, sent 100 at a time. Both
  // budgets are large enough for the announced length, so it is not refused up front and the
  // growth itself is measured.
  FakeConn conn(RawFrame(kMaxFrameLength, kFrameRequest, RequestBody(1, 990)), 100);
  uint64_t worst = 0;
  conn.on_read = [&](size_t pos) {
    // The five header bytes are no part of the body. The reader asks for more only once its buffer
    // is empty, so everything handed out before has been consumed by now.
    const uint64_t arrived = pos > 5 ? pos - 5 : 0;
    EXPECT_LE(server_budget.used(), 2 * arrived + 32) << "after " << arrived << " bytes";
    worst = std::max(worst, server_budget.used());
  };
  FrameReader reader(conn);
  auto f = reader.Next(kMaxFrameLength, &conn_budget, &server_budget);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(errors::Is(f.error(), errors::UnexpectedEOF()));
  // Without this the bound above would also pass if nothing were ever charged.
  EXPECT_GT(worst, 0u);
  // Next failed, so no frame reached the caller; the charge went back when the unfinished frame
  // was destroyed.
  EXPECT_EQ(conn_budget.used() + server_budget.used(), 0u);

  // A body whose budget is taken by others while it arrives is dropped from that point on,
  // its header kept, and the stream stays in step.
  ByteBudget shared(10000, "the server");
  // 5010 bytes against a limit of 10000, so the check made before reading lets it through and the
  // refusal has to come later, while the body grows.
  std::string body = RequestBody(7, 5000);
  FakeConn slow(RequestFrame(body) + RawFrame(5, kFrameCancel, Be32(7)), 512);
  uint64_t taken = 0;
  slow.on_read = [&](size_t pos) {
    // With chunks of 512 this first holds at 2048. The test on taken makes it happen once.
    if (pos > 2000 && taken == 0) {
      // Leaves 100 bytes free. The body's capacity is about 4076 by then, and the next growth, to
      // 5010, needs some 934 more and is refused.
      taken = shared.limit() - shared.used() - 100;
      ASSERT_TRUE(shared.TryAcquire(taken));
    }
  };
  FrameReader r(slow);
  // A missing connection budget is simply passed over, so the server's alone decides.
  auto g = r.Next(kMaxFrameLength, nullptr, &shared);
  ASSERT_OK(g);
  ASSERT_NE(taken, 0u);
  EXPECT_EQ(g->over_budget, body.size());
  EXPECT_EQ(g->refused_by, &shared);
  EXPECT_EQ(g->body, body.substr(0, kRequestHeader));
  // What remains is the hook's own share: the frame gave back all it had taken before the refusal.
  EXPECT_EQ(shared.used(), taken);
  auto h = r.Next(kMaxFrameLength, nullptr, &shared);
  ASSERT_OK(h);
  // The cancel is read correctly only if exactly the rest of the refused body was skipped.
  EXPECT_EQ(h->type, kFrameCancel);
  EXPECT_EQ(h->body, Be32(7));
}

class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeTest() {
    rpc::Registrar registrar(table_);
    // The only service registered, which is why the welcome lists a single method.
    rpc::RegisterServerServiceServer(registrar, std::make_shared<rpc::ServerServiceServer>());
    options_.instance_id = "inst";
    options_.version = "1.2.3";
    options_.authenticate = [this](const std::string& token, const std::string& host) {
      seen_host_ = host;
      if (token == "good") return rpc::Status();
      if (token == "slow")
        return rpc::Status(rpc::StatusCode::kResourceExhausted, "too many requests");
      // The Refusals test expects this answer to reach the client as code 16 and not as the code
      // given here, while the refusal for "slow" keeps its 8.
      return rpc::Status(rpc::StatusCode::kUnknown, "missing or invalid token");
    };
  }

  // The refusal's code and message, checking that it is the only frame and has id 0.
  std::pair<uint32_t, std::string> Refused(const std::string& in) {
    FakeConn conn(in);
    FrameReader reader(conn);
    auto r = Hello(conn, reader, table_, options_);
    EXPECT_FALSE(r.has_value());
    auto frames = Frames(conn.out);
    // Returns a pair that matches no case and shows the count when the test fails; indexing an
    // empty vector below would be undefined.
    if (frames.size() != 1) return {0, "frames: " + std::to_string(frames.size())};
    // Starts at a value no refusal carries, so the check for 0 proves that the id came from the
    // frame.
    uint32_t id = 99;
    v1::WireError e = ErrorOf(frames[0], &id);
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(e.trailers().empty());
    return {e.code(), e.message()};
  }

  rpc::MethodTable table_;
  Options options_;
  std::string seen_host_;
};

TEST_F(HandshakeTest, Welcome) {
  FakeConn conn(HelloFrame(1, "good"));
  FrameReader reader(conn);
  auto base = Hello(conn, reader, table_, options_);
  ASSERT_OK(base);
  // The authenticator gets the host without its port, whereas peer below keeps both.
  EXPECT_EQ(seen_host_, "10.0.0.5");
  ASSERT_NE(base->Metadata("authorization"), nullptr);
  EXPECT_EQ(*base->Metadata("authorization"), "Bearer good");
  EXPECT_EQ(base->peer, "10.0.0.5:4242");
  // One deadline for the whole hello, cleared once it is read; no time-out per read.
  EXPECT_TRUE(conn.read_timeouts.empty());
  ASSERT_EQ(conn.read_deadlines.size(), 2u);
  EXPECT_GT(conn.read_deadlines[0], std::chrono::steady_clock::now());
  // If the deadline stayed set, it would also cut off the requests read later on this connection.
  EXPECT_EQ(conn.read_deadlines[1], std::chrono::steady_clock::time_point{});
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
    // The hello that announces the largest frame brings no body. Waiting for one would end in
    // silence, so getting a reply at all shows that the length alone was judged.
    EXPECT_EQ(Refused(c.in), std::make_pair(c.code, c.msg));
  }
  // A hello that is cut short, or no hello at all, ends the connection without a reply.
  for (std::string in : {std::string(), HelloFrame(1, "good").substr(0, 8)}) {
    FakeConn conn(in);
    FrameReader reader(conn);
    EXPECT_FALSE(Hello(conn, reader, table_, options_).has_value());
    // The cut hello stops three bytes into its body. With the input over, the connection just
    // ends, unlike a complete but malformed hello, which gets an error frame.
    EXPECT_TRUE(conn.out.empty());
  }
}

}  // namespace
}  // namespace korvane::wire
