// What the command-line tools that talk to a running server share: the connection flags, the
// admin token from the environment, the gRPC client, the per-call context carrying the token,
// and the printing of a call's failure.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "platform/flags/flags.h"

namespace korvane::cmd {

struct ConnFlags {
  std::string* addr;
  bool* tls;
};
// Adds -addr and -tls to set.
ConnFlags AddConnFlags(platform::flags::FlagSet& set);

// KORVANE_TOKEN, else the first line of the file KORVANE_TOKEN_FILE names; nothing (and a
// message on err) when neither gives one.
std::optional<std::string> AdminToken(std::ostream& err);

// A client connection and the admin token sent with every call.
class Conn {
 public:
  Conn(std::shared_ptr<grpc::Channel> channel, std::string token)
      : channel_(std::move(channel)), token_(std::move(token)) {}

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // A call context that ends after limit and carries "authorization: Bearer <token>".
  std::unique_ptr<grpc::ClientContext> Context(std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string token_;
};

// The client for address with the given token; TLS verifies the server's certificate against
// the system's roots and the address's host. No connection is made before the first call.
// Nothing (and a message on err) when the client cannot be made.
std::optional<Conn> NewConn(const std::string& address, bool tls, std::string token,
                            std::ostream& err);

// AdminToken, then NewConn. Callers exit with 1 when it gives nothing.
std::optional<Conn> Dial(const std::string& address, bool tls, std::ostream& err);

// Prints "korvane: " and the status message of a failed call; returns 1.
int Fail(std::ostream& err, const grpc::Status& status);

}  // namespace korvane::cmd
