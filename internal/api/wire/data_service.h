// Server side of the data service: collections, records, batches, imports, scans, leaderboards,
// transactions and the change feed.
//
// DataServiceServer is the interface an implementation derives from; every method
// that it does not override answers code 12 "method NAME not implemented".
// RegisterDataServiceServer hands an implementation to a registrar.
#pragma once

#include <memory>

#include "internal/api/wire/method_table.h"
#include "korvane/v1/data.pb.h"

namespace korvane::wire {

// Methods are called concurrently from the transports' threads.
class DataServiceServer : public Service {
 public:
  static constexpr std::string_view kServiceName = "korvane.v1.DataService";

  virtual StatusOr<v1::EnsureCollectionResponse> EnsureCollection(
      CallContext& call, const v1::EnsureCollectionRequest& request);
  virtual StatusOr<v1::ListCollectionsResponse> ListCollections(
      CallContext& call, const v1::ListCollectionsRequest& request);
  virtual StatusOr<v1::GetResponse> Get(CallContext& call, const v1::GetRequest& request);
  virtual StatusOr<v1::ApplyResponse> Apply(CallContext& call, const v1::ApplyRequest& request);
  virtual StatusOr<v1::ApplyManyResponse> ApplyMany(CallContext& call,
                                                    const v1::ApplyManyRequest& request);
  virtual StatusOr<v1::ImportResponse> Import(CallContext& call, const v1::ImportRequest& request);
  virtual StatusOr<v1::BeginBulkImportResponse> BeginBulkImport(
      CallContext& call, const v1::BeginBulkImportRequest& request);
  virtual StatusOr<v1::BulkImportResponse> BulkImport(CallContext& call,
                                                      const v1::BulkImportRequest& request);
  virtual StatusOr<v1::CommitBulkImportResponse> CommitBulkImport(
      CallContext& call, const v1::CommitBulkImportRequest& request);
  virtual StatusOr<v1::AbortBulkImportResponse> AbortBulkImport(
      CallContext& call, const v1::AbortBulkImportRequest& request);
  virtual StatusOr<v1::DeleteResponse> Delete(CallContext& call, const v1::DeleteRequest& request);
  virtual StatusOr<v1::ScanResponse> Scan(CallContext& call, const v1::ScanRequest& request);
  virtual StatusOr<v1::TopResponse> Top(CallContext& call, const v1::TopRequest& request);
  virtual StatusOr<v1::RankResponse> Rank(CallContext& call, const v1::RankRequest& request);
  virtual StatusOr<v1::TransactResponse> Transact(CallContext& call,
                                                  const v1::TransactRequest& request);
  virtual Status WatchChanges(CallContext& call, const v1::WatchChangesRequest& request,
                              ServerWriter<v1::ChangeEvent>& stream);
};

// Unary methods and streams in schema order; metadata "korvane/v1/data.proto".
const ServiceDesc& DataServiceDesc();

void RegisterDataServiceServer(ServiceRegistrar& registrar,
                               std::shared_ptr<DataServiceServer> impl);

}  // namespace korvane::wire
