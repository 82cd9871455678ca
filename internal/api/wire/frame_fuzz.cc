// Wire protocol input. Input: the bytes a client sends. Checked: the handshake and the frame
// reader fail only with their own errors and never read past the input; request and cancel
// frames that parse build back to the same bytes; a welcome goes only to a valid hello.
#include "fuzz/fuzz.h"
#include "internal/api/rpc/method_table.h"
#include "internal/api/wire/frame.h"
#include "internal/api/wire/handshake.h"
#include "korvane/v1/wire.pb.h"

namespace rpc = korvane::rpc;
namespace wire = korvane::wire;

namespace {

// Plays the client: reads hand out the fuzz input until it is used up and then report the end,
// while writes only collect in out. It holds a view, so the input must outlive it.
class InputConn final : public wire::Conn {
 public:
  explicit InputConn(std::string_view in) : in_(in) {}
  platform::Result<size_t> Read(std::span<char> buf) override {
    if (in_.empty()) return platform::Unexpected(platform::errors::EOF_());
    // The cap of 1000 is far below the reader's 64 KiB buffer, so longer input arrives in several
    // reads and frames get split across refills.
    size_t n = std::min<size_t>({buf.size(), in_.size(), 1000});
    std::copy_n(in_.data(), n, buf.data());
    in_.remove_prefix(n);
    return n;
  }
  platform::Error Write(std::string_view data) override {
    out.append(data);
    return platform::Error();
  }
  void SetReadTimeout(std::chrono::milliseconds) override {}
  void SetReadDeadline(std::chrono::steady_clock::time_point) override {}
  void SetWriteTimeout(std::chrono::milliseconds) override {}
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  std::string LocalAddr() const override { return "127.0.0.1:2"; }
  std::string out;

 private:
  std::string_view in_;
};

std::string Frame(uint8_t type, std::string body) {
  std::string f = wire::Header(static_cast<wire::FrameType>(type));
  f += body;
  wire::Finish(f);
  return f;
}

}  // namespace

std::vector<std::string> fuzz::Seeds() {
  korvane::v1::WireHello h;
  h.set_protocol_version(1);
  h.set_token("secret");
  std::string hello = Frame(wire::kFrameHello, h.SerializeAsString());
  // The explicit length of 10 keeps the zero bytes, which would otherwise end the literal at once.
  // They spell call 7, method 1 and time-out 0.
  std::string req = std::string("\0\0\0\7\0\1\0\0\0\0", 10) + "msg";
  return {hello + Frame(wire::kFrameRequest, req) + Frame(wire::kFrameCancel, std::string(4, '\7')),
          Frame(wire::kFrameRequest, req)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputConn conn(fuzz::AsString(data, size));
  wire::FrameReader reader(conn);
  rpc::MethodTable table;
  wire::Options options;
  options.authenticate = [](const std::string& token, const std::string&) {
    return token == "secret" ? rpc::Status()
                             : rpc::Status(rpc::StatusCode::kUnknown, "missing or invalid token");
  };
  auto base = wire::Hello(conn, reader, table, options);
  if (!base.has_value()) return 0;
  FUZZ_CHECK(*base->Metadata("authorization") == "Bearer secret");
  wire::ByteBudget budget(1 << 16);
  // Half of the connection's 65536, so the server's budget is the one that runs out first.
  wire::ByteBudget server(1 << 15, "the server");
  for (int i = 0; i < 64; i++) {
    // The frame dies at the end of each round and returns its charge, which is why the budgets can
    // be compared with this one frame.
    auto f = reader.Next(wire::kMaxFrameLength, &budget, &server);
    if (!f.has_value()) break;
    // What a frame holds is what its body allocated, and it is counted in both budgets.
    FUZZ_CHECK(f->charge.held() == budget.used() && budget.used() == server.used());
    // Growth at most doubles the capacity; the 32 covers the rounding of small strings. A refused
    // frame must hold nothing.
    FUZZ_CHECK(f->over_budget != 0 ? f->charge.held() == 0
                                   : f->charge.held() <= 2 * f->body.size() + 32);
    // A refused request keeps only its header and would parse as one with an empty message, so it
    // is left out.
    if (f->type == wire::kFrameRequest && f->over_budget == 0) {
      auto r = wire::ParseRequest(f->body);
      if (r.has_value()) {
        std::string again = wire::Header(wire::kFrameRequest);
        wire::AppendCallID(again, r->call_id);
        again.push_back(static_cast<char>(r->method >> 8));
        again.push_back(static_cast<char>(r->method));
        // The time-out has the same layout as a call id, four bytes with the highest first, so the
        // same builder writes it.
        wire::AppendCallID(again, r->timeout_ms);
        again.append(r->message);
        wire::Finish(again);
        FUZZ_CHECK(again == Frame(wire::kFrameRequest, f->body));
      }
    } else if (f->type == wire::kFrameCancel) {
      if (auto id = wire::ParseCancel(f->body)) FUZZ_CHECK(f->body.size() == 4);
    }
  }
  // Holds after a failed read too: a frame dropped halfway has to give back what it had taken.
  FUZZ_CHECK(budget.used() == 0 && server.used() == 0);
  return 0;
}
