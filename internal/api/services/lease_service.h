// The lease service: game servers take, keep, hand over and give back players, watch their
// lease events, and answer the transaction coordinator. Every holder operation names the
// caller's token, so a holder bound to one token cannot be driven by another.
//
// Thread-safety: no mutable state; Acquire may block up to its wait, a watch occupies its
// stream's thread for its lifetime.
#pragma once

#include <chrono>
#include <memory>

#include "internal/api/rpc/lease_service.h"
#include "internal/auth/token_store.h"
#include "internal/engine/engine.h"
#include "internal/lease/manager.h"
#include "internal/players/players.h"
#include "platform/logging/log.h"

namespace korvane::services {

inline constexpr size_t kMaxLoad = 1000;

// The transaction coordinator's part of the lease service: the owners' answers to PREPARE
// events and the outcome look-up.
class PrepareAnswers {
 public:
  virtual ~PrepareAnswers() = default;
  // An owner's answer from the caller with token_id; the coordinator drops answers of a token
  // the holder does not belong to.
  virtual void Prepared(std::string_view token_id, const v1::PreparedRequest& answer) = 0;
  virtual platform::Result<v1::GetTransactionOutcomeResponse> Outcome(
      std::string_view transaction_id, std::string_view prepare_id) = 0;
};

class LeaseService final : public rpc::LeaseServiceServer {
 public:
  // Every pointer must outlive the service; coord may be nullptr (no coordinator: answers are
  // dropped and outcomes unknown), players too (no sightings are recorded), log too.
  LeaseService(lease::Manager* leases, PrepareAnswers* coord, engine::Engine* engine,
               players::Directory* players, const auth::Store* tokens,
               std::shared_ptr<platform::logging::Logger> log);
  // How often a watch asks whether its token still exists; for tests.
  void SetTick(std::chrono::milliseconds tick) { tick_ = tick; }

  rpc::StatusOr<v1::AcquireLeaseResponse> Acquire(rpc::CallContext& call,
                                                  const v1::AcquireLeaseRequest& request) override;
  rpc::StatusOr<v1::AcquireLeaseResponse> TakeBack(rpc::CallContext& call,
                                                   const v1::AcquireLeaseRequest& request) override;
  rpc::StatusOr<v1::RenewLeasesResponse> Renew(rpc::CallContext& call,
                                               const v1::RenewLeasesRequest& request) override;
  rpc::StatusOr<v1::ReleaseLeaseResponse> Release(rpc::CallContext& call,
                                                  const v1::ReleaseLeaseRequest& request) override;
  rpc::Status Watch(rpc::CallContext& call, const v1::WatchLeasesRequest& request,
                    rpc::ServerWriter<v1::LeaseEvent>& stream) override;
  rpc::StatusOr<v1::PreparedResponse> Prepared(rpc::CallContext& call,
                                               const v1::PreparedRequest& request) override;
  rpc::StatusOr<v1::GetTransactionOutcomeResponse> GetTransactionOutcome(
      rpc::CallContext& call, const v1::GetTransactionOutcomeRequest& request) override;
  rpc::StatusOr<v1::JoinedResponse> Joined(rpc::CallContext& call,
                                           const v1::JoinedRequest& request) override;
  rpc::StatusOr<v1::GetOwnerResponse> GetOwner(rpc::CallContext& call,
                                               const v1::GetOwnerRequest& request) override;
  rpc::StatusOr<v1::ExpectResponse> Expect(rpc::CallContext& call,
                                           const v1::ExpectRequest& request) override;

 private:
  rpc::StatusOr<v1::AcquireLeaseResponse> Take(rpc::CallContext& call,
                                               const v1::AcquireLeaseRequest& request,
                                               bool take_back);

  lease::Manager* const leases_;
  PrepareAnswers* const coord_;
  engine::Engine* const engine_;
  players::Directory* const players_;
  const auth::Store* const tokens_;
  const std::shared_ptr<platform::logging::Logger> log_;
  std::chrono::milliseconds tick_{5000};
};

}  // namespace korvane::services
