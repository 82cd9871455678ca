// The standard health service on gRPC only: the server answers SERVING for itself (the empty
// name) and for each of its services, NOT_SERVING for them while the store cannot write (its
// flushes fail) and once the server drains, and SERVICE_UNKNOWN for any other name. Its methods are
// public: no token is read.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "grpc/health/v1/health.pb.h"
#include "internal/api/rpc/method_table.h"

namespace korvane::services {

class HealthService final : public rpc::Service {
 public:
  // services: the full names of the services served ("korvane.v1.DataService").
  explicit HealthService(std::set<std::string> services) : services_(std::move(services)) {}

  rpc::StatusOr<grpc::health::v1::HealthCheckResponse> Check(
      rpc::CallContext& call, const grpc::health::v1::HealthCheckRequest& request);
  rpc::StatusOr<grpc::health::v1::HealthListResponse> List(
      rpc::CallContext& call, const grpc::health::v1::HealthListRequest& request);
  // Sends the status and each change of it, holding the stream open until the client leaves or
  // the server drains; a drain is sent as NOT_SERVING and ends the stream with UNAVAILABLE
  // "server is shutting down", so that watchers never hold it up.
  rpc::Status Watch(rpc::CallContext& call, const grpc::health::v1::HealthCheckRequest& request,
                    rpc::ServerWriter<grpc::health::v1::HealthCheckResponse>& stream);

  // Every known name answers NOT_SERVING from now on, and open watches are told. Idempotent.
  void Drain();
  // While set, every known name answers NOT_SERVING; open watches are told of each change.
  void SetStoreFailing(bool failing);

 private:
  grpc::health::v1::HealthCheckResponse::ServingStatus StatusOf(const std::string& name) const;
  bool ServingLocked() const { return !draining_ && !store_failing_; }

  const std::set<std::string> services_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool draining_ = false;       // guarded by mu_
  bool store_failing_ = false;  // guarded by mu_
};

// Registers the health service in a table of its own, which the gRPC server serves beside the
// protocol's table.
void RegisterHealth(rpc::MethodTable& table, std::shared_ptr<HealthService> health);

}  // namespace korvane::services
