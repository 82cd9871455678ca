/*
 * Answers health queries from a fixed set of names and a state shared under one mutex. Check and
 * List read that state once, while Watch keeps a stream open and reports each change it observes.
 * Drain and SetStoreFailing change the state and wake the open watches through a common condition
 * variable. A drain also ends those watches.
 */
#include "internal/api/grpcapi/health_service.h"

#include "internal/api/wire/handlers.h"

namespace korvane::grpcapi {

namespace hv1 = ::grpc::health::v1;

hv1::HealthCheckResponse::ServingStatus HealthService::StatusOf(const std::string& name) const {
  // The set is const, so this lookup needs no lock.
  if (!name.empty() && !services_.contains(name)) return hv1::HealthCheckResponse::SERVICE_UNKNOWN;
  std::lock_guard l(mu_);
  return ServingLocked() ? hv1::HealthCheckResponse::SERVING
                         : hv1::HealthCheckResponse::NOT_SERVING;
}

void HealthService::Drain() {
  std::lock_guard l(mu_);
  draining_ = true;
  changed_.notify_all();
}

// Repeating the current value wakes the watches, but their predicate sends them back to waiting.
void HealthService::SetStoreFailing(bool failing) {
  std::lock_guard l(mu_);
  store_failing_ = failing;
  changed_.notify_all();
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
  // One reading fills every entry, so a reply cannot mix two states when one changes meanwhile.
  const hv1::HealthCheckResponse::ServingStatus status = StatusOf("");
  (*resp.mutable_statuses())[""].set_status(status);
  for (const std::string& s : services_) (*resp.mutable_statuses())[s].set_status(status);
  return resp;
}

wire::Status HealthService::Watch(wire::CallContext& call, const hv1::HealthCheckRequest& request,
                                  wire::ServerWriter<hv1::HealthCheckResponse>& stream) {
  hv1::HealthCheckResponse resp;
  resp.set_status(StatusOf(request.service()));
  if (!stream.Send(resp)) return wire::Status();
  // An unknown name is an ordinary message here, followed by a normal end, whereas Check fails the
  // call.
  if (resp.status() == hv1::HealthCheckResponse::SERVICE_UNKNOWN) return wire::Status();
  // The context's end wakes the wait under the same lock, so that no wake-up is lost.
  uint64_t id = call.ctx.AfterFunc([this] {
    std::lock_guard l(mu_);
    changed_.notify_all();
  });
  bool drained = false;
  for (;;) {
    // Compares against what the client was last told, so a change made during the unlocked Send is
    // seen before waiting.
    bool serving = resp.status() == hv1::HealthCheckResponse::SERVING;
    {
      auto woken = [&] { return draining_ || ServingLocked() != serving || call.ctx.Done(); };
      std::unique_lock l(mu_);
      if (auto deadline = call.ctx.Deadline()) {
        changed_.wait_until(l, *deadline, woken);
      } else {
        changed_.wait(l, woken);
      }
      // Both values are copied under the lock, because the code below runs without it and a slow
      // Send must not block state changes.
      drained = draining_;
      serving = ServingLocked();
    }
    if (drained || call.ctx.Done()) break;
    resp.set_status(serving ? hv1::HealthCheckResponse::SERVING
                            : hv1::HealthCheckResponse::NOT_SERVING);
    if (!stream.Send(resp)) break;
  }
  call.ctx.StopAfterFunc(id);
  if (!drained) return wire::Status();
  // A client last told SERVING gets NOT_SERVING before the stream ends; one already told
  // NOT_SERVING gets no duplicate.
  if (resp.status() != hv1::HealthCheckResponse::NOT_SERVING) {
    resp.set_status(hv1::HealthCheckResponse::NOT_SERVING);
    (void)stream.Send(resp);
  }
  // As every other stream ends at a shutdown.
  return wire::Status(wire::StatusCode::kUnavailable, "server is shutting down");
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
