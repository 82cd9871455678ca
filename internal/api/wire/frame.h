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
// Reading never allocates more than what the peer may send: the first frame of a connection
// (the hello) is capped at kMaxHelloBody bytes, and request bodies are read against the
// connection's budget of bytes in flight; a request beyond it is consumed without being kept.
//
// Thread-safety: a FrameReader belongs to the connection's reading task; ByteBudget is safe
// for concurrent use; the builders are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/api/wire/status.h"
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
  // Sets (or clears, with a zero duration) the time-out of reads or writes from now on.
  virtual void SetReadTimeout(std::chrono::milliseconds timeout) = 0;
  virtual void SetWriteTimeout(std::chrono::milliseconds timeout) = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  // Ends reading: a blocked or later Read sees the end of input; writes go on.
  virtual void CloseRead() {}
  // Closes the connection; blocked reads and writes fail.
  virtual void Close() {}
};

// Bytes of request bodies a connection may hold at once; bodies are released when their call
// ends.
class ByteBudget {
 public:
  explicit ByteBudget(uint64_t limit) : limit_(limit) {}
  bool TryAcquire(uint64_t n) {
    std::lock_guard lock(mu_);
    if (n > limit_ - used_) return false;
    used_ += n;
    return true;
  }
  void Release(uint64_t n) {
    std::lock_guard lock(mu_);
    used_ -= n;
  }
  uint64_t limit() const { return limit_; }

 private:
  std::mutex mu_;
  const uint64_t limit_;
  uint64_t used_ = 0;
};

struct Frame {
  uint8_t type = 0;
  std::string body;
  // A body longer than the reader's limit: its length; nothing of it was read, and the
  // stream is out of step (the caller closes the connection).
  uint64_t too_large = 0;
  // A request whose body did not fit the budget: body holds only its 10 header bytes, and
  // over_budget the length the body had; the rest was read and dropped.
  uint64_t over_budget = 0;
};

// Reads frames through a 64 KiB buffer.
class FrameReader {
 public:
  explicit FrameReader(Conn& conn) : conn_(conn), buf_(64 * 1024, '\0') {}

  // The next frame. A failure to read the header is returned as it is (errors::EOF_() for an
  // end of input before its first byte); a bad length is "frame of %d bytes"; an end of
  // input inside the frame is errors::UnexpectedEOF(). A body longer than max_body is not
  // read (Frame::too_large); with a budget, a request body is acquired from it (the caller
  // releases it) or, when it does not fit, skipped.
  Result<Frame> Next(uint32_t max_body = kMaxFrameLength, ByteBudget* budget = nullptr);

 private:
  Error ReadFull(std::span<char> out);
  Error Skip(uint64_t n);

  Conn& conn_;
  std::string buf_;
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
std::string ErrorFrame(uint32_t call_id, const Status& status,
                       const std::map<std::string, std::string>& trailers = {});

// The answer to a request that Next skipped for the budget: an error frame for its call,
// ResourceExhausted "at most %d request bytes in flight on one connection". The connection
// goes on.
std::string BudgetRefusal(const Frame& skipped, const ByteBudget& budget);

}  // namespace korvane::wire
