// Serves a wire::MethodTable over gRPC through one generic callback service,
// which dispatches every call by its full method name. Unknown methods answer
// code 12. Unary handlers run on gRPC's callback threads; each server stream
// runs its handler on a thread of its own, which the server joins on Shutdown.
//
// Thread-safety: Start, port and Shutdown belong to one owner thread; calls are
// served concurrently.
#pragma once

#include <memory>
#include <string>

#include "internal/api/wire/method_table.h"
#include "platform/errors/errors.h"

namespace korvane::grpcapi {

class Server {
 public:
  // Starts serving `table` on `address` ("127.0.0.1:0" picks a free port).
  // The table must stay unchanged and outlive the server.
  static platform::Result<std::unique_ptr<Server>> Start(const wire::MethodTable& table,
                                                         const std::string& address);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Shuts down if still serving.
  ~Server();

  // The port the server listens on.
  int port() const { return port_; }

  // Cancels the calls in flight, waits for them and for their stream threads. Idempotent.
  void Shutdown();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl, int port);

  std::unique_ptr<Impl> impl_;
  int port_;
};

}  // namespace korvane::grpcapi
