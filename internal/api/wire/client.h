// A blocking client of the wire protocol over TCP, for tests and load programs: the handshake,
// request and cancel frames out, frames of any call in.
//
// Thread-safety: none; one thread uses a client at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/api/wire/frame.h"
#include "internal/api/wire/tcp.h"
#include "korvane/v1/wire.pb.h"

namespace korvane::wire {

class Client {
 public:
  // Connects to address ("127.0.0.1:port"), sends the hello with the token and reads the
  // welcome. A refused hello is an error with the refusal's code and message.
  static Result<std::unique_ptr<Client>> Connect(const std::string& address,
                                                 const std::string& token);

  const v1::WireWelcome& welcome() const { return welcome_; }
  // The index of a full method name in the server's table.
  std::optional<uint16_t> Index(std::string_view method) const;

  // Sends a request frame; request nullptr sends an empty message.
  [[nodiscard]] Error Send(uint32_t id, uint16_t index, const google::protobuf::Message* request,
                           uint32_t timeout_ms = 0);
  [[nodiscard]] Error Cancel(uint32_t id);
  // The next frame of any call.
  Result<Frame> Next() { return reader_.Next(); }
  // Sends a request and reads until the frame that ends it (a response or an error frame);
  // for a connection with no other call in flight, since frames of other calls are dropped.
  Result<Frame> Call(uint32_t id, uint16_t index, const google::protobuf::Message* request,
                     uint32_t timeout_ms = 0);

  // The call id at the front of a server frame's body (0 when it has none).
  static uint32_t CallID(const Frame& f);
  // The error of an error frame.
  static Result<v1::WireError> ErrorOf(const Frame& f);

 private:
  explicit Client(std::unique_ptr<TcpConn> conn) : conn_(std::move(conn)), reader_(*conn_) {}

  std::unique_ptr<TcpConn> conn_;
  FrameReader reader_;
  v1::WireWelcome welcome_;
  std::unordered_map<std::string, uint16_t> index_;
};

}  // namespace korvane::wire
