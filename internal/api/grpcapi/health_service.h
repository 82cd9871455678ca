// The standard health service on gRPC only: the server answers SERVING for itself (the empty
// name) and for each of its services, SERVICE_UNKNOWN for any other name. Its methods are
// public: no token is read.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "grpc/health/v1/health.pb.h"
#include "internal/api/wire/method_table.h"

namespace korvane::grpcapi {

class HealthService final : public wire::Service {
 public:
  // services: the full names of the services served ("korvane.v1.DataService").
  explicit HealthService(std::set<std::string> services) : services_(std::move(services)) {}

  wire::StatusOr<grpc::health::v1::HealthCheckResponse> Check(
      wire::CallContext& call, const grpc::health::v1::HealthCheckRequest& request);
  wire::StatusOr<grpc::health::v1::HealthListResponse> List(
      wire::CallContext& call, const grpc::health::v1::HealthListRequest& request);
  // Sends the status once, then holds the stream open until the client leaves.
  wire::Status Watch(wire::CallContext& call, const grpc::health::v1::HealthCheckRequest& request,
                     wire::ServerWriter<grpc::health::v1::HealthCheckResponse>& stream);

 private:
  grpc::health::v1::HealthCheckResponse::ServingStatus StatusOf(const std::string& name) const;

  const std::set<std::string> services_;
};

// Registers the health service in a table of its own, which the gRPC server serves beside the
// protocol's table.
void RegisterHealth(wire::MethodTable& table, std::shared_ptr<HealthService> health);

}  // namespace korvane::grpcapi
