/*
 * Supplies the lease service's fallback answers and the descriptor used to register an
 * implementation. Every default ignores its arguments and fails at once, so an implementation can
 * override just the methods it supports. The descriptor lists members of the base class, yet calls
 * through those pointers still reach the overrides because the members are virtual. Registration
 * pairs that one shared descriptor with the implementation object.
 */
#include "internal/api/wire/lease_service.h"

#include "internal/api/wire/handlers.h"

namespace korvane::wire {

StatusOr<v1::AcquireLeaseResponse> LeaseServiceServer::Acquire(CallContext&,
                                                               const v1::AcquireLeaseRequest&) {
  // The error is wrapped because the return type holds either a response or a status. The argument
  // becomes NAME in the message, here "method Acquire not implemented".
  return std::unexpected(Unimplemented("Acquire"));
}

StatusOr<v1::RenewLeasesResponse> LeaseServiceServer::Renew(CallContext&,
                                                            const v1::RenewLeasesRequest&) {
  return std::unexpected(Unimplemented("Renew"));
}

StatusOr<v1::ReleaseLeaseResponse> LeaseServiceServer::Release(CallContext&,
                                                               const v1::ReleaseLeaseRequest&) {
  return std::unexpected(Unimplemented("Release"));
}

// The one streaming method of this service: its events go through the writer, so the return value
// carries only the final status.
Status LeaseServiceServer::Watch(CallContext&, const v1::WatchLeasesRequest&,
                                 ServerWriter<v1::LeaseEvent>&) {
  return Unimplemented("Watch");
}

StatusOr<v1::PreparedResponse> LeaseServiceServer::Prepared(CallContext&,
                                                            const v1::PreparedRequest&) {
  return std::unexpected(Unimplemented("Prepared"));
}

StatusOr<v1::GetTransactionOutcomeResponse> LeaseServiceServer::GetTransactionOutcome(
    CallContext&, const v1::GetTransactionOutcomeRequest&) {
  return std::unexpected(Unimplemented("GetTransactionOutcome"));
}

StatusOr<v1::ExpectResponse> LeaseServiceServer::Expect(CallContext&, const v1::ExpectRequest&) {
  return std::unexpected(Unimplemented("Expect"));
}

// Takes and returns the same message types as Acquire, so the method name alone tells the two
// calls apart.
StatusOr<v1::AcquireLeaseResponse> LeaseServiceServer::TakeBack(CallContext&,
                                                                const v1::AcquireLeaseRequest&) {
  return std::unexpected(Unimplemented("TakeBack"));
}

StatusOr<v1::JoinedResponse> LeaseServiceServer::Joined(CallContext&, const v1::JoinedRequest&) {
  return std::unexpected(Unimplemented("Joined"));
}

StatusOr<v1::GetOwnerResponse> LeaseServiceServer::GetOwner(CallContext&,
                                                            const v1::GetOwnerRequest&) {
  return std::unexpected(Unimplemented("GetOwner"));
}

const ServiceDesc& LeaseServiceDesc() {
  // Initialization of a local static is thread-safe, so concurrent first calls build one
  // descriptor between them. Watch sits under streams although the class declares it between
  // Release and Prepared; a new method has to go into the list that matches its kind, or it is not
  // part of the descriptor.
  static const ServiceDesc desc{
      .service_name = LeaseServiceServer::kServiceName,
      .methods =
          {
              UnaryMethod<&LeaseServiceServer::Acquire>("Acquire"),
              UnaryMethod<&LeaseServiceServer::Renew>("Renew"),
              UnaryMethod<&LeaseServiceServer::Release>("Release"),
              UnaryMethod<&LeaseServiceServer::Prepared>("Prepared"),
              UnaryMethod<&LeaseServiceServer::GetTransactionOutcome>("GetTransactionOutcome"),
              UnaryMethod<&LeaseServiceServer::Expect>("Expect"),
              UnaryMethod<&LeaseServiceServer::TakeBack>("TakeBack"),
              UnaryMethod<&LeaseServiceServer::Joined>("Joined"),
              UnaryMethod<&LeaseServiceServer::GetOwner>("GetOwner"),
          },
      .streams =
          {
              ServerStreamMethod<&LeaseServiceServer::Watch>("Watch"),
          },
      .metadata = "korvane/v1/lease.proto",
  };
  return desc;
}

// The implementation is taken by value and moved on, so a caller that still needs it must keep its
// own shared_ptr.
void RegisterLeaseServiceServer(ServiceRegistrar& registrar,
                                std::shared_ptr<LeaseServiceServer> impl) {
  registrar.RegisterService(LeaseServiceDesc(), std::move(impl));
}

}  // namespace korvane::wire
