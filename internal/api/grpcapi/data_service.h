// The data service: collections, records, batches, imports, scans and the change feed, each
// call handed to the authorising facade in the caller's name and its answer turned into the
// protocol's reply. The same handlers serve gRPC and the wire protocol.
//
// Thread-safety: no mutable state; handlers run on any number of transport threads at once. A
// change feed occupies its stream's thread for its lifetime.
#pragma once

#include <chrono>
#include <memory>

#include "internal/api/wire/data_service.h"
#include "internal/auth/token_store.h"
#include "internal/authz/data.h"
#include "internal/engine/engine.h"
#include "platform/logging/log.h"

namespace korvane::grpcapi {

inline constexpr size_t kMaxApplyMany = 1000;
inline constexpr int kFeedPage = 200;

class DataService final : public wire::DataServiceServer {
 public:
  // Every pointer must outlive the service; log may be nullptr.
  DataService(engine::Engine* engine, authz::Data data, const auth::Store* tokens,
              std::shared_ptr<platform::logging::Logger> log);

  // How often a change feed asks whether its token still exists, and how long it waits for a
  // change at a time; for tests.
  void SetFeedTick(std::chrono::milliseconds tick) { tick_ = tick; }

  wire::StatusOr<v1::EnsureCollectionResponse> EnsureCollection(
      wire::CallContext& call, const v1::EnsureCollectionRequest& request) override;
  wire::StatusOr<v1::ListCollectionsResponse> ListCollections(
      wire::CallContext& call, const v1::ListCollectionsRequest& request) override;
  wire::StatusOr<v1::GetResponse> Get(wire::CallContext& call,
                                      const v1::GetRequest& request) override;
  wire::StatusOr<v1::ApplyResponse> Apply(wire::CallContext& call,
                                          const v1::ApplyRequest& request) override;
  wire::StatusOr<v1::ApplyManyResponse> ApplyMany(wire::CallContext& call,
                                                  const v1::ApplyManyRequest& request) override;
  wire::StatusOr<v1::TransactResponse> Transact(wire::CallContext& call,
                                                const v1::TransactRequest& request) override;
  wire::StatusOr<v1::ImportResponse> Import(wire::CallContext& call,
                                            const v1::ImportRequest& request) override;
  wire::StatusOr<v1::DeleteResponse> Delete(wire::CallContext& call,
                                            const v1::DeleteRequest& request) override;
  wire::StatusOr<v1::ScanResponse> Scan(wire::CallContext& call,
                                        const v1::ScanRequest& request) override;
  wire::StatusOr<v1::TopResponse> Top(wire::CallContext& call,
                                      const v1::TopRequest& request) override;
  wire::StatusOr<v1::RankResponse> Rank(wire::CallContext& call,
                                        const v1::RankRequest& request) override;
  wire::Status WatchChanges(wire::CallContext& call, const v1::WatchChangesRequest& request,
                            wire::ServerWriter<v1::ChangeEvent>& stream) override;

  // Bulk imports (bulk_import.cc).
  wire::StatusOr<v1::BeginBulkImportResponse> BeginBulkImport(
      wire::CallContext& call, const v1::BeginBulkImportRequest& request) override;
  wire::StatusOr<v1::BulkImportResponse> BulkImport(wire::CallContext& call,
                                                    const v1::BulkImportRequest& request) override;
  wire::StatusOr<v1::CommitBulkImportResponse> CommitBulkImport(
      wire::CallContext& call, const v1::CommitBulkImportRequest& request) override;
  wire::StatusOr<v1::AbortBulkImportResponse> AbortBulkImport(
      wire::CallContext& call, const v1::AbortBulkImportRequest& request) override;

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

}  // namespace korvane::grpcapi
