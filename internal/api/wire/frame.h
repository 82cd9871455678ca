// Frames of the wire protocol: a big-endian uint32 length (the bytes that follow it: the type
// byte and the body, 1 to 16,777,280), a type byte and the body.
//
//   1 hello     client: a WireHello
//   2 welcome   server: a WireWelcome
//   3 request   client: call id (4), method index (2), time-out in ms (4), the request message
//   4 response  server: call id, then a unary response; with nothing after the id it ends a
//               stream
//   5 error     server: call id (0 when the handshake is refused), then a WireError
//   6 message   server: call id, then one stream message
//   7 header    server: call id only
//   8 cancel    client: call id only, exactly 4 bytes
//
// Reading never allocates ahead of what the peer has sent: a body grows as its bytes arrive
// (never beyond twice what has arrived), so a length announced and never sent costs nothing.
// The first frame of a connection (the hello) is capped at kMaxHelloBody bytes; the server
// reads every other body against its connection's budget and the server's, and a body that
// does not fit is consumed without being kept.
//
// Thread-safety: a FrameReader belongs to the connection's reading task; ByteBudget is safe
// for concurrent use; a Charge belongs to one task at a time; the builders are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/rpc/status.h"
#include "platform/errors/errors.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace korvane::wire {

using platform::Error;
using platform::Result;

enum FrameType : uint8_t {
  kFrameHello = 1,
  kFrameWelcome = 2,
  kFrameRequest = 3,
  kFrameResponse = 4,
  kFrameError = 5,
  kFrameMessage = 6,
  kFrameHeader = 7,
  kFrameCancel = 8,
};

inline constexpr uint32_t kMaxFrameLength = 16 * 1024 * 1024 + 64;
// A hello holds a token and a client name; nothing a client sends before it is authenticated
// needs more.
inline constexpr uint32_t kMaxHelloBody = 8 * 1024;
inline constexpr size_t kRequestHeader = 10;
inline constexpr uint32_t kProtocolVersion = 1;

// The byte stream of one connection.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte; 0 bytes with errors::EOF_() at the end of the stream.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of data or fails.
  [[nodiscard]] virtual Error Write(std::string_view data) = 0;
  // Writes what the connection takes of data without waiting: the bytes written (0 when it
  // takes none now, or cannot write without blocking), or the write's error.
  virtual Result<size_t> WriteNow(std::string_view data) { return size_t{0}; }
  // Sets (or clears, with a zero duration) the time-out of reads or writes from now on; a
  // write time-out bounds each Write call as a whole, however slowly the peer takes the bytes.
  virtual void SetReadTimeout(std::chrono::milliseconds timeout) = 0;
  virtual void SetWriteTimeout(std::chrono::milliseconds timeout) = 0;
  // Sets (or clears, with time_point{}) one deadline for every read from now on: however
  // slowly the peer sends, no read waits past it. Holds beside the read time-out; the earlier
  // of the two ends a read.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  // Ends reading: a blocked or later Read sees the end of input; writes go on.
  virtual void CloseRead() {}
  // Closes the connection; blocked reads and writes fail.
  virtual void Close() {}
};

// Bytes of requests in flight that one connection, or the whole server, may hold at once. One
// object is shared by everyone it bounds; the bytes come back when the Charge holding them
// ends.
class ByteBudget {
 public:
  // scope names what is bounded in the refusal ("one connection", "the server").
  explicit ByteBudget(uint64_t limit, std::string scope = "one connection")
      : limit_(limit), scope_(std::move(scope)) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  bool TryAcquire(uint64_t n) {
    std::lock_guard lock(mu_);
    if (n > limit_ - used_) return false;
    used_ += n;
    return true;
  }
  bool Fits(uint64_t n) const {
    std::lock_guard lock(mu_);
    return n <= limit_ - used_;
  }
  void Release(uint64_t n) {
    std::lock_guard lock(mu_);
    used_ -= n;
  }
  uint64_t limit() const { return limit_; }
  uint64_t used() const {
    std::lock_guard lock(mu_);
    return used_;
  }
  const std::string& scope() const { return scope_; }

 private:
  mutable std::mutex mu_;
  const uint64_t limit_;
  const std::string scope_;
  uint64_t used_ = 0;
};

// Bytes held against up to two budgets at once (a connection's and the server's), taken from
// both or from neither, and given back when the charge ends. Move-only.
class Charge {
 public:
  Charge() = default;
  Charge(ByteBudget* conn, ByteBudget* server) : conn_(conn), server_(server) {}
  Charge(Charge&& o) noexcept
      : conn_(o.conn_), server_(o.server_), held_(std::exchange(o.held_, 0)) {}
  Charge& operator=(Charge&& o) noexcept {
    if (this != &o) {
      Release();
      conn_ = o.conn_;
      server_ = o.server_;
      held_ = std::exchange(o.held_, 0);
    }
    return *this;
  }
  ~Charge() { Release(); }

  // nullptr when n more bytes would fit both budgets now, else the budget without room.
  const ByteBudget* Refuses(uint64_t n) const {
    if (conn_ != nullptr && !conn_->Fits(n)) return conn_;
    if (server_ != nullptr && !server_->Fits(n)) return server_;
    return nullptr;
  }
  // Holds n bytes from now on. Shrinking always succeeds; growing takes the difference from
  // both budgets or, returning the budget without room, changes nothing.
  const ByteBudget* Resize(uint64_t n);
  void Release() { (void)Resize(0); }
  uint64_t held() const { return held_; }

 private:
  ByteBudget* conn_ = nullptr;
  ByteBudget* server_ = nullptr;
  uint64_t held_ = 0;
};

struct Frame {
  uint8_t type = 0;
  std::string body;
  // The body's heap bytes, when read against budgets; released with the frame.
  Charge charge;
  // A body longer than the reader's limit: its length; nothing of it was read, and the
  // stream is out of step (the caller closes the connection).
  uint64_t too_large = 0;
  // A body that did not fit a budget: body holds only its first 10 bytes (a request's
  // header), over_budget the length the body had and refused_by the budget without room; the
  // rest was read and dropped, so the stream stays in step.
  uint64_t over_budget = 0;
  const ByteBudget* refused_by = nullptr;
};

// Reads frames through a 64 KiB buffer.
class FrameReader {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;
  // The buffer is left uninitialised: its pages cost memory only once bytes arrive in them.
  explicit FrameReader(Conn& conn) : conn_(conn), buf_(new char[kBufferSize]) {}

  // The next frame. A failure to read the header is returned as it is (errors::EOF_() for an
  // end of input before its first byte); a bad length is "frame of %d bytes"; an end of
  // input inside the frame is errors::UnexpectedEOF(). A body longer than max_body is not
  // read (Frame::too_large). With budgets, the body's heap bytes are held against both in
  // Frame::charge while it grows; a body that does not fit is skipped (Frame::over_budget).
  Result<Frame> Next(uint32_t max_body = kMaxFrameLength, ByteBudget* conn_budget = nullptr,
                     ByteBudget* server_budget = nullptr);

 private:
  // Makes buffered bytes available; REQUIRES: none are.
  Error Fill();
  Error ReadFull(std::span<char> out);
  Error ReadBody(Frame& f, size_t n);
  Error Skip(uint64_t n);
  // Keeps the first bytes of a body of n bytes that did not fit, of which f.body holds the
  // first ones read, and drops the rest.
  Error Refuse(Frame& f, size_t n, const ByteBudget* full);

  Conn& conn_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0, end_ = 0;
};

// The parts of a request body.
struct Request {
  uint32_t call_id = 0;
  uint16_t method = 0;
  uint32_t timeout_ms = 0;
  std::string_view message;  // into the body
};
// "short request frame" for a body under 10 bytes.
Result<Request> ParseRequest(std::string_view body);
// The id of a cancel frame; "unexpected frame type 8" unless the body is exactly 4 bytes.
Result<uint32_t> ParseCancel(std::string_view body);

// Frame building: Header starts a frame (length placeholder and type), AppendCallID and
// AppendMessage add to it, Finish writes the length.
std::string Header(FrameType type, size_t capacity = 64);
void AppendCallID(std::string& frame, uint32_t id);
[[nodiscard]] bool AppendMessage(std::string& frame, const google::protobuf::Message& m);
void Finish(std::string& frame);

// A finished error frame for the call (id 0 for the handshake) with the status's code and
// message and the trailers; code 13 alone when that does not encode.
std::string ErrorFrame(uint32_t call_id, const rpc::Status& status,
                       const std::map<std::string, std::string>& trailers = {});

// ResourceExhausted "at most %d request bytes in flight on %s", naming the budget's scope.
rpc::Status BudgetStatus(const ByteBudget& budget);
// The answer to a request that Next skipped for a budget: an error frame for its call with
// BudgetStatus of the budget that refused it. The connection goes on.
// REQUIRES: skipped.over_budget != 0.
std::string BudgetRefusal(const Frame& skipped);

}  // namespace korvane::wire
