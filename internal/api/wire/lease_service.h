// Server side of the lease service: player leases of game servers and their part in transactions.
//
// LeaseServiceServer is the interface an implementation derives from; every method
// that it does not override answers code 12 "method NAME not implemented".
// RegisterLeaseServiceServer hands an implementation to a registrar.
#pragma once

#include <memory>

#include "internal/api/wire/method_table.h"
#include "korvane/v1/lease.pb.h"

namespace korvane::wire {

// Methods are called concurrently from the transports' threads.
class LeaseServiceServer : public Service {
 public:
  static constexpr std::string_view kServiceName = "korvane.v1.LeaseService";

  virtual StatusOr<v1::AcquireLeaseResponse> Acquire(CallContext& call,
                                                     const v1::AcquireLeaseRequest& request);
  virtual StatusOr<v1::RenewLeasesResponse> Renew(CallContext& call,
                                                  const v1::RenewLeasesRequest& request);
  virtual StatusOr<v1::ReleaseLeaseResponse> Release(CallContext& call,
                                                     const v1::ReleaseLeaseRequest& request);
  virtual Status Watch(CallContext& call, const v1::WatchLeasesRequest& request,
                       ServerWriter<v1::LeaseEvent>& stream);
  virtual StatusOr<v1::PreparedResponse> Prepared(CallContext& call,
                                                  const v1::PreparedRequest& request);
  virtual StatusOr<v1::GetTransactionOutcomeResponse> GetTransactionOutcome(
      CallContext& call, const v1::GetTransactionOutcomeRequest& request);
  virtual StatusOr<v1::ExpectResponse> Expect(CallContext& call, const v1::ExpectRequest& request);
  virtual StatusOr<v1::AcquireLeaseResponse> TakeBack(CallContext& call,
                                                      const v1::AcquireLeaseRequest& request);
  virtual StatusOr<v1::JoinedResponse> Joined(CallContext& call, const v1::JoinedRequest& request);
  virtual StatusOr<v1::GetOwnerResponse> GetOwner(CallContext& call,
                                                  const v1::GetOwnerRequest& request);
};

// Unary methods and streams in schema order; metadata "korvane/v1/lease.proto".
const ServiceDesc& LeaseServiceDesc();

void RegisterLeaseServiceServer(ServiceRegistrar& registrar,
                                std::shared_ptr<LeaseServiceServer> impl);

}  // namespace korvane::wire
