#include "internal/api/wire/handshake.h"

#include <chrono>

#include "korvane/v1/wire.pb.h"

namespace korvane::wire {
namespace {

namespace errors = platform::errors;
using std::chrono::milliseconds;

constexpr milliseconds kRefusalTimeout(10000);

}  // namespace

std::string ClientHost(const std::string& remote) {
  if (remote.starts_with("[")) {
    size_t close = remote.find("]:");
    if (close != std::string::npos) return remote.substr(1, close - 1);
    return remote;
  }
  size_t colon = remote.rfind(':');
  // A bare IPv6 address has several colons and no port.
  if (colon == std::string::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

Error Refuse(Conn& conn, const Status& status) {
  conn.SetWriteTimeout(kRefusalTimeout);
  (void)conn.Write(ErrorFrame(0, status));
  return errors::Newf("wire: handshake refused: %s", status.message().c_str());
}

Result<CallContext> Hello(Conn& conn, FrameReader& reader, const MethodTable& methods,
                          const Options& options) {
  // A deadline, not a time-out per read: a client trickling its hello a byte at a time would
  // renew a time-out with every byte and hold the connection for hours unauthenticated.
  conn.SetReadDeadline(std::chrono::steady_clock::now() + options.hello_timeout);
  auto frame = reader.Next(kMaxHelloBody);
  if (!frame.has_value()) return platform::Unexpected(frame.error());
  conn.SetReadDeadline({});
  auto refuse = [&](StatusCode code, std::string msg) {
    return platform::Unexpected(Refuse(conn, Status(code, std::move(msg))));
  };
  if (frame->type != kFrameHello) {
    return refuse(StatusCode::kInvalidArgument, "the first frame must be a hello");
  }
  v1::WireHello hello;
  if (frame->too_large != 0 ||
      !hello.ParseFromArray(frame->body.data(), static_cast<int>(frame->body.size()))) {
    return refuse(StatusCode::kInvalidArgument, "malformed hello");
  }
  if (hello.protocol_version() != kProtocolVersion) {
    return refuse(StatusCode::kFailedPrecondition,
                  errors::Format("wire protocol %u is not supported; this server speaks %u",
                                 hello.protocol_version(), kProtocolVersion));
  }
  if (options.authenticate) {
    Status st = options.authenticate(hello.token(), ClientHost(conn.RemoteAddr()));
    if (!st.ok()) {
      if (st.code() == StatusCode::kUnknown)
        st = Status(StatusCode::kUnauthenticated, st.message());
      return platform::Unexpected(Refuse(conn, st));
    }
  }
  v1::WireWelcome welcome;
  welcome.set_protocol_version(kProtocolVersion);
  for (const Method& m : methods.methods()) welcome.add_methods(m.full_name);
  welcome.set_instance_id(options.instance_id);
  welcome.set_server_version(options.version);
  std::string out = Header(kFrameWelcome, 64 + welcome.ByteSizeLong());
  if (!AppendMessage(out, welcome)) {
    return platform::Unexpected(errors::New("wire: welcome does not encode"));
  }
  Finish(out);
  if (Error err = conn.Write(out); err) return platform::Unexpected(err);

  CallContext base;
  base.peer = conn.RemoteAddr();
  base.metadata.emplace_back("authorization", "Bearer " + hello.token());
  return base;
}

}  // namespace korvane::wire
