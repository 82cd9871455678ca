/*
 * Answers gRPC health checks from two flags, draining_ and store_failing_, both guarded by mu_.
 * Check and List read the status once and return, while Watch keeps its stream's thread asleep on
 * changed_ until a flag, the client's leaving or the deadline wakes it. Whoever sets a flag must
 * notify changed_, or open watches would not hear of it. All known names share one status, so a
 * name only decides between that status and SERVICE_UNKNOWN.
 */
#include "internal/api/services/health_service.h"

#include "internal/api/rpc/handlers.h"

namespace korvane::services {

namespace hv1 = ::grpc::health::v1;

// services_ is const, so the name is looked up without the lock.
hv1::HealthCheckResponse::ServingStatus HealthService::StatusOf(const std::string& name) const {
  if (!name.empty() && !services_.contains(name)) return hv1::HealthCheckResponse::SERVICE_UNKNOWN;
  std::lock_guard l(mu_);
  return ServingLocked() ? hv1::HealthCheckResponse::SERVING
                         : hv1::HealthCheckResponse::NOT_SERVING;
}

// Nothing sets draining_ back, so a drain is final.
void HealthService::Drain() {
  std::lock_guard l(mu_);
  draining_ = true;
  changed_.notify_all();
}

// Setting the value it already has wakes the watches but sends nothing, as they find their status
// unchanged.
void HealthService::SetStoreFailing(bool failing) {
  std::lock_guard l(mu_);
  store_failing_ = failing;
  changed_.notify_all();
}

// An unknown name is an error here, whereas Watch sends SERVICE_UNKNOWN as an ordinary status.
rpc::StatusOr<hv1::HealthCheckResponse> HealthService::Check(
    rpc::CallContext&, const hv1::HealthCheckRequest& request) {
  hv1::HealthCheckResponse resp;
  resp.set_status(StatusOf(request.service()));
  if (resp.status() == hv1::HealthCheckResponse::SERVICE_UNKNOWN) {
    return rpc::Fail(rpc::StatusCode::kNotFound, "unknown service");
  }
  return resp;
}

rpc::StatusOr<hv1::HealthListResponse> HealthService::List(rpc::CallContext&,
                                                           const hv1::HealthListRequest&) {
  hv1::HealthListResponse resp;
  // Read once for the whole reply, so that all names agree even if a flag changes meanwhile.
  const hv1::HealthCheckResponse::ServingStatus status = StatusOf("");
  (*resp.mutable_statuses())[""].set_status(status);
  for (const std::string& s : services_) (*resp.mutable_statuses())[s].set_status(status);
  return resp;
}

rpc::Status HealthService::Watch(rpc::CallContext& call, const hv1::HealthCheckRequest& request,
                                 rpc::ServerWriter<hv1::HealthCheckResponse>& stream) {
  hv1::HealthCheckResponse resp;
  resp.set_status(StatusOf(request.service()));
  if (!stream.Send(resp)) return rpc::Status();
  // The set of names is fixed, so an unknown one can never become known and there is nothing to
  // wait for.
  if (resp.status() == hv1::HealthCheckResponse::SERVICE_UNKNOWN) return rpc::Status();
  // The context's end wakes the wait under the same lock, so that no wake-up is lost.
  uint64_t id = call.ctx.AfterFunc([this] {
    std::lock_guard l(mu_);
    changed_.notify_all();
  });
  bool drained = false;
  for (;;) {
    // Compares with the status last sent, not with the one before the wait. If SERVING went out
    // and the store failed before the lock was taken, the wait returns at once; two changes that
    // cancel out in between send nothing.
    bool serving = resp.status() == hv1::HealthCheckResponse::SERVING;
    {
      auto woken = [&] { return draining_ || ServingLocked() != serving || call.ctx.Done(); };
      std::unique_lock l(mu_);
      if (auto deadline = call.ctx.Deadline()) {
        changed_.wait_until(l, *deadline, woken);
      } else {
        changed_.wait(l, woken);
      }
      // Copied under the lock so that Send runs without it, and a slow client does not hold up
      // Drain or the other calls.
      drained = draining_;
      serving = ServingLocked();
    }
    if (drained || call.ctx.Done()) break;
    resp.set_status(serving ? hv1::HealthCheckResponse::SERVING
                            : hv1::HealthCheckResponse::NOT_SERVING);
    if (!stream.Send(resp)) break;
  }
  // Each way out of the loop passes here, so the callback, which holds this, is withdrawn.
  call.ctx.StopAfterFunc(id);
  if (!drained) return rpc::Status();
  // resp still holds the last status sent: a watch already told NOT_SERVING by a failing store is
  // not told twice.
  if (resp.status() != hv1::HealthCheckResponse::NOT_SERVING) {
    resp.set_status(hv1::HealthCheckResponse::NOT_SERVING);
    (void)stream.Send(resp);
  }
  // As every other stream ends at a shutdown.
  return rpc::Status(rpc::StatusCode::kUnavailable, "server is shutting down");
}

void RegisterHealth(rpc::MethodTable& table, std::shared_ptr<HealthService> health) {
  rpc::ServiceDesc desc{"grpc.health.v1.Health",
                        {rpc::UnaryMethod<&HealthService::Check>("Check"),
                         rpc::UnaryMethod<&HealthService::List>("List")},
                        {rpc::ServerStreamMethod<&HealthService::Watch>("Watch")},
                        "grpc/health/v1/health.proto"};
  rpc::Registrar reg(table);
  reg.RegisterService(desc, std::move(health));
}

}  // namespace korvane::services
