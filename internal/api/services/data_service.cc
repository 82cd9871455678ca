/*
 * Turns data requests into calls on the authorising facade or, for EnsureCollection and the change
 * feed's position and waiting, on the engine directly. A handler passes on the principal that the
 * authenticator left in the call, copies or moves the result into a reply, and sends errors
 * through Reply or Fail so that their trailers are set on the call. Batch methods report an
 * outcome per write, while an error of the batch itself ends the call. Apply also has a callback
 * form, and WatchChanges is a loop that runs until the caller leaves, an error occurs or the token
 * is revoked.
 */
#include "internal/api/services/data_service.h"

#include "internal/api/services/authenticator.h"
#include "internal/dberr/dberr.h"

namespace korvane::services {
namespace {

using rpc::CallContext;
namespace sync = platform::sync;

// Reading an unset message field gives a default instance, so the null pointer is what tells a
// missing ref from an empty one. The pointer leads into the request and lives only as long as it
// does.
const v1::RecordRef* RefOf(bool has, const v1::RecordRef& ref) { return has ? &ref : nullptr; }

// A reply whose writes went to the engine one by one, with an outcome each.
template <class Reply>
Reply Outcomes(const std::vector<engine::ApplyOutcome>& outcomes, bool with_result,
               platform::logging::Logger* log) {
  // Outcomes are added in the order given, so results are matched to writes by position.
  Reply reply;
  for (const engine::ApplyOutcome& o : outcomes)
    *reply.add_results() = OutcomeOf(o, with_result, log);
  return reply;
}

}  // namespace

v1::ApplyOutcome OutcomeOf(const engine::ApplyOutcome& o, bool with_result,
                           platform::logging::Logger* log) {
  v1::ApplyOutcome out;
  // The error comes first: when it is set, any result beside it is ignored.
  if (o.err) {
    *out.mutable_error() = WriteError(o.err, log);
  } else if (o.result && with_result) {
    out.mutable_response()->set_version(o.result->version);
    *out.mutable_response()->mutable_fields() = o.result->fields;
  } else {
    // Calling mutable_response marks the field as present though it stays empty, so a success
    // without details still differs from an outcome with nothing set.
    out.mutable_response();
  }
  return out;
}

// The engine and the token store are not owned and must outlive the service. The store and the log
// may be null: without a store the change feed skips its revocation check.
DataService::DataService(engine::Engine* engine, authz::Data data, const auth::Store* tokens,
                         std::shared_ptr<platform::logging::Logger> log)
    : engine_(engine), data_(data), tokens_(tokens), log_(std::move(log)) {}

rpc::StatusOr<v1::EnsureCollectionResponse> DataService::EnsureCollection(
    CallContext& call, const v1::EnsureCollectionRequest& request) {
  // Goes to the engine without a principal, so only the method's access level guards it. A request
  // without a schema passes nullptr, not an empty schema.
  auto r = engine_->EnsureCollection(request.namespace_(), request.collection(), request.kind(),
                                     request.has_schema() ? &request.schema() : nullptr, log_);
  if (!r) return Reply(call, log_.get(), r.error());
  // Logged only when this call created the collection; repeating the request for an existing one
  // adds no line.
  if (r->created && log_ != nullptr) {
    log_->Info("collection created",
               {platform::logging::Str("namespace", request.namespace_()),
                platform::logging::Str("collection", request.collection()),
                platform::logging::Str("kind", v1::CollectionKind_Name(r->collection->Kind))});
  }
  v1::EnsureCollectionResponse resp;
  *resp.mutable_collection() = authz::ToCollection(*r->collection);
  resp.set_created(r->created);
  return resp;
}

rpc::StatusOr<v1::ListCollectionsResponse> DataService::ListCollections(
    CallContext& call, const v1::ListCollectionsRequest& request) {
  v1::ListCollectionsResponse resp;
  // The listing has no error path.
  for (v1::Collection& c : data_.ListCollections(PrincipalOf(call), request.namespace_())) {
    *resp.add_collections() = std::move(c);
  }
  return resp;
}

rpc::StatusOr<v1::GetResponse> DataService::Get(CallContext& call, const v1::GetRequest& request) {
  auto r = data_.Get(PrincipalOf(call), RefOf(request.has_ref(), request.ref()));
  if (!r) return Reply(call, log_.get(), r.error());
  v1::GetResponse resp;
  // A missing record is not an error: the call succeeds with found left false and no record.
  if (r->has_value()) {
    resp.set_found(true);
    *resp.mutable_record() = std::move(**r);
  }
  return resp;
}

rpc::StatusOr<v1::ApplyResponse> DataService::Apply(CallContext& call,
                                                    const v1::ApplyRequest& request) {
  // Kept optional so that an expected version of 0 differs from no expectation at all.
  std::optional<uint64_t> expected;
  if (request.has_expected_version()) expected = request.expected_version();
  auto r = data_.Apply(PrincipalOf(call), RefOf(request.has_ref(), request.ref()),
                       request.operations(), request.epoch(), expected);
  if (!r) return Reply(call, log_.get(), r.error());
  v1::ApplyResponse resp;
  resp.set_version(r->version);
  if (!request.omit_fields()) *resp.mutable_fields() = std::move(r->fields);
  return resp;
}

// The callback form of Apply, and it must answer as Apply does. The callback holds call and
// response by reference and the log as a plain pointer, so the service, the call and the response
// must all live until done has been called. omit_fields is copied, so the callback itself does not
// read the request.
void DataService::ApplyAsync(rpc::Service& impl, CallContext& call, const rpc::Message& request,
                             rpc::Message& response, rpc::UnaryDone done) {
  auto& self = static_cast<DataService&>(impl);
  const auto& req = static_cast<const v1::ApplyRequest&>(request);
  std::optional<uint64_t> expected;
  if (req.has_expected_version()) expected = req.expected_version();
  self.data_.ApplyAsync(PrincipalOf(call), RefOf(req.has_ref(), req.ref()), req.operations(),
                        req.epoch(), expected,
                        [&call, &response, log = self.log_.get(), omit = req.omit_fields(),
                         done = std::move(done)](platform::Result<engine::ApplyResult> r) mutable {
                          // Fail sets the trailers on the call before done runs, so they are in
                          // place when the transport sends the answer. Each path calls done
                          // exactly once.
                          if (!r) return done(Fail(call, log, r.error()));
                          auto& resp = static_cast<v1::ApplyResponse&>(response);
                          resp.set_version(r->version);
                          if (!omit) *resp.mutable_fields() = std::move(r->fields);
                          done(rpc::Status());
                        });
}

void DataService::UseAsync(rpc::MethodTable& table) {
  // The name has to equal the full name under which Apply is registered.
  table.SetAsync("/korvane.v1.DataService/Apply", &DataService::ApplyAsync);
}

rpc::StatusOr<v1::TransactResponse> DataService::Transact(CallContext& call,
                                                          const v1::TransactRequest& request) {
  auto r = data_.Transact(PrincipalOf(call), request);
  if (!r) return Reply(call, log_.get(), r.error());
  v1::TransactResponse resp;
  for (v1::TransactionResult& t : r->results) *resp.add_results() = std::move(t);
  resp.set_already_committed(r->already_committed);
  return resp;
}

rpc::StatusOr<v1::ApplyManyResponse> DataService::ApplyMany(CallContext& call,
                                                            const v1::ApplyManyRequest& request) {
  // Refused before any write is passed on, so an oversized batch applies nothing. Exactly
  // kMaxApplyMany writes are still accepted.
  if (static_cast<size_t>(request.writes_size()) > kMaxApplyMany) {
    return Reply(call, log_.get(),
                 dberr::New(dberr::Kind::InvalidArgument, "LIMIT_EXCEEDED",
                            "at most %d writes per call", static_cast<int>(kMaxApplyMany)));
  }
  auto r = data_.ApplyMany(PrincipalOf(call), request.writes());
  if (!r) return Reply(call, log_.get(), r.error());
  return Outcomes<v1::ApplyManyResponse>(*r, true, log_.get());
}

rpc::StatusOr<v1::ImportResponse> DataService::Import(CallContext& call,
                                                      const v1::ImportRequest& request) {
  auto r = data_.Import(PrincipalOf(call), request);
  if (!r) return Reply(call, log_.get(), r.error());
  return Outcomes<v1::ImportResponse>(*r, true, log_.get());
}

rpc::StatusOr<v1::DeleteResponse> DataService::Delete(CallContext& call,
                                                      const v1::DeleteRequest& request) {
  std::optional<uint64_t> expected;
  if (request.has_expected_version()) expected = request.expected_version();
  auto r = data_.Delete(PrincipalOf(call), RefOf(request.has_ref(), request.ref()), request.epoch(),
                        expected);
  if (!r) return Reply(call, log_.get(), r.error());
  v1::DeleteResponse resp;
  // Deleting a record that is not there succeeds with existed set to false.
  resp.set_existed(*r);
  return resp;
}

rpc::StatusOr<v1::ScanResponse> DataService::Scan(CallContext& call,
                                                  const v1::ScanRequest& request) {
  auto r = data_.Scan(PrincipalOf(call), request.namespace_(), request.collection(),
                      request.page_size(), request.page_token());
  if (!r) return Reply(call, log_.get(), r.error());
  v1::ScanResponse resp;
  for (v1::Record& rec : r->records) *resp.add_records() = std::move(rec);
  resp.set_next_page_token(std::move(r->next));
  return resp;
}

rpc::StatusOr<v1::TopResponse> DataService::Top(CallContext& call, const v1::TopRequest& request) {
  auto r =
      data_.Top(PrincipalOf(call), request.namespace_(), request.collection(), request.field(),
                request.offset(), request.limit(), request.ascending(), request.include_records());
  if (!r) return Reply(call, log_.get(), r.error());
  v1::TopResponse resp;
  for (engine::Ranked& row : r->rows) {
    v1::RankedEntry* e = resp.add_entries();
    *e->mutable_ref() = std::move(row.ref);
    *e->mutable_value() = std::move(row.value);
    e->set_rank(row.rank);
    // The entry still has its ref, value and rank when no record came with the row.
    if (!row.record) continue;
    if (request.fields().empty()) {
      *e->mutable_record() = std::move(*row.record);
      continue;
    }
    // With a field list, the record is rebuilt from its ref, version and update time plus the
    // named fields that it has. Asking for "a" and "b" of a record with only "a" returns "a" and
    // no error.
    v1::Record* rec = e->mutable_record();
    *rec->mutable_ref() = row.record->ref();
    rec->set_version(row.record->version());
    rec->set_updated_at(row.record->updated_at());
    for (const std::string& f : request.fields()) {
      auto it = row.record->fields().find(f);
      // Copied, not moved, so a name listed twice still finds its value the second time.
      if (it != row.record->fields().end()) (*rec->mutable_fields())[f] = it->second;
    }
  }
  resp.set_total(r->total);
  return resp;
}

rpc::StatusOr<v1::RankResponse> DataService::Rank(CallContext& call,
                                                  const v1::RankRequest& request) {
  auto r = data_.Rank(PrincipalOf(call), RefOf(request.has_ref(), request.ref()), request.field(),
                      request.ascending());
  if (!r) return Reply(call, log_.get(), r.error());
  v1::RankResponse resp;
  resp.set_ranked(r->ranked);
  resp.set_rank(r->rank);
  // The value is set only when there is one, so clients can tell its absence from an empty value.
  if (r->value) *resp.mutable_value() = std::move(*r->value);
  resp.set_total(r->total);
  return resp;
}

rpc::Status DataService::WatchChanges(CallContext& call, const v1::WatchChangesRequest& request,
                                      rpc::ServerWriter<v1::ChangeEvent>& stream) {
  const auth::Principal& p = PrincipalOf(call);
  const authz::ChangeFilter filter{request.namespace_(), request.collection()};
  // Permission is tested before the position is worked out, so a refused caller learns nothing
  // about the feed.
  if (Error err = data_.CheckChanges(p, filter); err) return Fail(call, log_.get(), err);
  auto start = engine_->ChangesStart(request.after_sequence(), request.from_now());
  if (!start) return Fail(call, log_.get(), start.error());
  const rpc::Status closed(rpc::StatusCode::kCancelled, "the stream is closed");
  uint64_t pos = start->start;
  // On a reset the client first gets an event marked missed, carrying the position from which the
  // feed goes on, so it knows that there is a gap.
  if (start->reset) {
    v1::ChangeEvent missed;
    missed.set_sequence(pos);
    missed.set_missed(true);
    if (!stream.Send(missed)) return closed;
  }
  // The token is looked up on every tick whatever the traffic, so a busy feed of a revoked
  // token ends as surely as an idle one.
  auto next_check = sync::Clock::now() + tick_;
  for (;;) {
    auto page = data_.Changes(p, filter, pos, kFeedPage);
    if (!page) return Fail(call, log_.get(), page.error());
    // Moved on even when the page holds no events, so the next read and the wait both start from
    // the new cursor.
    pos = page->cursor;
    for (const v1::ChangeEvent& e : page->events) {
      if (!stream.Send(e)) return closed;
    }
    // Waits only after an empty page, and for one tick at most, so the checks below still run on a
    // quiet feed. A page with events is followed at once by the next read.
    if (page->events.empty()) {
      // The result does not matter: the loop reads again either way.
      (void)engine_->WaitForChanges(sync::Context::WithTimeout(call.ctx, tick_), pos);
    }
    // The caller has ended the call, which is a normal end and not an error.
    if (call.ctx.Done()) return rpc::Status();
    if (sync::Clock::now() >= next_check) {
      // Counted from now, not from the last due time, so a slow send is not followed by a burst of
      // overdue lookups.
      next_check = sync::Clock::now() + tick_;
      if (!p.token_id.empty() && tokens_ != nullptr && !tokens_->Exists(p.token_id)) {
        return Fail(call, log_.get(),
                    dberr::New(dberr::Kind::Unauthenticated, "UNAUTHENTICATED", "token revoked"));
      }
    }
  }
}

}  // namespace korvane::services
