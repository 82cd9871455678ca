// What the command-line tools that talk to a running server share: the connection flags, the
// admin token from the environment, the gRPC client, the per-call context carrying the token,
// and the printing of a call's failure.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "platform/flags/flags.h"
#include "platform/sync/sync.h"

namespace korvane::cmd {

struct ConnFlags {
  std::string* addr;
  bool* tls;
  std::string* ca;  // implies TLS
};
// Adds -addr, -tls and -ca to set.
ConnFlags AddConnFlags(platform::flags::FlagSet& set);

// The environment variable naming the CA file used with TLS when -ca is not given.
inline constexpr const char* kCAEnv = "KORVANE_CA";

// KORVANE_TOKEN, else the first line of the file KORVANE_TOKEN_FILE names; nothing (and a
// message on err) when neither gives one.
std::optional<std::string> AdminToken(std::ostream& err);

// A call's client context, cancelled when the running tool is interrupted (ToolContext).
class CallContext final : public grpc::ClientContext {
 public:
  CallContext();
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

 private:
  platform::sync::Context tool_;
  uint64_t cancel_id_ = 0;
};

// A client connection and the admin token sent with every call.
class Conn {
 public:
  Conn(std::shared_ptr<grpc::Channel> channel, std::string token, std::string address = "",
       bool tls = false)
      : channel_(std::move(channel)),
        token_(std::move(token)),
        address_(std::move(address)),
        tls_(tls) {}

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // A call context that ends after limit and carries "authorization: Bearer <token>".
  std::unique_ptr<CallContext> Context(std::chrono::milliseconds limit) const;
  // The status message of a failed call; when the call never reached the server, what to do
  // about it first ("cannot reach korvane at ... (is the server running? use -addr)", ...).
  std::string CallError(const grpc::Status& status) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string token_;
  std::string address_;
  bool tls_;
};

// The client for address with the given token; TLS verifies the server's certificate against
// the roots in ca_file (or, when empty, the file KORVANE_CA names, else the system's roots)
// and the address's host. No connection is made before the first call. Nothing (and a
// message on err) when the client cannot be made.
std::optional<Conn> NewConn(const std::string& address, bool tls, std::string token,
                            std::ostream& err, const std::string& ca_file = "");
// The same with the connection flags: -ca implies TLS.
std::optional<Conn> NewConn(const ConnFlags& flags, std::string token, std::ostream& err);

// AdminToken, then NewConn. Callers exit with 1 when it gives nothing.
std::optional<Conn> Dial(const ConnFlags& flags, std::ostream& err);

// Prints "korvane: " and the status message of a failed call ("korvane: interrupted" once
// the tool was interrupted); returns 1.
int Fail(std::ostream& err, const grpc::Status& status);
// The same with conn's CallError.
int Fail(std::ostream& err, const Conn& conn, const grpc::Status& status);

}  // namespace korvane::cmd
