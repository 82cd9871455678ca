/*
 * Pairs an implementation with a static description of its one unary call, so that a registrar can
 * route to it.
 */
#include "internal/api/wire/server_service.h"

#include "internal/api/wire/handlers.h"

namespace korvane::wire {

StatusOr<v1::GetInfoResponse> ServerServiceServer::GetInfo(CallContext&,
                                                           const v1::GetInfoRequest&) {
  return std::unexpected(Unimplemented("GetInfo"));
}

const ServiceDesc& ServerServiceDesc() {
  // Initialised once, even under concurrent first calls, so the returned reference outlives every
  // registrar call. A pointer to virtual GetInfo dispatches to the override.
  static const ServiceDesc desc{
      .service_name = ServerServiceServer::kServiceName,
      .methods =
          {
              UnaryMethod<&ServerServiceServer::GetInfo>("GetInfo"),
          },
      .streams = {},
      .metadata = "korvane/v1/server.proto",
  };
  return desc;
}

void RegisterServerServiceServer(ServiceRegistrar& registrar,
                                 std::shared_ptr<ServerServiceServer> impl) {
  registrar.RegisterService(ServerServiceDesc(), std::move(impl));
}

}  // namespace korvane::wire
