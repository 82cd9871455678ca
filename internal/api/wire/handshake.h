// The server side of the wire protocol's hello/welcome handshake.
//
// A connection's first frame must be a hello of protocol version 1 whose token authenticates;
// the server answers with a welcome listing the callable methods in index order, or with an
// error frame of call id 0 and closes the connection. Every call on the connection then
// carries the hello's token as bearer metadata, so each call is authenticated and
// rate-limited again as over gRPC.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/api/rpc/method_table.h"
#include "internal/api/rpc/status.h"
#include "internal/api/wire/frame.h"

namespace korvane::wire {

// Server settings of the handshake.
struct Options {
  // Checks a hello's token for a client host; an OK status accepts it. A status of code
  // kUnknown (an error without a status) refuses as kUnauthenticated.
  std::function<rpc::Status(const std::string& token, const std::string& host)> authenticate;
  std::string instance_id;  // sent in the welcome
  std::string version;      // the server version, sent in the welcome
  // How long a client has, from the start of the handshake, to send its whole hello.
  std::chrono::milliseconds hello_timeout{10000};
};

// Runs the handshake: reads the hello (hello_timeout to send all of it), refuses or welcomes.
// Returns the connection's base call context, or the error that ends the connection (after a
// refusal frame, when the hello was refused rather than unreadable).
Result<rpc::CallContext> Hello(Conn& conn, FrameReader& reader, const rpc::MethodTable& methods,
                               const Options& options);

// Sends the refusal frame of a handshake (call id 0, no trailers) and returns the error that
// ends the connection.
Error Refuse(Conn& conn, const rpc::Status& status);

}  // namespace korvane::wire
