// The data service's bulk-import methods: each hands the call to the authorising facade in the
// caller's name.
#include "internal/api/services/authenticator.h"
#include "internal/api/services/data_service.h"

namespace korvane::services {

using rpc::CallContext;

// Opens an import and returns its id, which CommitBulkImport and AbortBulkImport take to name it.
rpc::StatusOr<v1::BeginBulkImportResponse> DataService::BeginBulkImport(
    CallContext& call, const v1::BeginBulkImportRequest& request) {
  auto id = data_.BeginBulkImport(PrincipalOf(call), request.namespace_(), request.collection());
  if (!id) return Reply(call, log_.get(), id.error());
  v1::BeginBulkImportResponse resp;
  resp.set_import_id(std::move(*id));
  return resp;
}

rpc::StatusOr<v1::BulkImportResponse> DataService::BulkImport(
    CallContext& call, const v1::BulkImportRequest& request) {
  auto r = data_.BulkImport(PrincipalOf(call), request);
  // An error here fails the whole call; the failure of a single write travels inside its own
  // outcome below.
  if (!r) return Reply(call, log_.get(), r.error());
  v1::BulkImportResponse resp;
  resp.mutable_results()->Reserve(static_cast<int>(r->size()));
  // The false leaves version and fields out, so a write that succeeded is answered with an empty
  // response. Results keep the order of the outcomes.
  for (const engine::ApplyOutcome& o : *r) *resp.add_results() = OutcomeOf(o, false, log_.get());
  return resp;
}

rpc::StatusOr<v1::CommitBulkImportResponse> DataService::CommitBulkImport(
    CallContext& call, const v1::CommitBulkImportRequest& request) {
  // On success the result is the number reported to the client as imported.
  auto n = data_.CommitBulkImport(PrincipalOf(call), request.import_id());
  if (!n) return Reply(call, log_.get(), n.error());
  v1::CommitBulkImportResponse resp;
  resp.set_imported(*n);
  return resp;
}

rpc::StatusOr<v1::AbortBulkImportResponse> DataService::AbortBulkImport(
    CallContext& call, const v1::AbortBulkImportRequest& request) {
  // Abort has nothing to return, so it yields a plain error, and an empty one means success.
  if (platform::Error err = data_.AbortBulkImport(PrincipalOf(call), request.import_id()); err) {
    return Reply(call, log_.get(), err);
  }
  return v1::AbortBulkImportResponse();
}

}  // namespace korvane::services
