// Server side of the server service: what server a client talks to.
//
// ServerServiceServer is the interface an implementation derives from; every method
// that it does not override answers code 12 "method NAME not implemented".
// RegisterServerServiceServer hands an implementation to a registrar.
#pragma once

#include <memory>

#include "internal/api/wire/method_table.h"
#include "korvane/v1/server.pb.h"

namespace korvane::wire {

// Methods are called concurrently from the transports' threads.
class ServerServiceServer : public Service {
 public:
  static constexpr std::string_view kServiceName = "korvane.v1.ServerService";

  virtual StatusOr<v1::GetInfoResponse> GetInfo(CallContext& call,
                                                const v1::GetInfoRequest& request);
};

// Unary methods and streams in schema order; metadata "korvane/v1/server.proto".
const ServiceDesc& ServerServiceDesc();

void RegisterServerServiceServer(ServiceRegistrar& registrar,
                                 std::shared_ptr<ServerServiceServer> impl);

}  // namespace korvane::wire
