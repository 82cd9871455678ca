#include "internal/api/grpcapi/health_service.h"

#include "internal/api/wire/handlers.h"

namespace korvane::grpcapi {

namespace hv1 = ::grpc::health::v1;

hv1::HealthCheckResponse::ServingStatus HealthService::StatusOf(const std::string& name) const {
  if (name.empty() || services_.contains(name)) return hv1::HealthCheckResponse::SERVING;
  return hv1::HealthCheckResponse::SERVICE_UNKNOWN;
}

wire::StatusOr<hv1::HealthCheckResponse> HealthService::Check(
    wire::CallContext&, const hv1::HealthCheckRequest& request) {
  hv1::HealthCheckResponse resp;
  resp.set_status(StatusOf(request.service()));
  if (resp.status() == hv1::HealthCheckResponse::SERVICE_UNKNOWN) {
    return wire::Fail(wire::StatusCode::kNotFound, "unknown service");
  }
  return resp;
}

wire::StatusOr<hv1::HealthListResponse> HealthService::List(wire::CallContext&,
                                                            const hv1::HealthListRequest&) {
  hv1::HealthListResponse resp;
  (*resp.mutable_statuses())[""].set_status(hv1::HealthCheckResponse::SERVING);
  for (const std::string& s : services_) {
    (*resp.mutable_statuses())[s].set_status(hv1::HealthCheckResponse::SERVING);
  }
  return resp;
}

wire::Status HealthService::Watch(wire::CallContext& call, const hv1::HealthCheckRequest& request,
                                  wire::ServerWriter<hv1::HealthCheckResponse>& stream) {
  hv1::HealthCheckResponse resp;
  resp.set_status(StatusOf(request.service()));
  if (!stream.Send(resp)) return wire::Status();
  while (!call.ctx.WaitFor(std::chrono::seconds(60))) {
  }
  return wire::Status();
}

void RegisterHealth(wire::MethodTable& table, std::shared_ptr<HealthService> health) {
  wire::ServiceDesc desc{"grpc.health.v1.Health",
                         {wire::UnaryMethod<&HealthService::Check>("Check"),
                          wire::UnaryMethod<&HealthService::List>("List")},
                         {wire::ServerStreamMethod<&HealthService::Watch>("Watch")},
                         "grpc/health/v1/health.proto"};
  wire::Registrar reg(table);
  reg.RegisterService(desc, std::move(health));
}

}  // namespace korvane::grpcapi
