/*
 * Gives the data service its default answers and its dispatch table. Every call, from collections
 * and single records to bulk import, ranking and transactions, fails as "unimplemented" until a
 * derived class overrides it. DataServiceDesc lists the request-response calls apart from the one
 * stream, and RegisterDataServiceServer hands that table to a registrar along with the
 * implementation. Adding a call takes both a default here and an entry in the table, because
 * nothing in this code derives one from the other.
 */
#include "internal/api/wire/data_service.h"

#include "internal/api/wire/handlers.h"

namespace korvane::wire {

// The string is the name that the error reports, so it has to follow the method if that is
// renamed.
StatusOr<v1::EnsureCollectionResponse> DataServiceServer::EnsureCollection(
    CallContext&, const v1::EnsureCollectionRequest&) {
  return std::unexpected(Unimplemented("EnsureCollection"));
}

StatusOr<v1::ListCollectionsResponse> DataServiceServer::ListCollections(
    CallContext&, const v1::ListCollectionsRequest&) {
  return std::unexpected(Unimplemented("ListCollections"));
}

StatusOr<v1::GetResponse> DataServiceServer::Get(CallContext&, const v1::GetRequest&) {
  return std::unexpected(Unimplemented("Get"));
}

StatusOr<v1::ApplyResponse> DataServiceServer::Apply(CallContext&, const v1::ApplyRequest&) {
  return std::unexpected(Unimplemented("Apply"));
}

StatusOr<v1::ApplyManyResponse> DataServiceServer::ApplyMany(CallContext&,
                                                             const v1::ApplyManyRequest&) {
  return std::unexpected(Unimplemented("ApplyMany"));
}

StatusOr<v1::ImportResponse> DataServiceServer::Import(CallContext&, const v1::ImportRequest&) {
  return std::unexpected(Unimplemented("Import"));
}

// The bulk import calls have separate defaults: a class that overrides only some of them still
// answers the rest with an error.
StatusOr<v1::BeginBulkImportResponse> DataServiceServer::BeginBulkImport(
    CallContext&, const v1::BeginBulkImportRequest&) {
  return std::unexpected(Unimplemented("BeginBulkImport"));
}

StatusOr<v1::BulkImportResponse> DataServiceServer::BulkImport(CallContext&,
                                                               const v1::BulkImportRequest&) {
  return std::unexpected(Unimplemented("BulkImport"));
}

StatusOr<v1::CommitBulkImportResponse> DataServiceServer::CommitBulkImport(
    CallContext&, const v1::CommitBulkImportRequest&) {
  return std::unexpected(Unimplemented("CommitBulkImport"));
}

StatusOr<v1::AbortBulkImportResponse> DataServiceServer::AbortBulkImport(
    CallContext&, const v1::AbortBulkImportRequest&) {
  return std::unexpected(Unimplemented("AbortBulkImport"));
}

StatusOr<v1::DeleteResponse> DataServiceServer::Delete(CallContext&, const v1::DeleteRequest&) {
  return std::unexpected(Unimplemented("Delete"));
}

StatusOr<v1::ScanResponse> DataServiceServer::Scan(CallContext&, const v1::ScanRequest&) {
  return std::unexpected(Unimplemented("Scan"));
}

StatusOr<v1::TopResponse> DataServiceServer::Top(CallContext&, const v1::TopRequest&) {
  return std::unexpected(Unimplemented("Top"));
}

StatusOr<v1::RankResponse> DataServiceServer::Rank(CallContext&, const v1::RankRequest&) {
  return std::unexpected(Unimplemented("Rank"));
}

StatusOr<v1::TransactResponse> DataServiceServer::Transact(CallContext&,
                                                           const v1::TransactRequest&) {
  return std::unexpected(Unimplemented("Transact"));
}

// A stream sends its results through the writer and returns just a final Status, so the error goes
// back without std::unexpected. The writer is not touched: the caller gets the error and no
// events.
Status DataServiceServer::WatchChanges(CallContext&, const v1::WatchChangesRequest&,
                                       ServerWriter<v1::ChangeEvent>&) {
  return Unimplemented("WatchChanges");
}

const ServiceDesc& DataServiceDesc() {
  // The static table outlives every caller, so the returned reference stays valid while the
  // program runs normally. WatchChanges sits under streams and not methods because its handler has
  // another shape: it takes a writer and returns a Status, where the others return a StatusOr with
  // a single response.
  static const ServiceDesc desc{
      .service_name = DataServiceServer::kServiceName,
      .methods =
          {
              UnaryMethod<&DataServiceServer::EnsureCollection>("EnsureCollection"),
              UnaryMethod<&DataServiceServer::ListCollections>("ListCollections"),
              UnaryMethod<&DataServiceServer::Get>("Get"),
              UnaryMethod<&DataServiceServer::Apply>("Apply"),
              UnaryMethod<&DataServiceServer::ApplyMany>("ApplyMany"),
              UnaryMethod<&DataServiceServer::Import>("Import"),
              UnaryMethod<&DataServiceServer::BeginBulkImport>("BeginBulkImport"),
              UnaryMethod<&DataServiceServer::BulkImport>("BulkImport"),
              UnaryMethod<&DataServiceServer::CommitBulkImport>("CommitBulkImport"),
              UnaryMethod<&DataServiceServer::AbortBulkImport>("AbortBulkImport"),
              UnaryMethod<&DataServiceServer::Delete>("Delete"),
              UnaryMethod<&DataServiceServer::Scan>("Scan"),
              UnaryMethod<&DataServiceServer::Top>("Top"),
              UnaryMethod<&DataServiceServer::Rank>("Rank"),
              UnaryMethod<&DataServiceServer::Transact>("Transact"),
          },
      .streams =
          {
              ServerStreamMethod<&DataServiceServer::WatchChanges>("WatchChanges"),
          },
      .metadata = "korvane/v1/data.proto",
  };
  return desc;
}

// Takes the shared_ptr by value and moves it on, so a caller that passes a temporary leaves no
// owner behind on its own side.
void RegisterDataServiceServer(ServiceRegistrar& registrar,
                               std::shared_ptr<DataServiceServer> impl) {
  registrar.RegisterService(DataServiceDesc(), std::move(impl));
}

}  // namespace korvane::wire
