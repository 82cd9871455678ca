/*
 * Runs the opening exchange that comes before any call is read. Hello reads one frame under a
 * deadline, then checks its type, body, protocol version and token in that order. The first check
 * to fail goes through Refuse, which writes an error frame and supplies the error Hello returns.
 * When all pass, the welcome goes out and Hello returns a context that the connection copies for
 * its later calls.
 */
#include "internal/api/wire/handshake.h"

#include <chrono>

#include "korvane/v1/wire.pb.h"

namespace korvane::wire {
namespace {

namespace errors = platform::errors;
using std::chrono::milliseconds;

constexpr milliseconds kRefusalTimeout(10000);

}  // namespace

Error Refuse(Conn& conn, const rpc::Status& status) {
  // Replaces the connection's ordinary write time-out and is not undone, since the connection ends
  // after a refusal. The write's own result is dropped for the same reason: the caller gets the
  // refusal's message either way.
  conn.SetWriteTimeout(kRefusalTimeout);
  (void)conn.Write(ErrorFrame(0, status));
  return errors::Newf("wire: handshake refused: %s", status.message().c_str());
}

Result<rpc::CallContext> Hello(Conn& conn, FrameReader& reader, const rpc::MethodTable& methods,
                               const Options& options) {
  // A deadline, not a time-out per read: a client trickling its hello a byte at a time would
  // renew a time-out with every byte and hold the connection for hours unauthenticated.
  conn.SetReadDeadline(std::chrono::steady_clock::now() + options.hello_timeout);
  auto frame = reader.Next(kMaxHelloBody);
  if (!frame.has_value()) return platform::Unexpected(frame.error());
  // Later frames may come at any time, so the hello's deadline must not outlive the hello.
  conn.SetReadDeadline({});
  auto refuse = [&](rpc::StatusCode code, std::string msg) {
    return platform::Unexpected(Refuse(conn, rpc::Status(code, std::move(msg))));
  };
  if (frame->type != kFrameHello) {
    return refuse(rpc::StatusCode::kInvalidArgument, "the first frame must be a hello");
  }
  v1::WireHello hello;
  // An oversized frame arrives as a value with too_large set, not as a read error, so it is tested
  // before the body is parsed.
  if (frame->too_large != 0 ||
      !hello.ParseFromArray(frame->body.data(), static_cast<int>(frame->body.size()))) {
    return refuse(rpc::StatusCode::kInvalidArgument, "malformed hello");
  }
  // Checked before the token, so a client of another version learns of the mismatch even when its
  // token would fail.
  if (hello.protocol_version() != kProtocolVersion) {
    return refuse(rpc::StatusCode::kFailedPrecondition,
                  errors::Format("wire protocol %u is not supported; this server speaks %u",
                                 hello.protocol_version(), kProtocolVersion));
  }
  if (options.authenticate) {
    rpc::Status st = options.authenticate(hello.token(), rpc::ClientHost(conn.RemoteAddr()));
    if (!st.ok()) {
      if (st.code() == rpc::StatusCode::kUnknown)
        st = rpc::Status(rpc::StatusCode::kUnauthenticated, st.message());
      return platform::Unexpected(Refuse(conn, st));
    }
  }
  v1::WireWelcome welcome;
  welcome.set_protocol_version(kProtocolVersion);
  for (const rpc::Method& m : methods.methods()) welcome.add_methods(m.full_name);
  welcome.set_instance_id(options.instance_id);
  welcome.set_server_version(options.version);
  std::string out = Header(kFrameWelcome, 64 + welcome.ByteSizeLong());
  // Nothing has been written at this point, so on failure the client gets no frame, only the end
  // of the connection.
  if (!AppendMessage(out, welcome)) {
    return platform::Unexpected(errors::New("wire: welcome does not encode"));
  }
  Finish(out);
  if (Error err = conn.Write(out); err) return platform::Unexpected(err);

  // Holds just what the calls share; method and ctx are filled in on each call's own copy.
  rpc::CallContext base;
  base.peer = conn.RemoteAddr();
  base.metadata.emplace_back("authorization", "Bearer " + hello.token());
  return base;
}

}  // namespace korvane::wire
