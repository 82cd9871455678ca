/*
 * Turns records, collections and change events into JSON, and serves the endpoints that list,
 * scan, read, patch, delete and rank them. Handlers for a single record resolve the path to a
 * collection, turn the key text into a reference whose form depends on that collection, and call
 * the data layer with the principal. Scans and top lists hand the path's names to the data layer
 * directly. The handlers start writing after their last fallible call, so a returned error leaves
 * no half-written object behind.
 */
#include "internal/api/httpapi/records.h"

#include <algorithm>
#include <set>
#include <vector>

#include "internal/api/httpapi/api.h"
#include "internal/authz/data.h"
#include "internal/dberr/dberr.h"
#include "internal/engine/engine.h"
#include "internal/jsonvalue/jsonvalue.h"
#include "internal/record/value.h"
#include "platform/text/text.h"

namespace korvane::httpapi {

using auth::Principal;
using platform::Unexpected;
using platform::text::Quote;

// The reverse of RefFor. A reference with no key set gives an empty string.
std::string KeyString(const pb::RecordRef& ref) {
  switch (ref.key_case()) {
    case pb::RecordRef::kPlayer:
      return jsonvalue::FormatUUID(ref.player());
    case pb::RecordRef::kId:
      return ref.id();
    default:
      return "";
  }
}

// Protobuf leaves the iteration order of a map unspecified, so the entries are sorted to give the
// same record the same text each time. Pointers are sorted instead of copies; they stay valid
// because the map is not changed meanwhile.
void WriteFields(JsonWriter& w, const google::protobuf::Map<std::string, pb::Value>& fields) {
  std::vector<const google::protobuf::MapPair<std::string, pb::Value>*> sorted;
  sorted.reserve(fields.size());
  for (const auto& kv : fields) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    // Compares bytes, not letters of a language: "Zeta" comes before "alpha".
    return std::string_view(a->first) < std::string_view(b->first);
  });
  w.BeginObject();
  for (const auto* kv : sorted) {
    w.Key(kv->first);
    const pb::Value& v = kv->second;
    // The cases cover the scalar kinds; any other kind, including a value with no kind set, takes
    // the default branch and goes through a JSON tree. A new scalar kind works without its own
    // case, at the price of that tree.
    switch (v.kind_case()) {
      case pb::Value::kIntValue:
        w.Int(v.int_value());
        break;
      case pb::Value::kLongValue:
        w.Int(v.long_value());
        break;
      case pb::Value::kDoubleValue:
        // A NaN has no JSON form and makes the writer report not ok, so the failure surfaces there
        // and not from this function.
        w.Double(v.double_value());
        break;
      case pb::Value::kBoolValue:
        w.Bool(v.bool_value());
        break;
      case pb::Value::kStringValue:
        w.String(v.string_value());
        break;
      case pb::Value::kUuidValue:
        w.String(jsonvalue::FormatUUID(v.uuid_value()));
        break;
      case pb::Value::kTimestampValue:
        w.String(platform::text::FormatRFC3339Millis(v.timestamp_value()));
        break;
      default:
        w.Value(jsonvalue::Encode(v));
        break;
    }
  }
  w.EndObject();
}

void WriteRecord(JsonWriter& w, const pb::Record& r) {
  w.BeginObject();
  w.Key("namespace").String(r.ref().namespace_());
  w.Key("collection").String(r.ref().collection());
  w.Key("key").String(KeyString(r.ref()));
  w.Key("version").Uint(r.version());
  w.Key("updated_at").String(FormatTime(r.updated_at()));
  w.Key("fields");
  WriteFields(w, r.fields());
  w.EndObject();
}

namespace {

// Makes an API word from a protobuf enum name: with the prefix "FIELD_TYPE_",
// "FIELD_TYPE_UNSPECIFIED" becomes "unspecified". A number the enum does not know has an empty
// name, fails the prefix test and gives "". Letters are lowered by hand, so the process locale has
// no effect.
std::string EnumWord(const std::string& name, std::string_view prefix) {
  if (!std::string_view(name).starts_with(prefix)) return "";
  std::string out = name.substr(prefix.size());
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void WriteCollection(JsonWriter& w, const pb::Collection& c) {
  w.BeginObject();
  w.Key("namespace").String(c.namespace_());
  w.Key("name").String(c.name());
  // Every kind other than player is reported as "global", an unset one too.
  w.Key("kind").String(c.kind() == pb::COLLECTION_KIND_PLAYER ? "player" : "global");
  w.Key("created_at").String(FormatTime(c.created_at()));
  w.Key("fields").BeginArray();
  for (const pb::FieldSchema& f : c.schema().fields()) {
    w.BeginObject();
    w.Key("name").String(f.name());
    w.Key("type").String(EnumWord(pb::FieldType_Name(f.type()), "FIELD_TYPE_"));
    // Flags are written when true and left out otherwise; a reader must take a missing flag as
    // false.
    if (f.indexed()) w.Key("indexed").Bool(true);
    if (f.transactional()) w.Key("transactional").Bool(true);
    if (f.duration() != pb::DURATION_UNIT_UNSPECIFIED) {
      w.Key("duration").String(EnumWord(pb::DurationUnit_Name(f.duration()), "DURATION_UNIT_"));
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// Members from "deleted" on are optional, so an event that changed nothing but one field stays
// small. "fields" holds the values the event carries and "removed" just the names of fields that
// are gone.
void WriteChange(JsonWriter& w, const pb::ChangeEvent& e) {
  w.BeginObject();
  w.Key("sequence").Uint(e.sequence());
  w.Key("namespace").String(e.ref().namespace_());
  w.Key("collection").String(e.ref().collection());
  w.Key("key").String(KeyString(e.ref()));
  w.Key("version").Uint(e.version());
  w.Key("time").String(FormatTime(e.time()));
  if (e.deleted()) w.Key("deleted").Bool(true);
  if (!e.fields().empty()) WriteFields(w.Key("fields"), e.fields());
  if (!e.removed().empty()) {
    w.Key("removed").BeginArray();
    for (const std::string& r : e.removed()) w.String(r);
    w.EndArray();
  }
  // Tells that the change belonged to a transaction without giving out its id.
  if (!e.transaction_id().empty()) w.Key("transaction").Bool(true);
  if (e.missed()) w.Key("missed").Bool(true);
  w.EndObject();
}

// The collection decides how the key is read, so the same text can be a UUID in one and a plain id
// in another. A player key is stored in parsed form, which makes different spellings the parser
// accepts refer to one record.
Result<pb::RecordRef> RefFor(const catalog::Collection& c, std::string_view key) {
  pb::RecordRef ref;
  ref.set_namespace_(c.Namespace);
  ref.set_collection(c.Name);
  if (c.IsPlayer()) {
    Result<std::string> uuid = jsonvalue::ParseUUID(key);
    if (!uuid) {
      return Unexpected(dberr::New(dberr::Kind::InvalidArgument, "INVALID_KEY",
                                   "%s.%s is a player collection: the key must be a player UUID",
                                   c.Namespace.c_str(), c.Name.c_str()));
    }
    ref.set_player(*uuid);
  } else {
    // The id is taken as it stands, with no check at this point.
    ref.set_id(std::string(key));
  }
  return ref;
}

Error Prefixed(std::string_view field, const Error& err) {
  std::shared_ptr<const dberr::Error> e = dberr::As(err);
  // An error that is not a database error has no kind or reason to keep, so it goes back unchanged
  // and without the field name.
  if (e == nullptr) return err;
  return dberr::ToError(dberr::Error(e->kind, e->reason, "field " + Quote(field) + ": " + e->msg));
}

// The caller sent one change and knows nothing of write numbers, so a message such as "write 0:
// too large" becomes "too large". Kind, reason and retry time are kept.
Error Unindexed(const Error& err) {
  std::shared_ptr<const dberr::Error> e = dberr::As(err);
  // The number in the error counts from one while the message counts from zero: 1 here goes with
  // "write 0: " below. Errors with another number, or none, pass through.
  if (e == nullptr || e->write != 1) return err;
  std::string msg = e->msg;
  // The prefix is 9 characters long; the two literals must change together.
  if (msg.starts_with("write 0: ")) msg.erase(0, 9);
  return dberr::ToError(dberr::Error(e->kind, e->reason, std::move(msg), e->retry_after, 0));
}

Result<record::Operations> OperationsOf(const catalog::Collection& c, const ObjectReader& obj) {
  record::Operations ops;
  // Shared by all three parts, so {"set":{"a":1},"unset":["a"]} is refused as well as a name
  // repeated inside "unset". Without it the result would depend on the order of the operations.
  std::set<std::string, std::less<>> seen;
  auto check = [&](const std::string& name) -> Error {
    if (!seen.insert(name).second) {
      return dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION",
                        "field %s appears more than once", Quote(name).c_str());
    }
    return record::ValidateField(name);
  };
  // Sets come before increments whatever their order in the body. A part that is absent is
  // skipped.
  for (std::string_view part : {"set", "increment"}) {
    Result<const Json*> o = obj.Object(part);
    if (!o) return Unexpected(o.error());
    if (*o == nullptr) continue;
    // Members are held in byte order already.
    for (const auto& [name, value] : (*o)->object()) {
      if (Error err = check(name); err) return Unexpected(err);
      const pb::FieldSchema* f = c.Field(name);
      // A field the schema does not have is decoded with the unspecified type instead of being
      // refused here.
      Result<pb::Value> v = jsonvalue::Decode(value, f ? f->type() : pb::FIELD_TYPE_UNSPECIFIED);
      if (!v) return Unexpected(Prefixed(name, v.error()));
      pb::Operation* op = ops.Add();
      op->set_field(name);
      if (part == "set") {
        *op->mutable_set() = std::move(*v);
      } else {
        *op->mutable_increment() = std::move(*v);
      }
    }
  }
  Result<std::optional<std::vector<std::string>>> unset = obj.Strings("unset");
  if (!unset) return Unexpected(unset.error());
  if (*unset) {
    for (const std::string& name : **unset) {
      if (Error err = check(name); err) return Unexpected(err);
      pb::Operation* op = ops.Add();
      op->set_field(name);
      // An unset carries no value; asking for the mutable message is what marks the operation as
      // one.
      op->mutable_unset();
    }
  }
  // Catches bodies that name no field at all, such as {} or {"set":{}}, before they reach the
  // engine as an empty change.
  if (ops.empty()) {
    return Unexpected(dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION",
                                 "nothing to change: send \"set\", \"increment\" or \"unset\""));
  }
  return ops;
}

namespace {

// Unpadded URL-safe base64.
Result<std::string> DecodeCursor(std::string_view text) {
  // Four characters carry three bytes, so one left over holds 6 bits, less than a byte, and cannot
  // be valid. Padding is refused because cursors are handed out without it.
  if (text.size() % 4 == 1 || text.find('=') != std::string_view::npos) {
    return Unexpected(platform::errors::New("bad cursor"));
  }
  // Puts back the padding the decoder is given: 6 characters get "==", 7 get "=", 8 get none.
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  return platform::text::Base64Decode(padded, true);
}

}  // namespace

// Checks run in a fixed order: names, permission, existence. Looking up the collection last means
// that a token without access gets the same refusal whether or not the collection exists.
Result<catalog::CollectionPtr> PathCollection(const API& api, const Request& req,
                                              const Principal& p, bool write) {
  const std::string& ns = req.params[0];
  const std::string& coll = req.params[1];
  if (Error err = record::ValidateName("namespace", ns); err) return Unexpected(err);
  if (Error err = record::ValidateName("collection", coll); err) return Unexpected(err);
  if (write) {
    // Asks for some write access to the collection, not for access to particular fields; the
    // operations are not known yet.
    if (!p.Write(ns, coll).Any()) {
      return Unexpected(dberr::New(dberr::Kind::PermissionDenied, "PERMISSION_DENIED",
                                   "token %s may not change %s.%s", Quote(p.name).c_str(),
                                   ns.c_str(), coll.c_str()));
    }
  } else if (Result<auth::FieldAccess> r = p.CheckRead(ns, coll); !r) {
    return Unexpected(r.error());
  }
  catalog::CollectionPtr c = api.options().engine->Catalog()->Lookup(ns, coll);
  if (c == nullptr) {
    return Unexpected(dberr::New(dberr::Kind::NotFound, "COLLECTION_NOT_FOUND",
                                 "collection %s.%s does not exist", ns.c_str(), coll.c_str()));
  }
  return c;
}

Error API::ListCollections(Request& req, const Principal& p, JsonWriter& w) {
  std::string ns = req.Query("namespace").value_or("");
  std::vector<pb::Collection> list = data_->ListCollections(p, ns);
  w.BeginObject().Key("collections").BeginArray();
  for (const pb::Collection& c : list) WriteCollection(w, c);
  w.EndArray().EndObject();
  return Error();
}

// Searches the list of collections the principal is given, so a collection that is hidden from it
// and one that does not exist look alike until the check after the loop.
Error API::GetCollection(Request& req, const Principal& p, JsonWriter& w) {
  const std::string& ns = req.params[0];
  const std::string& coll = req.params[1];
  for (const pb::Collection& c : data_->ListCollections(p, ns)) {
    if (c.name() == coll) {
      WriteCollection(w, c);
      return Error();
    }
  }
  // With some access to the name, its absence from the list means there is no such collection.
  // Without any, the refusal does not say whether it exists.
  if (p.Read(ns, coll).Any() || p.Write(ns, coll).Any()) {
    return dberr::New(dberr::Kind::NotFound, "COLLECTION_NOT_FOUND",
                      "collection %s.%s does not exist", ns.c_str(), coll.c_str());
  }
  return dberr::New(dberr::Kind::PermissionDenied, "PERMISSION_DENIED",
                    "token %s may not access %s.%s", Quote(p.name).c_str(), ns.c_str(),
                    coll.c_str());
}

Error API::Scan(Request& req, const Principal& p, JsonWriter& w) {
  Result<std::optional<uint64_t>> limit = QueryUint(req, "limit", 1000);
  if (!limit) return limit.error();
  std::string cursor;
  // An empty "cursor=" starts from the beginning, as a missing one does, so a client can send the
  // parameter on its first page too.
  if (std::optional<std::string> c = req.Query("cursor"); c && !c->empty()) {
    Result<std::string> raw = DecodeCursor(*c);
    if (!raw) {
      return dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION", "invalid cursor");
    }
    cursor = std::move(*raw);
  }
  Result<engine::Engine::Page> page = data_->Scan(
      p, req.params[0], req.params[1], static_cast<uint32_t>(limit->value_or(0)), cursor);
  if (!page) return page.error();
  w.BeginObject().Key("records").BeginArray();
  for (const pb::Record& r : page->records) WriteRecord(w, r);
  w.EndArray();
  // The cursor is written when the page names a next position; its absence tells the client to
  // stop. Its padding is stripped because DecodeCursor refuses "=".
  if (!page->next.empty()) {
    std::string next = platform::text::Base64Encode(page->next, true);
    while (!next.empty() && next.back() == '=') next.pop_back();
    w.Key("next_cursor").String(next);
  }
  w.EndObject();
  return Error();
}

Error API::GetRecord(Request& req, const Principal& p, JsonWriter& w) {
  Result<catalog::CollectionPtr> c = PathCollection(*this, req, p, false);
  if (!c) return c.error();
  Result<pb::RecordRef> ref = RefFor(**c, req.params[2]);
  if (!ref) return ref.error();
  // Presence decides, so even an empty "at=" goes to the read at a point in time. The collection
  // and key have been checked by then.
  if (req.Query("at")) return GetRecordAt(req, p, *ref, w);
  Result<std::optional<pb::Record>> r = data_->Get(p, &*ref);
  if (!r) return r.error();
  // The outer result is a failure of the read, the inner optional a record that is not there; they
  // give different errors.
  if (!*r) {
    return dberr::New(dberr::Kind::NotFound, "RECORD_NOT_FOUND", "no record %s in %s.%s",
                      Quote(req.params[2]).c_str(), req.params[0].c_str(), req.params[1].c_str());
  }
  WriteRecord(w, **r);
  return Error();
}

// Checks the path, key and body, then takes one of two routes: a one-write transaction for a
// player record without an expected version, or a direct apply for everything else. Both answer
// with the new version and fields.
Error API::PatchRecord(Request& req, const Principal& p, JsonWriter& w) {
  Result<catalog::CollectionPtr> c = PathCollection(*this, req, p, true);
  if (!c) return c.error();
  Result<pb::RecordRef> ref = RefFor(**c, req.params[2]);
  if (!ref) return ref.error();
  Result<Json> body = ReadBody(req);
  if (!body) return body.error();
  Result<ObjectReader> obj = ObjectReader::Of(*body, "body");
  if (!obj) return obj.error();
  // Unknown members are refused, so a misspelt "expected_versoin" fails instead of dropping the
  // version check unnoticed.
  if (Error err = obj->Only({"set", "increment", "unset", "expected_version"}); err) return err;
  Result<std::optional<uint64_t>> expected = obj->Uint("expected_version");
  if (!expected) return expected.error();
  Result<record::Operations> ops = OperationsOf(**c, *obj);
  if (!ops) return ops.error();
  // Tests whether a version was sent, not its value: an explicit 0 counts as given and takes the
  // direct route.
  if ((*c)->IsPlayer() && !*expected) {
    // The owner path: a game server holding the player applies the change itself.
    pb::TransactRequest tr;
    // The same operations fill both lists of the write, one for the owner and one for the ordinary
    // path, which is why they are copied and not moved; they are also read again below.
    pb::TransactionWrite* tw = tr.add_writes();
    *tw->mutable_ref() = std::move(*ref);
    *tw->mutable_owner_operations() = *ops;
    *tw->mutable_operations() = *ops;
    Result<engine::TransactResult> t = data_->Transact(p, tr);
    if (!t) return Unindexed(t.error());
    if (t->results.empty()) return platform::errors::New("transaction: no result");
    const pb::TransactionResult& one = t->results.front();
    record::FieldMap touched;
    // Narrows the result to the fields this request named. A field missing from the result, as one
    // just unset may be, is left out of the answer.
    for (const pb::Operation& op : *ops) {
      auto it = one.fields().find(op.field());
      if (it != one.fields().end()) touched[op.field()] = it->second;
    }
    w.BeginObject();
    w.Key("version").Uint(one.version());
    WriteFields(w.Key("fields"), touched);
    w.EndObject();
    return Error();
  }
  Result<engine::ApplyResult> res = data_->Apply(p, &*ref, *ops, 0, *expected);
  if (!res) return Unindexed(res.error());
  w.BeginObject();
  w.Key("version").Uint(res->version);
  WriteFields(w.Key("fields"), res->fields);
  w.EndObject();
  return Error();
}

// Deleting a record that is not there succeeds with "existed" false, so a repeated request without
// an expected version need not be treated as a failure.
Error API::DeleteRecord(Request& req, const Principal& p, JsonWriter& w) {
  Result<catalog::CollectionPtr> c = PathCollection(*this, req, p, true);
  if (!c) return c.error();
  Result<pb::RecordRef> ref = RefFor(**c, req.params[2]);
  if (!ref) return ref.error();
  Result<std::optional<uint64_t>> expected =
      QueryUint(req, "expected_version", 9223372036854775808ull);
  if (!expected) return expected.error();
  Result<bool> existed = data_->Delete(p, &*ref, 0, *expected);
  if (!existed) return existed.error();
  w.BeginObject().Key("existed").Bool(*existed).EndObject();
  return Error();
}

// Runs a query that is already parsed and writes the page. It does no range checks of its own, so
// its callers must have bounded the offset and limit.
Error API::TopPage(const Principal& p, const TopQuery& q, JsonWriter& w) const {
  Result<engine::TopResult> top =
      data_->Top(p, q.ns, q.collection, q.field, q.offset, q.limit, q.ascending, q.records);
  if (!top) return top.error();
  w.BeginObject();
  w.Key("field").String(q.field);
  w.Key("order").String(q.ascending ? "lowest" : "highest");
  w.Key("total").Uint(top->total);
  w.Key("entries").BeginArray();
  for (const engine::Ranked& r : top->rows) {
    w.BeginObject();
    w.Key("rank").Uint(r.rank);
    w.Key("key").String(KeyString(r.ref));
    w.Key("value").Value(jsonvalue::Encode(r.value));
    // A row has its record attached or not; the member is left out when there is none.
    if (r.record) {
      w.Key("record");
      WriteRecord(w, *r.record);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Error();
}

Error API::Top(Request& req, const Principal& p, JsonWriter& w) {
  TopQuery q;
  q.ns = req.params[0];
  q.collection = req.params[1];
  q.field = req.params[2];
  Result<std::optional<uint64_t>> limit = QueryUint(req, "limit", 1000);
  if (!limit) return limit.error();
  // The bound of 2 to the power of 31 keeps the offset within 32 bits, so the cast below cannot
  // wrap.
  Result<std::optional<uint64_t>> offset = QueryUint(req, "offset", 2147483648ull);
  if (!offset) return offset.error();
  Result<bool> asc = Ascending(req.Query("order").value_or(""));
  if (!asc) return asc.error();
  Result<bool> records = QueryBool(req, "records", true);
  if (!records) return records.error();
  q.limit = static_cast<uint32_t>(limit->value_or(0));
  q.offset = static_cast<uint32_t>(offset->value_or(0));
  q.ascending = *asc;
  q.records = *records;
  return TopPage(p, q, w);
}

// The path holds the field third and the key fourth, unlike the record endpoints, where the key is
// third.
Error API::Rank(Request& req, const Principal& p, JsonWriter& w) {
  Result<catalog::CollectionPtr> c = PathCollection(*this, req, p, false);
  if (!c) return c.error();
  Result<pb::RecordRef> ref = RefFor(**c, req.params[3]);
  if (!ref) return ref.error();
  Result<bool> asc = Ascending(req.Query("order").value_or(""));
  if (!asc) return asc.error();
  Result<engine::RankResult> r = data_->Rank(p, &*ref, req.params[2], *asc);
  if (!r) return r.error();
  w.BeginObject();
  w.Key("ranked").Bool(r->ranked);
  w.Key("total").Uint(r->total);
  // A record without a rank is a normal answer: "ranked" is false, "total" is still given, and
  // "rank" and "value" are left out.
  if (r->ranked) {
    w.Key("rank").Uint(r->rank);
    // The value is optional even on a ranked row, so a null pointer is passed for a missing one
    // instead of dereferencing it.
    w.Key("value").Value(jsonvalue::Encode(r->value ? &*r->value : nullptr));
  }
  w.EndObject();
  return Error();
}

}  // namespace korvane::httpapi
