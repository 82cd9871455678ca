/*
 * Turns history calls into calls on the authorising facade and the rollback service, made in the
 * caller's name. The two reads move the facade's answer into a reply, and Rollback forwards
 * progress to the stream as it comes. Errors go through Reply or Fail with the log.
 */
#include "internal/api/services/history_service.h"

#include "internal/api/services/authenticator.h"

namespace korvane::services {

using rpc::CallContext;

rpc::StatusOr<v1::GetAtResponse> HistoryService::GetAt(CallContext& call,
                                                       const v1::GetAtRequest& request) {
  auto r =
      data_.GetAt(PrincipalOf(call), request.has_ref() ? &request.ref() : nullptr, request.time());
  if (!r) return Reply(call, log_.get(), r.error());
  v1::GetAtResponse resp;
  // A missing record is no error: found stays false, and as_of is set either way.
  if (r->record) {
    resp.set_found(true);
    *resp.mutable_record() = std::move(*r->record);
  }
  resp.set_as_of(r->as_of);
  return resp;
}

rpc::StatusOr<v1::ListHistoryResponse> HistoryService::ListHistory(
    CallContext& call, const v1::ListHistoryRequest& request) {
  auto r =
      data_.History(PrincipalOf(call), request.has_ref() ? &request.ref() : nullptr,
                    request.before_entry(), request.since(), static_cast<int>(request.limit()));
  if (!r) return Reply(call, log_.get(), r.error());
  v1::ListHistoryResponse resp;
  for (v1::HistoryEntry& e : r->entries) *resp.add_entries() = std::move(e);
  // The cursor for the following page, which the client passes back as before_entry.
  resp.set_next_before_entry(r->next_before);
  resp.set_available_since(r->available_since);
  return resp;
}

rpc::Status HistoryService::Rollback(CallContext& call, const v1::RollbackRequest& request,
                                     rpc::ServerWriter<v1::RollbackProgress>& stream) {
  const auth::Principal& p = PrincipalOf(call);
  // A failed Send becomes an error for Run, which is how the rollback learns that its client has
  // gone.
  Error err = rollback_->Run(call.ctx, authz::ActorOf(p), request,
                             [&](const v1::RollbackProgress& progress) -> Error {
                               if (stream.Send(progress)) return Error();
                               return platform::errors::New("the stream is closed");
                             });
  if (err) return Fail(call, log_.get(), err);
  return rpc::Status();
}

}  // namespace korvane::services
