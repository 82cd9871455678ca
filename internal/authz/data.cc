/*
 * Puts the rights of a principal between callers and the engine. The usual path is to check the
 * request, ask the principal for the right, pass the call on with the principal as actor, and then
 * remove from the answer the fields it may not read. Batch calls refuse items one by one, send the
 * rest on in order and put the results back at their old positions. The change feed and the
 * history can also leave out whole entries. Nothing is kept here between calls; lasting state
 * lives in the engine and in the coordinator, which takes the transactions when there is one.
 */
#include "internal/authz/data.h"

#include <algorithm>
#include <thread>

#include "internal/coord/coordinator.h"
#include "internal/dberr/dberr.h"
#include "internal/pubsub/broker.h"
#include "internal/record/value.h"
#include "platform/sync/processors.h"
#include "platform/text/text.h"

namespace korvane::authz {
namespace {

using dberr::Kind;
using engine::ApplyOutcome;
using engine::ApplyWrite;

// The one refusal for a write or read without a target: a null reference, an unset message field,
// or an import record with no key.
Error MissingRef() {
  return dberr::New(Kind::InvalidArgument, "INVALID_KEY", "record reference is missing");
}

// Keeps the order and any repeats of the operations; the list is only used to ask for write
// rights.
std::vector<std::string> FieldNames(const record::Operations& ops) {
  std::vector<std::string> names;
  names.reserve(ops.size());
  for (const pb::Operation& op : ops) names.push_back(op.field());
  return names;
}

// Writes on behalf of API tokens never carry a lease epoch.
uint64_t EpochFor(const Principal& p, uint64_t epoch) { return p.role == pb::ROLE_API ? 0 : epoch; }

// Erases in place, so callers must own the map. The erase call returns the next element; advancing
// the old iterator instead would be undefined. Full access returns early and leaves the map
// untouched.
void FilterFields(record::FieldMap* fields, const FieldAccess& access) {
  if (access.all()) return;
  for (auto it = fields->begin(); it != fields->end();) {
    if (access.Allows(it->first)) {
      ++it;
    } else {
      it = fields->erase(it);
    }
  }
}

// The caller has to name T, since it can't be deduced from an Error.
template <class T>
Result<T> Fail(Error err) {
  return platform::Unexpected(std::move(err));
}

}  // namespace

engine::Actor ActorOf(const Principal& p) { return engine::Actor{p.token_id, p.name}; }

// Filters a copy, so one record can be shown to several principals with different rights.
pb::Record FilterRecord(const pb::Record& record, const FieldAccess& access) {
  pb::Record out = record;
  FilterFields(out.mutable_fields(), access);
  return out;
}

// The schema is created by the first field added, so a collection without fields comes out with
// its schema unset.
pb::Collection ToCollection(const catalog::Collection& c) {
  pb::Collection out;
  out.set_namespace_(c.Namespace);
  out.set_name(c.Name);
  out.set_kind(c.Kind);
  out.set_created_at(c.CreatedAtMs);
  for (const pb::FieldSchema& f : c.Fields) *out.mutable_schema()->add_fields() = f;
  return out;
}

// Below 256 records a single worker is used. Above that each worker gets at least 128: 300 records
// on 8 processors give 2 workers, 10000 give 8. A processor count of 0 or less is taken as 1.
size_t ImportWorkers(size_t records, int processors) {
  if (records < 256) return 1;
  return std::max<size_t>(1, std::min(records / 128, static_cast<size_t>(std::max(processors, 1))));
}

std::vector<pb::Collection> Data::ListCollections(const Principal& p, std::string_view ns) const {
  std::vector<pb::Collection> out;
  for (const catalog::CollectionPtr& c : engine_->Catalog()->List(ns)) {
    FieldAccess read = p.Read(c->Namespace, c->Name);
    FieldAccess write = p.Write(c->Namespace, c->Name);
    // A collection the principal can neither read nor write is left out without an error, so the
    // list does not reveal that it exists.
    if (!read.Any() && !write.Any()) continue;
    pb::Collection pc = ToCollection(*c);
    // With partial rights the schema is rebuilt from the fields that can be read or written. A
    // field that can only be written stays listed, because the caller needs its definition to
    // write it.
    if (!read.all() || !write.all()) {
      auto* fields = pc.mutable_schema()->mutable_fields();
      fields->Clear();
      for (const pb::FieldSchema& f : c->Fields) {
        if (read.Allows(f.name()) || write.Allows(f.name())) *fields->Add() = f;
      }
    }
    out.push_back(std::move(pc));
  }
  return out;
}

Result<std::optional<pb::Record>> Data::Get(const Principal& p, const pb::RecordRef* ref) const {
  if (ref == nullptr) return Fail<std::optional<pb::Record>>(MissingRef());
  // The right is checked before the engine is asked, so a refusal says nothing about whether the
  // record exists.
  Result<FieldAccess> access = p.CheckRead(ref->namespace_(), ref->collection());
  if (!access) return Fail<std::optional<pb::Record>>(access.error());
  Result<std::optional<pb::Record>> r = engine_->Get(*ref);
  // A record that doesn't exist is a success with an empty optional and passes through unchanged.
  if (r && r->has_value()) FilterFields((*r)->mutable_fields(), *access);
  return r;
}

Result<engine::Engine::Page> Data::Scan(const Principal& p, std::string_view ns,
                                        std::string_view collection, uint32_t page_size,
                                        std::string_view token) const {
  Result<FieldAccess> access = p.CheckRead(ns, collection);
  if (!access) return Fail<engine::Engine::Page>(access.error());
  Result<engine::Engine::Page> r = engine_->Scan(ns, collection, page_size, token);
  // Filtering removes fields, not records. A record with no visible field stays in the page, so
  // the number of records and the paging are those of the engine.
  if (r && !access->all()) {
    for (pb::Record& rec : r->records) FilterFields(rec.mutable_fields(), *access);
  }
  return r;
}

Result<engine::TopResult> Data::Top(const Principal& p, std::string_view ns,
                                    std::string_view collection, std::string_view field,
                                    uint32_t offset, uint32_t limit, bool ascending,
                                    bool include_records) const {
  // The right is needed on the ranking field itself, since the order of the rows gives away its
  // values even when no record is returned.
  Result<FieldAccess> access = p.CheckReadField(ns, collection, field);
  if (!access) return Fail<engine::TopResult>(access.error());
  Result<engine::TopResult> r =
      engine_->Top(ns, collection, field, offset, limit, ascending, include_records);
  if (r && !access->all()) {
    for (engine::Ranked& row : r->rows) {
      // Rows can come without a record; there is nothing to filter in those.
      if (row.record) FilterFields(row.record->mutable_fields(), *access);
    }
  }
  return r;
}

Result<engine::RankResult> Data::Rank(const Principal& p, const pb::RecordRef* ref,
                                      std::string_view field, bool ascending) const {
  if (ref == nullptr) return Fail<engine::RankResult>(MissingRef());
  // The access is needed only for the refusal. The result holds a rank and not a record, so it is
  // returned as it is.
  if (auto access = p.CheckReadField(ref->namespace_(), ref->collection(), field); !access) {
    return Fail<engine::RankResult>(access.error());
  }
  return engine_->Rank(ref, field, ascending);
}

Result<engine::ApplyResult> Data::Apply(const Principal& p, const pb::RecordRef* ref,
                                        const record::Operations& ops, uint64_t epoch,
                                        std::optional<uint64_t> expected) const {
  if (ref == nullptr) return Fail<engine::ApplyResult>(MissingRef());
  // The operations are validated before their field names are used to ask for rights, so malformed
  // ones get the validation error even from a principal that may not write.
  if (Error err = record::ValidateOperations(ops); err) return Fail<engine::ApplyResult>(err);
  if (Error err = p.CheckWrite(ref->namespace_(), ref->collection(), FieldNames(ops)); err) {
    return Fail<engine::ApplyResult>(err);
  }
  Result<engine::ApplyResult> r =
      engine_->ApplyBy(ActorOf(p), *ref, ops, EpochFor(p, epoch), expected);
  // Reading is a separate right. A principal that may write but not read a field gets a success
  // without that field, not an error.
  if (r) FilterFields(&r->fields, p.Read(ref->namespace_(), ref->collection()));
  return r;
}

void Data::ApplyAsync(const Principal& p, const pb::RecordRef* ref, const record::Operations& ops,
                      uint64_t epoch, std::optional<uint64_t> expected,
                      engine::Engine::ApplyDone done) const {
  // A refusal calls done on the calling thread, before this method returns. A caller must
  // therefore not hold a lock that done also takes.
  if (ref == nullptr) return done(Fail<engine::ApplyResult>(MissingRef()));
  if (Error err = record::ValidateOperations(ops); err) {
    return done(Fail<engine::ApplyResult>(err));
  }
  if (Error err = p.CheckWrite(ref->namespace_(), ref->collection(), FieldNames(ops)); err) {
    return done(Fail<engine::ApplyResult>(err));
  }
  // Worked out now and moved into the callback, because p and ref may be gone by the time the
  // engine finishes.
  FieldAccess access = p.Read(ref->namespace_(), ref->collection());
  engine_->ApplyAsync(
      ActorOf(p), *ref, ops, EpochFor(p, epoch), expected,
      [access = std::move(access), done = std::move(done)](Result<engine::ApplyResult> r) mutable {
        if (r) FilterFields(&r->fields, access);
        done(std::move(r));
      });
}

Result<bool> Data::Delete(const Principal& p, const pb::RecordRef* ref, uint64_t epoch,
                          std::optional<uint64_t> expected) const {
  if (ref == nullptr) return Fail<bool>(MissingRef());
  // A deletion names no fields, so the right is asked with an empty list.
  if (Error err = p.CheckWrite(ref->namespace_(), ref->collection(), {}); err) {
    return Fail<bool>(err);
  }
  return engine_->DeleteBy(ActorOf(p), *ref, EpochFor(p, epoch), expected);
}

namespace {

// Checks one write of a transaction, which has one of three shapes: a deletion, operations, or
// neither. The last only tests the record and so needs the right to read, not to write.
Error CheckTransactionWrite(const Principal& p, const pb::TransactionWrite& w) {
  if (!w.has_ref()) return MissingRef();
  const std::string& ns = w.ref().namespace_();
  const std::string& coll = w.ref().collection();
  if (w.delete_()) {
    if (Error err = p.CheckWrite(ns, coll, {}); err) return err;
  } else if (w.operations_size() > 0) {
    if (Error err = record::ValidateOperations(w.operations()); err) return err;
    if (Error err = p.CheckWrite(ns, coll, FieldNames(w.operations())); err) return err;
  } else if (Result<FieldAccess> r = p.CheckRead(ns, coll); !r) {
    return r.error();
  }
  // These operations are checked in addition to the shape above, with the same validation and the
  // same right on each field named.
  if (w.owner_operations_size() > 0) {
    if (Error err = record::ValidateOperations(w.owner_operations()); err) return err;
    if (Error err = p.CheckWrite(ns, coll, FieldNames(w.owner_operations())); err) return err;
  }
  // Whether the transaction goes through tells the caller if the condition held, so each condition
  // needs the right to read its field.
  for (const pb::Condition& c : w.conditions()) {
    if (Result<FieldAccess> r = p.CheckReadField(ns, coll, c.field()); !r) return r.error();
  }
  return Error();
}

}  // namespace

Result<engine::TransactResult> Data::Transact(const Principal& p,
                                              const pb::TransactRequest& req) const {
  bool epochs = false;
  // All writes are checked before anything is sent on. The first refusal ends the whole
  // transaction and carries the index of its write.
  for (int i = 0; i < req.writes_size(); i++) {
    if (Error err = CheckTransactionWrite(p, req.writes(i)); err) {
      return Fail<engine::TransactResult>(dberr::AtWrite(err, i));
    }
    epochs |= req.writes(i).epoch() != 0;
  }
  // Copied only when an API token sent epochs, which it may not use.
  std::optional<pb::TransactRequest> unfenced;
  if (p.role == pb::ROLE_API && epochs) {
    unfenced = req;
    for (pb::TransactionWrite& w : *unfenced->mutable_writes()) w.set_epoch(0);
  }
  // Refers to the copy when there is one and to the request otherwise. The copy is declared
  // outside the branch because it must live until the call below is done.
  const pb::TransactRequest& sent = unfenced ? *unfenced : req;
  // Without a coordinator the transaction goes straight to the engine, which takes the same
  // request for both of its request arguments.
  Result<engine::TransactResult> r = coord_ != nullptr
                                         ? coord_->TransactBy(ActorOf(p), sent)
                                         : engine_->TransactBy(ActorOf(p), sent, sent, {});
  if (!r) return r;
  // Results belong to writes by index. The loop stops at the shorter of the two lists, so neither
  // is read past its end.
  for (size_t i = 0; i < r->results.size() && i < static_cast<size_t>(req.writes_size()); i++) {
    const pb::RecordRef& ref = req.writes(static_cast<int>(i)).ref();
    FilterFields(r->results[i].mutable_fields(), p.Read(ref.namespace_(), ref.collection()));
  }
  return r;
}

Result<std::vector<ApplyOutcome>> Data::ApplyMany(
    const Principal& p,
    const google::protobuf::RepeatedPtrField<pb::ApplyRequest>& requests) const {
  // One outcome per request, at the same index. A refused request gets its error here and does not
  // stop the others.
  std::vector<ApplyOutcome> outcomes(requests.size());
  std::vector<ApplyWrite> writes;
  // Maps the index in writes back to the index in requests. With three requests and the second
  // refused, positions is {0, 2}, so the engine's outcome 1 belongs in outcomes[2].
  std::vector<size_t> positions;
  for (int i = 0; i < requests.size(); i++) {
    const pb::ApplyRequest& req = requests[i];
    if (!req.has_ref()) {
      outcomes[i].err = MissingRef();
      continue;
    }
    if (Error err = record::ValidateOperations(req.operations()); err) {
      outcomes[i].err = err;
      continue;
    }
    const pb::RecordRef& ref = req.ref();
    if (Error err = p.CheckWrite(ref.namespace_(), ref.collection(), FieldNames(req.operations()));
        err) {
      outcomes[i].err = err;
      continue;
    }
    ApplyWrite w;
    w.ref = ref;
    w.ops = req.operations();
    w.epoch = EpochFor(p, req.epoch());
    // Set only when the request has one, so that an expected version of 0 stays different from
    // none at all.
    if (req.has_expected_version()) w.expected_version = req.expected_version();
    w.omit_fields = req.omit_fields();
    writes.push_back(std::move(w));
    positions.push_back(i);
  }
  if (writes.empty()) return outcomes;
  Result<std::vector<ApplyOutcome>> r = engine_->ApplyMany(ActorOf(p), std::move(writes));
  // An error of the engine as a whole replaces the entire answer, including the refusals already
  // noted for single requests.
  if (!r) return Fail<std::vector<ApplyOutcome>>(r.error());
  for (size_t j = 0; j < positions.size() && j < r->size(); j++) {
    ApplyOutcome& o = outcomes[positions[j]];
    o = std::move((*r)[j]);
    if (o.result) {
      const pb::RecordRef& ref = requests[positions[j]].ref();
      FilterFields(&o.result->fields, p.Read(ref.namespace_(), ref.collection()));
    }
  }
  return outcomes;
}

// Checks a filter before a change feed is followed. Only a filter that names a collection is
// tested against the rights. A wider one is accepted, and VisibleChange then decides event by
// event.
Error Data::CheckChanges(const Principal& p, const ChangeFilter& filter) const {
  if (!filter.Collection.empty() && filter.Namespace.empty()) {
    return dberr::New(Kind::InvalidArgument, "INVALID_NAME",
                      "a collection filter needs its namespace");
  }
  if (!filter.Namespace.empty()) {
    if (Error err = record::ValidateName("namespace", filter.Namespace); err) return err;
  }
  if (!filter.Collection.empty()) {
    if (Error err = record::ValidateName("collection", filter.Collection); err) return err;
    if (auto r = p.CheckRead(filter.Namespace, filter.Collection); !r) return r.error();
  }
  return Error();
}

// Returns the event as the principal may see it, or nothing. The filter comes first as the
// cheapest test, and the event is cut down field by field only when access is partial.
std::optional<pb::ChangeEvent> VisibleChange(const Principal& p, const ChangeFilter& filter,
                                             const pb::ChangeEvent& event) {
  const std::string& ns = event.ref().namespace_();
  const std::string& coll = event.ref().collection();
  if (!filter.Namespace.empty() && filter.Namespace != ns) return std::nullopt;
  if (!filter.Collection.empty() && filter.Collection != coll) return std::nullopt;
  FieldAccess access = p.Read(ns, coll);
  if (access.all()) return event;
  if (!access.Any()) return std::nullopt;
  // A deletion, and the notice that an import wrote records the feed does not list, tell a
  // follower that its copy is out of date whatever fields it reads.
  if (event.deleted() || event.missed()) return event;
  pb::ChangeEvent copy = event;
  FilterFields(copy.mutable_fields(), access);
  // The names of removed fields are filtered like the fields, as a name alone would show that a
  // hidden field had existed.
  auto* removed = copy.mutable_removed();
  removed->erase(std::remove_if(removed->begin(), removed->end(),
                                [&](const std::string& f) { return !access.Allows(f); }),
                 removed->end());
  // When nothing visible is left the event is dropped, so the principal does not learn that a
  // hidden field changed.
  if (copy.fields().empty() && copy.removed().empty()) return std::nullopt;
  return copy;
}

// Collects up to limit visible changes after the given number. The cursor also moves over changes
// that are not shown, so a follower gets ahead even when its page is empty, and it should go on
// from the returned cursor.
Result<ChangesPage> Data::Changes(const Principal& p, const ChangeFilter& filter, uint64_t after,
                                  int limit) const {
  ChangesPage page;
  page.cursor = after;
  if (limit < 1) limit = 1;
  // Bounds the work of a call whose principal sees few of the changes. A limit of 10 allows 1000
  // changes to be examined, a limit of 500 allows 5000.
  const int64_t budget = std::max<int64_t>(1000, 10 * static_cast<int64_t>(limit));
  int64_t examined = 0;
  while (static_cast<int>(page.events.size()) < limit && examined < budget) {
    // Never asks for more than the budget still allows: with a limit of 500 and 4900 of 5000
    // examined, it asks for 100.
    int ask = static_cast<int>(std::min<int64_t>(limit, budget - examined));
    // Read first: ChangesAfter reads at least up to it, so when it finds nothing no change lies
    // between the cursor and this number.
    Result<uint64_t> latest = engine_->LatestChange();
    if (!latest) return Fail<ChangesPage>(latest.error());
    Result<std::vector<pb::ChangeEvent>> batch = engine_->ChangesAfter(page.cursor, ask);
    if (!batch) return Fail<ChangesPage>(batch.error());
    if (batch->empty()) {
      // Numbers that carry no change (a restore's gap, writes that failed) are passed over
      // here: a follower left below them would find the durable number ahead of it, wake at
      // once and read nothing, over and over until the next write.
      page.cursor = std::max(page.cursor, *latest);
      break;
    }
    for (pb::ChangeEvent& e : *batch) {
      // Tested before the cursor moves, so the rest of the batch is read again by the next call.
      // With limit 3, one event held and three more visible ones read, two are added and the
      // cursor stays at the second.
      if (static_cast<int>(page.events.size()) >= limit) return page;
      // Moves before the visibility test, so that a hidden change isn't examined again.
      page.cursor = e.sequence();
      examined++;
      if (auto v = VisibleChange(p, filter, e)) page.events.push_back(std::move(*v));
    }
  }
  return page;
}

Result<engine::At> Data::GetAt(const Principal& p, const pb::RecordRef* ref, int64_t t_ms) const {
  if (ref == nullptr) return Fail<engine::At>(MissingRef());
  // The rights are those the principal holds now, whatever moment t_ms asks about.
  Result<FieldAccess> access = p.CheckRead(ref->namespace_(), ref->collection());
  if (!access) return Fail<engine::At>(access.error());
  Result<engine::At> r = engine_->GetAt(*ref, t_ms);
  if (r && r->record) FilterFields(r->record->mutable_fields(), *access);
  return r;
}

Result<engine::HistoryPage> Data::History(const Principal& p, const pb::RecordRef* ref,
                                          uint64_t before, int64_t since_ms, int limit) const {
  if (ref == nullptr) return Fail<engine::HistoryPage>(MissingRef());
  Result<FieldAccess> access = p.CheckRead(ref->namespace_(), ref->collection());
  if (!access) return Fail<engine::HistoryPage>(access.error());
  Result<engine::HistoryPage> r = engine_->History(*ref, before, since_ms, limit);
  if (!r) return r;
  // The other roles get the history with the actor ids cleared.
  const bool sees_ids = p.role == pb::ROLE_ADMIN || p.role == pb::ROLE_SERVER;
  std::vector<pb::HistoryEntry> kept;
  kept.reserve(r->entries.size());
  for (pb::HistoryEntry& e : r->entries) {
    if (!sees_ids) e.clear_actor_id();
    if (!access->all()) {
      auto* changes = e.mutable_changes();
      // Goes backwards, because deleting an entry shifts the ones after it, and those have already
      // been visited.
      for (int i = changes->size() - 1; i >= 0; i--) {
        if (!access->Allows(changes->Get(i).field())) changes->DeleteSubrange(i, 1);
      }
      // An entry left without a visible change is dropped unless it marks a creation or a
      // deletion. A page can therefore hold fewer entries than the engine returned.
      if (changes->empty() && !e.created() && !e.deleted()) continue;
    }
    kept.push_back(std::move(e));
  }
  // Only the entries are replaced; the rest of the page stays as the engine filled it.
  r->entries = std::move(kept);
  return r;
}

Result<std::vector<ApplyOutcome>> Data::Import(const Principal& p,
                                               const pb::ImportRequest& request) const {
  // The lambda may capture by reference because PrepareImport calls it before it returns.
  return PrepareImport(p, request.namespace_(), request.collection(), request.records(),
                       [&](std::vector<ApplyWrite> writes) {
                         return engine_->Import(ActorOf(p), std::move(writes));
                       });
}

// Turns import records into writes, hands the good ones to fn and returns one outcome per record.
// fn runs at most once, on the caller's thread, and not at all when no record passes the checks.
Result<std::vector<ApplyOutcome>> Data::PrepareImport(
    const Principal& p, const std::string& ns, const std::string& coll,
    const google::protobuf::RepeatedPtrField<pb::ImportRecord>& records, const ImportFn& fn) const {
  const int n = records.size();
  if (static_cast<size_t>(n) > kMaxImportRecords) {
    return Fail<std::vector<ApplyOutcome>>(dberr::New(Kind::InvalidArgument, "LIMIT_EXCEEDED",
                                                      "at most %d records per import",
                                                      static_cast<int>(kMaxImportRecords)));
  }
  // Both lists get their full size before any thread starts. Each thread then writes only the
  // elements of its own range, so no lock is needed; growing a list inside prepare would break
  // that.
  std::vector<ApplyOutcome> outcomes(n);
  std::vector<std::optional<ApplyWrite>> slots(n);
  auto prepare = [&](int from, int to) {
    std::vector<std::string> names;  // the sorted names of the last record prepared
    for (int i = from; i < to; i++) {
      const pb::ImportRecord& rec = records.Get(i);
      pb::RecordRef ref;
      ref.set_namespace_(ns);
      ref.set_collection(coll);
      if (rec.key_case() == pb::ImportRecord::kPlayer) {
        ref.set_player(rec.player());
      } else if (rec.key_case() == pb::ImportRecord::kId) {
        ref.set_id(rec.id());
      } else {
        outcomes[i].err = MissingRef();
        continue;
      }
      // Rows of an import often share their fields, so the sorted names are kept while they still
      // fit. Equal size and every name present mean the same set: {a, b} after {a, b} is reused,
      // {a, c} is built anew.
      bool same = names.size() == rec.fields().size() &&
                  std::all_of(names.begin(), names.end(),
                              [&](const std::string& f) { return rec.fields().contains(f); });
      if (!same) {
        names.clear();
        for (const auto& [name, value] : rec.fields()) names.push_back(name);
        // The iteration order of a protobuf map is unspecified. Sorting gives the operations a
        // fixed order.
        std::sort(names.begin(), names.end());
      }
      ApplyWrite w;
      w.ref = std::move(ref);
      for (const std::string& name : names) {
        pb::Operation* op = w.ops.Add();
        op->set_field(name);
        *op->mutable_set() = rec.fields().at(name);
      }
      if (Error err = record::ValidateOperations(w.ops); err) {
        outcomes[i].err = err;
        continue;
      }
      // Runs on several threads at once over the same principal, so CheckWrite must stay callable
      // concurrently.
      if (Error err = p.CheckWrite(ns, coll, names); err) {
        outcomes[i].err = err;
        continue;
      }
      // Filled only after each check has passed. An empty slot therefore always has its error in
      // outcomes at the same index.
      slots[i] = std::move(w);
    }
  };
  const size_t k = ImportWorkers(n, platform::sync::ProcessorCount());
  if (k == 1) {
    prepare(0, n);
  } else {
    // Threads of this call's own: the handler pools are never borrowed, and the caller waits.
    std::vector<std::jthread> workers;
    // The threads join when this block ends, so the slots are complete before they are gathered
    // below. Declaring the vector outside the block would let the gathering start too early.
    workers.reserve(k);
    for (size_t w = 0; w < k; w++) {
      // The ranges meet without gap or overlap, and the last one ends at n. 1000 records and 3
      // workers give 0-333, 333-666 and 666-1000, with the end excluded.
      workers.emplace_back(prepare, static_cast<int>(w * n / k), static_cast<int>((w + 1) * n / k));
    }
  }
  std::vector<ApplyWrite> writes;
  std::vector<int> positions;
  // Gathers in index order, so fn sees the writes in the order of the request however the threads
  // ran.
  for (int i = 0; i < n; i++) {
    if (!slots[i]) continue;
    writes.push_back(std::move(*slots[i]));
    positions.push_back(i);
  }
  if (writes.empty()) return outcomes;
  Result<std::vector<ApplyOutcome>> r = fn(std::move(writes));
  // A failure of fn replaces the whole answer, including the errors of single records.
  if (!r) return Fail<std::vector<ApplyOutcome>>(r.error());
  // One lookup is enough, since all records of an import go to the same collection.
  FieldAccess read = p.Read(ns, coll);
  for (size_t j = 0; j < positions.size() && j < r->size(); j++) {
    ApplyOutcome& o = outcomes[positions[j]];
    // positions[j] is the record's place in the request, so an outcome lands beside the errors of
    // its refused neighbours.
    o = std::move((*r)[j]);
    if (o.result) FilterFields(&o.result->fields, read);
  }
  return outcomes;
}

Result<std::string> Data::BeginBulkImport(const Principal& p, std::string_view ns,
                                          std::string_view collection) const {
  // Asks for the right to write before any record is known, so no field is named. Rights on single
  // fields are checked later, as BulkImport prepares its records.
  if (Error err = p.CheckWrite(ns, collection, {}); err) return Fail<std::string>(err);
  Result<std::string> id = engine_->BeginImport(ActorOf(p), ns, collection);
  if (!id) return Fail<std::string>(id.error());
  return id;
}

Result<std::vector<ApplyOutcome>> Data::BulkImport(const Principal& p,
                                                   const pb::BulkImportRequest& request) const {
  engine::Actor actor = ActorOf(p);
  // The request carries only the import's id. The engine supplies the namespace and collection for
  // this actor, so the records can't name a target of their own.
  Result<std::pair<std::string, std::string>> target =
      engine_->ImportFor(request.import_id(), actor);
  if (!target) return Fail<std::vector<ApplyOutcome>>(target.error());
  // Takes the same path as Import, with the same limit and the same checks per record; only the
  // final call differs, adding the writes to the open import.
  return PrepareImport(
      p, target->first, target->second, request.records(), [&](std::vector<ApplyWrite> writes) {
        return engine_->ImportRecords(request.import_id(), actor, std::move(writes));
      });
}

// Rights are checked in BeginBulkImport and for each record in PrepareImport; this step passes on
// the id together with the actor.
Result<uint64_t> Data::CommitBulkImport(const Principal& p, std::string_view id) const {
  Result<uint64_t> n = engine_->CommitImport(id, ActorOf(p));
  if (!n) return Fail<uint64_t>(n.error());
  return n;
}

Error Data::AbortBulkImport(const Principal& p, std::string_view id) const {
  return engine_->AbortImport(id, ActorOf(p));
}

// A channel name splits into a namespace and a name, and these are checked like a namespace and
// collection. A name that can't be split returns the splitter's own error before any right is
// looked at.
Error CheckChannel(const Principal& p, std::string_view channel, bool publish) {
  auto split = pubsub::SplitChannel(channel);
  if (!split) return split.error();
  auto [ns, name] = *split;
  std::string quoted = platform::text::Quote(p.name);
  std::string ch(channel);
  if (publish) {
    // Messages have no fields to filter, so a right on any one field is enough to publish, and
    // likewise to subscribe below.
    if (!p.Write(ns, name).Any()) {
      return dberr::New(Kind::PermissionDenied, "PERMISSION_DENIED",
                        "token %s may not publish to %s", quoted.c_str(), ch.c_str());
    }
    return Error();
  }
  if (!p.Read(ns, name).Any()) {
    return dberr::New(Kind::PermissionDenied, "PERMISSION_DENIED",
                      "token %s may not subscribe to %s", quoted.c_str(), ch.c_str());
  }
  return Error();
}

}  // namespace korvane::authz
