// "POST /v1/transactions": several writes applied all or none through the facade, and with it
// the transaction coordinator, idempotent under a client's transaction id.
#include <openssl/evp.h>

#include "internal/api/httpapi/api.h"
#include "internal/api/httpapi/records.h"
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

namespace {

// The bound is inclusive: 100 writes pass and the 101st fails the request with LIMIT_EXCEEDED.
constexpr size_t kMaxWrites = 100;
// Counted in bytes of UTF-8, not characters, so a text of 50 three-byte characters (150 bytes) is
// refused.
constexpr size_t kMaxTransactionIDBytes = 128;

// A client's id is scoped to its token, so that two tokens choosing the same text name two
// transactions: the first 16 bytes of SHA-256("http" 0 token-id 0 text).
Result<std::string> ScopedID(const Principal& p, const std::string& text) {
  // The zero bytes keep the parts apart: without them token "ab" with text "c" and token "a" with
  // text "bc" would both hash "httpabc" and share one id.
  std::string input = "http";
  input.push_back('\0');
  input += p.token_id;
  input.push_back('\0');
  input += text;
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 yields 32 bytes; the length is still checked because the return below reads 16 bytes
  // of the buffer whatever the digest wrote.
  if (EVP_Digest(input.data(), input.size(), sum, &len, EVP_sha256(), nullptr) != 1 || len < 16) {
    return Unexpected(platform::errors::New("transaction id: sha-256 failed"));
  }
  // The id is 16 raw bytes, not hex, and may hold zero bytes, so the length is given explicitly.
  return std::string(reinterpret_cast<const char*>(sum), 16);
}

// Matches the word exactly, case included. The error text is only a marker: the caller replaces it
// with a message that names the field and lists the accepted words.
Result<pb::Comparison> ComparisonOf(std::string_view op) {
  static constexpr std::pair<std::string_view, pb::Comparison> kWords[] = {
      {"==", pb::COMPARISON_EQUAL},      {"!=", pb::COMPARISON_NOT_EQUAL},
      {"<", pb::COMPARISON_LESS},        {"<=", pb::COMPARISON_LESS_OR_EQUAL},
      {">", pb::COMPARISON_GREATER},     {">=", pb::COMPARISON_GREATER_OR_EQUAL},
      {"exists", pb::COMPARISON_EXISTS}, {"missing", pb::COMPARISON_MISSING},
  };
  for (const auto& [word, c] : kWords) {
    if (word == op) return c;
  }
  return Unexpected(platform::errors::New("unknown"));
}

// Whether the change body names any field to set, increment or unset.
bool NamesFields(const ObjectReader& obj) {
  // An empty object names nothing, so a body with "set": {} and no other change counts as a write
  // without changes.
  for (std::string_view part : {"set", "increment"}) {
    const Json* v = obj.Get(part);
    if (v != nullptr && v->type() == Json::Type::kObject && !v->object().empty()) return true;
  }
  const Json* unset = obj.Get("unset");
  return unset != nullptr && unset->type() == Json::Type::kArray && !unset->array().empty();
}

// Turns one element of "writes" into its protobuf form. Permission is checked before the
// collection is looked up, so a token without access gets the permission error whether or not the
// collection exists. Nothing is applied here; the result only joins the request that Transact
// submits.
Result<pb::TransactionWrite> TransactionWrite(const API& api, const Principal& p, const Json& v,
                                              size_t i) {
  Result<ObjectReader> obj = ObjectReader::Of(v, "writes[" + std::to_string(i) + "]");
  if (!obj) return Unexpected(obj.error());
  if (Error err = obj->Only({"namespace", "collection", "key", "set", "increment", "unset",
                             "expected_version", "delete", "conditions"});
      err) {
    return Unexpected(err);
  }
  auto ns = obj->String("namespace");
  if (!ns) return Unexpected(ns.error());
  auto coll = obj->String("collection");
  if (!coll) return Unexpected(coll.error());
  auto key = obj->String("key");
  if (!key) return Unexpected(key.error());
  auto del = obj->Bool("delete");
  if (!del) return Unexpected(del.error());
  auto expected = obj->Uint("expected_version");
  if (!expected) return Unexpected(expected.error());
  Result<const Json*> conditions = obj->Array("conditions");
  if (!conditions) return Unexpected(conditions.error());

  const std::string n = ns->value_or(""), cn = coll->value_or("");
  if (Error err = record::ValidateName("namespace", n); err) return Unexpected(err);
  if (Error err = record::ValidateName("collection", cn); err) return Unexpected(err);
  const bool changes = NamesFields(*obj);
  const bool deletes = del->value_or(false);
  // A write that neither changes nor deletes, such as one with only conditions or an expected
  // version, needs read access. Any other needs some write access to the collection; this test
  // does not look at the single fields.
  if (!changes && !deletes) {
    if (Result<auth::FieldAccess> r = p.CheckRead(n, cn); !r) return Unexpected(r.error());
  } else if (!p.Write(n, cn).Any()) {
    return Unexpected(dberr::New(dberr::Kind::PermissionDenied, "PERMISSION_DENIED",
                                 "token %s may not change %s.%s", Quote(p.name).c_str(), n.c_str(),
                                 cn.c_str()));
  }
  catalog::CollectionPtr c = api.options().engine->Catalog()->Lookup(n, cn);
  if (c == nullptr) {
    return Unexpected(dberr::New(dberr::Kind::NotFound, "COLLECTION_NOT_FOUND",
                                 "collection %s.%s does not exist", n.c_str(), cn.c_str()));
  }
  Result<pb::RecordRef> ref = RefFor(*c, key->value_or(""));
  if (!ref) return Unexpected(ref.error());

  pb::TransactionWrite w;
  *w.mutable_ref() = std::move(*ref);
  w.set_delete_(deletes);
  // The outer star opens the Result and the inner one the optional, so an explicit 0 is passed on
  // while an absent version stays unset.
  if (*expected) w.set_expected_version(**expected);
  if (changes) {
    Result<record::Operations> ops = OperationsOf(*c, *obj);
    if (!ops) return Unexpected(ops.error());
    // For a player collection without an expected version the same operations go into both
    // members. The copy has to come first, since the next statement moves them away.
    if (c->Kind == pb::COLLECTION_KIND_PLAYER && !*expected) *w.mutable_owner_operations() = *ops;
    *w.mutable_operations() = std::move(*ops);
  }
  if (*conditions != nullptr) {
    // Conditions are numbered from zero within their own write; the number of the write is added
    // by the caller's AtWrite.
    size_t j = 0;
    for (const Json& cv : (*conditions)->array()) {
      Result<ObjectReader> co = ObjectReader::Of(cv, "conditions[" + std::to_string(j++) + "]");
      if (!co) return Unexpected(co.error());
      if (Error err = co->Only({"field", "op", "value"}); err) return Unexpected(err);
      auto field = co->String("field");
      if (!field) return Unexpected(field.error());
      auto op = co->String("op");
      if (!op) return Unexpected(op.error());
      const std::string f = field->value_or("");
      Result<pb::Comparison> cmp = ComparisonOf(op->value_or(""));
      if (!cmp) {
        return Unexpected(
            dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION",
                       "condition on %s: op must be one of ==, !=, <, <=, >, >=, exists, missing",
                       Quote(f).c_str()));
      }
      pb::Condition* cond = w.add_conditions();
      cond->set_field(f);
      cond->set_comparison(*cmp);
      // An absent or null value leaves the condition's value unset, so "exists" and "missing" can
      // be sent without one.
      if (const Json* value = co->Get("value"); value != nullptr && !value->is_null()) {
        // A field the collection does not declare has no schema; its value is then decoded with
        // the unspecified type.
        const pb::FieldSchema* schema = c->Field(f);
        Result<pb::Value> decoded =
            jsonvalue::Decode(*value, schema ? schema->type() : pb::FIELD_TYPE_UNSPECIFIED);
        if (!decoded) return Unexpected(Prefixed(f, decoded.error()));
        *cond->mutable_value() = std::move(*decoded);
      }
    }
  }
  return w;
}

}  // namespace

// Every write is translated before any is handed to the data layer, so a bad fifth write fails the
// request while the first four are still only in memory.
Error API::Transact(Request& req, const Principal& p, JsonWriter& w) {
  Result<Json> body = ReadBody(req);
  if (!body) return body.error();
  Result<ObjectReader> obj = ObjectReader::Of(*body, "body");
  if (!obj) return obj.error();
  if (Error err = obj->Only({"transaction_id", "writes"}); err) return err;
  Result<const Json*> writes = obj->Array("writes");
  if (!writes) return writes.error();
  if (*writes == nullptr || (*writes)->array().empty()) {
    return dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION",
                      "a transaction needs \"writes\"");
  }
  if ((*writes)->array().size() > kMaxWrites) {
    return dberr::New(dberr::Kind::InvalidArgument, "LIMIT_EXCEEDED",
                      "at most %d writes per transaction", static_cast<int>(kMaxWrites));
  }
  Result<std::optional<std::string>> id = obj->String("transaction_id");
  if (!id) return id.error();
  pb::TransactRequest tr;
  // An empty transaction_id is treated like an absent one: the request goes out with no id set.
  if (std::string text = id->value_or(""); !text.empty()) {
    if (text.size() > kMaxTransactionIDBytes || !platform::text::ValidUTF8(text)) {
      return dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION",
                        "transaction_id must be text of at most %d bytes",
                        static_cast<int>(kMaxTransactionIDBytes));
    }
    Result<std::string> scoped = ScopedID(p, text);
    if (!scoped) return scoped.error();
    tr.set_transaction_id(std::move(*scoped));
  }
  size_t i = 0;
  for (const Json& wv : (*writes)->array()) {
    Result<pb::TransactionWrite> tw = TransactionWrite(*this, p, wv, i);
    // The index says which write failed; i is raised only after a success, so it still points at
    // the failing element here.
    if (!tw) return dberr::AtWrite(tw.error(), static_cast<int>(i));
    *tr.add_writes() = std::move(*tw);
    i++;
  }
  // From here the whole list travels as one call, with the principal.
  Result<engine::TransactResult> r = data_->Transact(p, tr);
  if (!r) return r.error();
  w.BeginObject();
  w.Key("already_committed").Bool(r->already_committed);
  w.Key("results").BeginArray();
  // The results carry no index of their own; they are written in the order the data layer returned
  // them.
  for (const pb::TransactionResult& t : r->results) {
    w.BeginObject();
    w.Key("version").Uint(t.version());
    w.Key("existed").Bool(t.existed());
    if (!t.fields().empty()) WriteFields(w.Key("fields"), t.fields());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Error();
}

}  // namespace korvane::httpapi
