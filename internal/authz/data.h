// The authorising facade between every data handler of every transport and the record engine.
//
// For each call it refuses what the engine would otherwise take unchecked (a missing record
// reference, bad operations), checks the caller's rights with the principal's checks, calls the
// engine in the caller's name and cuts the answer down to what the caller may read. Writes on
// behalf of API tokens never carry a fencing epoch: they write as callers without a lease.
// The change feed shows each caller only the events it may read, and channel rights are decided
// here too.
//
// Thread-safety: Data holds no state of its own; it is copied freely and called from any number
// of request threads at once. All locking is the engine's. Large imports are prepared on a few
// threads of the call's own, which the caller waits for.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/principal.h"
#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "korvane/v1/data.pb.h"
#include "platform/errors/errors.h"

namespace korvane::coord {
class Coordinator;
}

namespace korvane::authz {

namespace pb = ::korvane::v1;
using auth::FieldAccess;
using auth::Principal;
using platform::Error;
using platform::Result;

inline constexpr size_t kMaxImportRecords = 5000;

// The namespace and collection of a change-feed request; empty means any.
struct ChangeFilter {
  std::string Namespace;
  std::string Collection;
};

struct ChangesPage {
  std::vector<pb::ChangeEvent> events;
  // The sequence of the last event examined, visible or not, or the durable number when the
  // page reached the end of the log: a follower resumes after it.
  uint64_t cursor = 0;
};

class Data {
 public:
  // engine, and coord when given, must outlive every copy. Without a coordinator transactions
  // go to the engine and no game server is asked.
  explicit Data(engine::Engine* engine, coord::Coordinator* coord = nullptr)
      : engine_(engine), coord_(coord) {}

  engine::Engine* engine() const { return engine_; }

  // Operations taking a single reference refuse a nullptr one (the request had none) first,
  // with kind InvalidArgument, "INVALID_KEY", "record reference is missing". A caller without
  // the rights a call needs is refused with PERMISSION_DENIED. Every call that reaches the
  // engine returns the engine call's refusals as well (engine.h), named with it below.

  // The collections of ns (empty: all) of which anything is readable or writable; a collection
  // not fully accessible lists only the declared fields the caller may read or write.
  std::vector<pb::Collection> ListCollections(const Principal& p, std::string_view ns) const;
  // Refusals: INVALID_KEY; PERMISSION_DENIED (nothing of the collection readable); Get's.
  Result<std::optional<pb::Record>> Get(const Principal& p, const pb::RecordRef* ref) const;
  // Refusals: PERMISSION_DENIED (nothing of the collection readable); Scan's.
  Result<engine::Engine::Page> Scan(const Principal& p, std::string_view ns,
                                    std::string_view collection, uint32_t page_size,
                                    std::string_view token) const;
  // Reading a ranking needs read access to its field; records of the rows are cut as by Get.
  // Refusals: PERMISSION_DENIED; Top's.
  Result<engine::TopResult> Top(const Principal& p, std::string_view ns,
                                std::string_view collection, std::string_view field,
                                uint32_t offset, uint32_t limit, bool ascending,
                                bool include_records) const;
  // Refusals: INVALID_KEY; PERMISSION_DENIED (the field not readable); Rank's.
  Result<engine::RankResult> Rank(const Principal& p, const pb::RecordRef* ref,
                                  std::string_view field, bool ascending) const;
  // Refusals: INVALID_KEY; the refusals of operations; PERMISSION_DENIED (a field not
  // writable); ApplyBy's.
  Result<engine::ApplyResult> Apply(const Principal& p, const pb::RecordRef* ref,
                                    const record::Operations& ops, uint64_t epoch,
                                    std::optional<uint64_t> expected) const;
  // As Apply, answering through done as Engine::ApplyAsync does (on this thread for a refusal).
  // p must live until done has run.
  void ApplyAsync(const Principal& p, const pb::RecordRef* ref, const record::Operations& ops,
                  uint64_t epoch, std::optional<uint64_t> expected,
                  engine::Engine::ApplyDone done) const;
  // Whether the record existed. Deleting needs write access to the whole collection.
  // Refusals: INVALID_KEY; PERMISSION_DENIED; DeleteBy's.
  Result<bool> Delete(const Principal& p, const pb::RecordRef* ref, uint64_t epoch,
                      std::optional<uint64_t> expected) const;
  // One outcome per request in request order; a request refused here keeps its refusal and the
  // others go to the engine in one call. Only a failure of that whole call is the error.
  // Refusals of a request: INVALID_KEY; the refusals of operations; PERMISSION_DENIED; those of
  // a write of ApplyMany. Refusals of the call: ApplyMany's.
  Result<std::vector<engine::ApplyOutcome>> ApplyMany(
      const Principal& p,
      const google::protobuf::RepeatedPtrField<pb::ApplyRequest>& requests) const;

  // All writes or none, through the coordinator when there is one. Each write is checked first:
  // a deletion needs write access to the whole collection, operations and owner operations
  // write access to their fields, a write of conditions only read access, and every condition
  // read access to its field; the first refusal fails the call, numbered with its write. API
  // tokens write without epochs. Results are cut to the fields each write's caller may read.
  // Refusals here: INVALID_KEY, the refusals of operations and owner operations,
  // PERMISSION_DENIED; then Coordinator::TransactBy's, or without a coordinator the engine's
  // TransactBy's.
  Result<engine::TransactResult> Transact(const Principal& p, const pb::TransactRequest& req) const;

  // Refuses a feed filter the caller may not use: a collection without its namespace, bad
  // names, or a collection the caller reads nothing of. Refusals: INVALID_NAME,
  // PERMISSION_DENIED.
  [[nodiscard]] Error CheckChanges(const Principal& p, const ChangeFilter& filter) const;
  // Up to limit visible events after the sequence `after`. At most max(10 * limit, 1000) events
  // are examined per call, so a caller who sees little of a busy log is answered in bounded time;
  // the cursor then stands at the last one examined. A page that reaches the end of the log
  // moves the cursor to the durable number read, past numbers that carry no change. No
  // refusals: CheckChanges judges the filter.
  Result<ChangesPage> Changes(const Principal& p, const ChangeFilter& filter, uint64_t after,
                              int limit) const;

  // The record as it stood at t_ms, cut to the readable fields. Refusals: INVALID_KEY;
  // PERMISSION_DENIED (nothing of the collection readable); GetAt's.
  Result<engine::At> GetAt(const Principal& p, const pb::RecordRef* ref, int64_t t_ms) const;
  // A page of the record's history. The writer's token id shows only to admin and server
  // tokens; without full read access only readable field changes remain, and an entry left
  // without any disappears unless it created or deleted the record. Refusals: INVALID_KEY;
  // PERMISSION_DENIED (nothing of the collection readable); History's.
  Result<engine::HistoryPage> History(const Principal& p, const pb::RecordRef* ref, uint64_t before,
                                      int64_t since_ms, int limit) const;

  // Writes up to 5000 records into their collection, one outcome per record. Refusals of the
  // call: LIMIT_EXCEEDED (more than 5000); the engine Import's. A refused record carries
  // INVALID_KEY (no key), the refusals of operations (INVALID_OPERATION when it has no
  // fields), PERMISSION_DENIED, or a refusal of the engine.
  Result<std::vector<engine::ApplyOutcome>> Import(const Principal& p,
                                                   const pb::ImportRequest& request) const;

  // Bulk imports. Beginning one needs write access to the whole collection; each batch is
  // authorised field by field on the import's collection, which only the token that began the
  // import may use. Commit and abort go to the engine, which accepts only that token.
  // Refusals: BeginBulkImport, PERMISSION_DENIED and BeginImport's; BulkImport, ImportFor's
  // (IMPORT_NOT_FOUND), then those of Import with ImportRecords' in place of Import's;
  // CommitBulkImport, CommitImport's; AbortBulkImport, AbortImport's.
  Result<std::string> BeginBulkImport(const Principal& p, std::string_view ns,
                                      std::string_view collection) const;
  Result<std::vector<engine::ApplyOutcome>> BulkImport(const Principal& p,
                                                       const pb::BulkImportRequest& request) const;
  Result<uint64_t> CommitBulkImport(const Principal& p, std::string_view id) const;
  [[nodiscard]] Error AbortBulkImport(const Principal& p, std::string_view id) const;

 private:
  using ImportFn =
      std::function<Result<std::vector<engine::ApplyOutcome>>(std::vector<engine::ApplyWrite>)>;
  // The preparation that Import and BulkImport share: records become set writes, each checked
  // on its own; the accepted ones go to fn in one call.
  Result<std::vector<engine::ApplyOutcome>> PrepareImport(
      const Principal& p, const std::string& ns, const std::string& coll,
      const google::protobuf::RepeatedPtrField<pb::ImportRecord>& records,
      const ImportFn& fn) const;

  engine::Engine* engine_;
  coord::Coordinator* coord_;
};

// May the principal publish to (publish true) or subscribe to a channel "<namespace>.<name>".
// Refusals: INVALID_NAME (a channel not of that form or with bad names); PERMISSION_DENIED.
[[nodiscard]] Error CheckChannel(const Principal& p, std::string_view channel, bool publish);

engine::Actor ActorOf(const Principal& p);

// The record with only the fields the access allows; the record itself with full access.
pb::Record FilterRecord(const pb::Record& record, const FieldAccess& access);

// The protocol form of a catalog collection.
pb::Collection ToCollection(const catalog::Collection& c);

// The event as the principal may see it under the filter, or nullopt when it is hidden.
std::optional<pb::ChangeEvent> VisibleChange(const Principal& p, const ChangeFilter& filter,
                                             const pb::ChangeEvent& event);

// Threads that prepare an import of this many records: 1 below 256, else records / 128 but
// never more than the processors.
size_t ImportWorkers(size_t records, int processors);

}  // namespace korvane::authz
