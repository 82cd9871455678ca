// The data service: collections, records, batches, imports, scans and the change feed, each
// call handed to the authorising facade in the caller's name and its answer turned into the
// protocol's reply. The same handlers serve gRPC and the wire protocol.
//
// Thread-safety: no mutable state; handlers run on any number of transport threads at once. A
// change feed occupies its stream's thread for its lifetime.
#pragma once

#include <chrono>
#include <memory>

#include "internal/api/rpc/data_service.h"
#include "internal/auth/token_store.h"
#include "internal/authz/data.h"
#include "internal/engine/engine.h"
#include "platform/logging/log.h"

namespace korvane::services {

inline constexpr size_t kMaxApplyMany = 1000;
inline constexpr int kFeedPage = 200;

class DataService final : public rpc::DataServiceServer {
 public:
  // Every pointer must outlive the service; log may be nullptr.
  DataService(engine::Engine* engine, authz::Data data, const auth::Store* tokens,
              std::shared_ptr<platform::logging::Logger> log);

  // How often a change feed asks whether its token still exists, and how long it waits for a
  // change at a time; for tests.
  void SetFeedTick(std::chrono::milliseconds tick) { tick_ = tick; }

  rpc::StatusOr<v1::EnsureCollectionResponse> EnsureCollection(
      rpc::CallContext& call, const v1::EnsureCollectionRequest& request) override;
  rpc::StatusOr<v1::ListCollectionsResponse> ListCollections(
      rpc::CallContext& call, const v1::ListCollectionsRequest& request) override;
  rpc::StatusOr<v1::GetResponse> Get(rpc::CallContext& call,
                                     const v1::GetRequest& request) override;
  rpc::StatusOr<v1::ApplyResponse> Apply(rpc::CallContext& call,
                                         const v1::ApplyRequest& request) override;
  // Apply's asynchronous form: answered from the synced commit's completion, so that no
  // thread waits for the sync per call. Installed by UseAsync.
  static void ApplyAsync(rpc::Service& impl, rpc::CallContext& call, const rpc::Message& request,
                         rpc::Message& response, rpc::UnaryDone done);
  // Gives the table's DataService methods their asynchronous forms. REQUIRES: the table's
  // DataService is this class.
  static void UseAsync(rpc::MethodTable& table);
  rpc::StatusOr<v1::ApplyManyResponse> ApplyMany(rpc::CallContext& call,
                                                 const v1::ApplyManyRequest& request) override;
  rpc::StatusOr<v1::TransactResponse> Transact(rpc::CallContext& call,
                                               const v1::TransactRequest& request) override;
  rpc::StatusOr<v1::ImportResponse> Import(rpc::CallContext& call,
                                           const v1::ImportRequest& request) override;
  rpc::StatusOr<v1::DeleteResponse> Delete(rpc::CallContext& call,
                                           const v1::DeleteRequest& request) override;
  rpc::StatusOr<v1::ScanResponse> Scan(rpc::CallContext& call,
                                       const v1::ScanRequest& request) override;
  rpc::StatusOr<v1::TopResponse> Top(rpc::CallContext& call,
                                     const v1::TopRequest& request) override;
  rpc::StatusOr<v1::RankResponse> Rank(rpc::CallContext& call,
                                       const v1::RankRequest& request) override;
  rpc::Status WatchChanges(rpc::CallContext& call, const v1::WatchChangesRequest& request,
                           rpc::ServerWriter<v1::ChangeEvent>& stream) override;

  // Bulk imports (bulk_import.cc).
  rpc::StatusOr<v1::BeginBulkImportResponse> BeginBulkImport(
      rpc::CallContext& call, const v1::BeginBulkImportRequest& request) override;
  rpc::StatusOr<v1::BulkImportResponse> BulkImport(rpc::CallContext& call,
                                                   const v1::BulkImportRequest& request) override;
  rpc::StatusOr<v1::CommitBulkImportResponse> CommitBulkImport(
      rpc::CallContext& call, const v1::CommitBulkImportRequest& request) override;
  rpc::StatusOr<v1::AbortBulkImportResponse> AbortBulkImport(
      rpc::CallContext& call, const v1::AbortBulkImportRequest& request) override;

 private:
  engine::Engine* const engine_;
  const authz::Data data_;
  const auth::Store* const tokens_;
  const std::shared_ptr<platform::logging::Logger> log_;
  std::chrono::milliseconds tick_{5000};
};

// The outcome of one write of a batch reply.
v1::ApplyOutcome OutcomeOf(const engine::ApplyOutcome& o, bool with_result,
                           platform::logging::Logger* log);

}  // namespace korvane::services
