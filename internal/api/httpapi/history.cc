// The history endpoints: point-in-time reads, a record's history pages and rollbacks.
#include <algorithm>

#include "internal/api/httpapi/api.h"
#include "internal/api/httpapi/records.h"
#include "internal/authz/data.h"
#include "internal/dberr/dberr.h"
#include "internal/engine/engine.h"
#include "internal/jsonvalue/jsonvalue.h"
#include "internal/record/value.h"
#include "internal/rollback/service.h"
#include "korvane/v1/history.pb.h"
#include "platform/text/text.h"

namespace korvane::httpapi {

using auth::Principal;
using platform::Unexpected;
using platform::text::Quote;

namespace {

// Limits how many records the answer lists, not how many a rollback may touch.
constexpr size_t kMaxRollbackRecords = 1000;
constexpr uint64_t kMaxBefore = 4611686018427387904ull;

// Writes two digits per byte, high half first, so byte 0xAF becomes "af". The loop variable must
// be unsigned: a negative char would index outside the digit table.
std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Field name to {"before", "after"}, the names sorted.
void WriteChanges(JsonWriter& w,
                  const google::protobuf::RepeatedPtrField<pb::FieldChange>& changes) {
  // Sorts pointers, which spares copying the messages; they stay valid because the list is not
  // changed meanwhile. The stable sort keeps entries with the same field name in their given
  // order.
  std::vector<const pb::FieldChange*> sorted;
  for (const pb::FieldChange& c : changes) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->field() < b->field(); });
  w.BeginObject();
  for (const pb::FieldChange* c : sorted) {
    w.Key(c->field()).BeginObject();
    // Presence is tested explicitly, so an unset side differs from one that holds a default value.
    // Both members are written in either case.
    w.Key("before").Value(jsonvalue::Encode(c->has_before() ? &c->before() : nullptr));
    w.Key("after").Value(jsonvalue::Encode(c->has_after() ? &c->after() : nullptr));
    w.EndObject();
  }
  w.EndObject();
}

// Flags such as "deleted" and the optional ids appear only when set, so a reader must take a
// missing member as false or empty. "exact" is written even when false.
void WriteEntry(JsonWriter& w, const pb::HistoryEntry& e) {
  w.BeginObject();
  w.Key("entry").Uint(e.entry());
  w.Key("first_time").String(FormatTime(e.first_time()));
  w.Key("last_time").String(FormatTime(e.last_time()));
  w.Key("writes").Uint(e.writes());
  w.Key("exact").Bool(e.exact());
  if (e.downsampled()) w.Key("downsampled").Bool(true);
  w.Key("actor").String(e.actor());
  if (!e.actor_id().empty()) w.Key("actor_id").String(e.actor_id());
  // The id is raw bytes, not text, and would not survive being written directly as a JSON string.
  if (!e.transaction_id().empty()) w.Key("transaction_id").String(LowerHex(e.transaction_id()));
  if (e.created()) w.Key("created").Bool(true);
  if (e.deleted()) w.Key("deleted").Bool(true);
  w.Key("changes");
  WriteChanges(w, e.changes());
  w.EndObject();
}

}  // namespace

// Expects the three path parameters namespace, collection and key in req.params. A missing "at"
// becomes the empty string, which ParseTime refuses, so the time is mandatory.
Error API::GetRecordAt(Request& req, const Principal& p, const pb::RecordRef& ref, JsonWriter& w) {
  Result<int64_t> at = ParseTime("at", req.Query("at").value_or(""));
  if (!at) return at.error();
  Result<engine::At> r = data_->GetAt(p, &ref, *at);
  if (!r) return r.error();
  // The read succeeded but found nothing at that time, which is reported as not found and kept
  // apart from a failed read above.
  if (!r->record) {
    return dberr::New(dberr::Kind::NotFound, "RECORD_NOT_FOUND", "no record %s in %s.%s at %s",
                      Quote(req.params[2]).c_str(), req.params[0].c_str(), req.params[1].c_str(),
                      FormatTime(*at).c_str());
  }
  w.BeginObject();
  w.Key("record");
  WriteRecord(w, *r->record);
  w.Key("as_of").String(FormatTime(r->as_of));
  w.EndObject();
  return Error();
}

// Resolves the path, then the query, then reads the page. Nothing is written to w until the page
// is in hand, so an error leaves no half-written object behind.
Error API::History(Request& req, const Principal& p, JsonWriter& w) {
  Result<catalog::CollectionPtr> c = PathCollection(*this, req, p, false);
  if (!c) return c.error();
  Result<pb::RecordRef> ref = RefFor(**c, req.params[2]);
  if (!ref) return ref.error();
  Result<std::optional<uint64_t>> limit = QueryUint(req, "limit", 1000);
  if (!limit) return limit.error();
  Result<std::optional<uint64_t>> before = QueryUint(req, "before", kMaxBefore);
  if (!before) return before.error();
  int64_t since = 0;
  // An empty "since" is treated like a missing one and stays 0; passed to ParseTime it would be
  // refused.
  if (std::string s = req.Query("since").value_or(""); !s.empty()) {
    Result<int64_t> t = ParseTime("since", s);
    if (!t) return t.error();
    since = *t;
  }
  // A missing "before" or "limit" goes on as 0, so an explicit 0 means the same as leaving it out.
  // The cast to int cannot overflow, as QueryUint has already held the limit to 1000.
  Result<engine::HistoryPage> page =
      data_->History(p, &*ref, before->value_or(0), since, static_cast<int>(limit->value_or(0)));
  if (!page) return page.error();
  w.BeginObject();
  w.Key("entries").BeginArray();
  for (const pb::HistoryEntry& e : page->entries) WriteEntry(w, e);
  w.EndArray();
  w.Key("available_since").String(FormatTime(page->available_since));
  if (page->next_before != 0) w.Key("next_before").Uint(page->next_before);
  w.EndObject();
  return Error();
}

// Checks the role, then the service, then the body, and turns the body into a single request for
// the rollback service. The service reports through a callback, and the answer is written after it
// has finished.
Error API::RollbackRecords(Request& req, const Principal& p, JsonWriter& w) {
  if (p.role != auth::pb::ROLE_ADMIN && p.role != auth::pb::ROLE_SERVER) {
    return dberr::New(dberr::Kind::PermissionDenied, "PERMISSION_DENIED",
                      "rollbacks need an admin or server token");
  }
  if (opts_.rollback == nullptr) {
    return dberr::New(dberr::Kind::Unavailable, "INVALID_OPERATION", "rollbacks are not available");
  }
  Result<Json> body = ReadBody(req);
  if (!body) return body.error();
  Result<ObjectReader> obj = ObjectReader::Of(*body, "body");
  if (!obj) return obj.error();
  // Refusing unknown members matters because targets are optional: a misspelt "collection" would
  // otherwise be dropped and the rollback would cover more than was asked.
  if (Error err = obj->Only(
          {"to", "namespace", "collection", "key", "player", "fields", "token_id", "apply"});
      err) {
    return err;
  }
  auto to = obj->String("to");
  auto ns = obj->String("namespace");
  auto coll = obj->String("collection");
  auto key = obj->String("key");
  auto player = obj->String("player");
  auto fields = obj->Strings("fields");
  auto token_id = obj->String("token_id");
  auto apply = obj->Bool("apply");
  // Must come before the value_or calls below, which dereference these results. "fields" and
  // "apply" have other types and are checked separately.
  for (const auto* r : {&to, &ns, &coll, &key, &player, &token_id}) {
    if (!*r) return r->error();
  }
  if (!fields) return fields.error();
  if (!apply) return apply.error();

  pb::RollbackRequest rr;
  for (const std::string& f : fields->value_or(std::vector<std::string>{})) rr.add_fields(f);
  rr.set_token_id(token_id->value_or(""));
  // Without an explicit true the request goes out with apply off, and "applied" in the answer says
  // so.
  rr.set_apply(apply->value_or(false));
  Result<int64_t> t = ParseTime("to", to->value_or(""));
  if (!t) return t.error();
  rr.set_to_time(*t);
  const std::string n = ns->value_or(""), cn = coll->value_or(""), k = key->value_or("");
  const std::string pl = player->value_or("");
  // The target is chosen in this order: a key selects one record, else a player, else whatever
  // namespace and collection say, either of which may be empty. Only the key branch needs the
  // collection to exist here, since RefFor builds the reference from it.
  if (!k.empty()) {
    if (Error err = record::ValidateName("namespace", n); err) return err;
    if (Error err = record::ValidateName("collection", cn); err) return err;
    catalog::CollectionPtr c = opts_.engine->Catalog()->Lookup(n, cn);
    if (c == nullptr) {
      return dberr::New(dberr::Kind::NotFound, "COLLECTION_NOT_FOUND",
                        "collection %s.%s does not exist", n.c_str(), cn.c_str());
    }
    Result<pb::RecordRef> ref = RefFor(*c, k);
    if (!ref) return ref.error();
    *rr.mutable_record() = std::move(*ref);
  } else if (!pl.empty()) {
    Result<std::string> uuid = jsonvalue::ParseUUID(pl);
    if (!uuid) {
      return dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION", "player must be a UUID");
    }
    // A namespace alone may narrow a player's rollback, but a collection may not.
    if (!cn.empty()) {
      return dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION",
                        "to roll back one collection of a player, give namespace, collection "
                        "and key");
    }
    rr.set_player(*uuid);
    rr.set_namespace_(n);
  } else {
    rr.set_namespace_(n);
    rr.set_collection(cn);
  }

  pb::RollbackProgress last;
  std::vector<pb::RecordRollback> records;
  // The callback may run many times. Records are gathered across calls up to the limit, while the
  // counters come from the latest report alone. Its records are cleared because they are already
  // kept in the list.
  Error err = opts_.rollback->Run(req.ctx, authz::ActorOf(p), rr,
                                  [&](const pb::RollbackProgress& progress) -> Error {
                                    for (const pb::RecordRollback& r : progress.records()) {
                                      if (records.size() >= kMaxRollbackRecords) break;
                                      records.push_back(r);
                                    }
                                    last = progress;
                                    last.clear_records();
                                    return Error();
                                  });
  if (err) return err;
  w.BeginObject();
  w.Key("applied").Bool(rr.apply());
  w.Key("records_checked").Uint(last.records_checked());
  w.Key("records_to_change").Uint(last.records_to_change());
  w.Key("records_changed").Uint(last.records_changed());
  w.Key("records_failed").Uint(last.records_failed());
  w.Key("undone_actors").BeginArray();
  for (const std::string& a : last.undone_actors()) w.String(a);
  w.EndArray();
  // The list can be shorter than the counters suggest: if 2500 records are reported, the first
  // 1000 are listed here.
  w.Key("records").BeginArray();
  for (const pb::RecordRollback& r : records) {
    w.BeginObject();
    w.Key("namespace").String(r.ref().namespace_());
    w.Key("collection").String(r.ref().collection());
    w.Key("key").String(KeyString(r.ref()));
    w.Key("changes");
    WriteChanges(w, r.fields());
    if (r.removed()) w.Key("removed").Bool(true);
    if (r.restored()) w.Key("restored").Bool(true);
    if (!r.error().empty()) w.Key("error").String(r.error());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Error();
}

}  // namespace korvane::httpapi
