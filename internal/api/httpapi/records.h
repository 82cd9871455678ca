// The JSON objects and request pieces that the record endpoints, the transactions, the change
// feed and the WebSocket protocol share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/api/httpapi/frame.h"
#include "internal/api/httpapi/json_writer.h"
#include "internal/auth/principal.h"
#include "internal/catalog/catalog.h"
#include "internal/record/operation.h"
#include "korvane/v1/data.pb.h"

namespace korvane::httpapi {

namespace pb = ::korvane::v1;

// The key text: a player key's UUID text, a string id as it is.
std::string KeyString(const pb::RecordRef& ref);
// An object of the fields in key order, each value in its JSON form. Scalars are written
// straight from the message: a read of a cached record must not build a tree per field.
void WriteFields(JsonWriter& w, const google::protobuf::Map<std::string, pb::Value>& fields);
// The record object.
void WriteRecord(JsonWriter& w, const pb::Record& r);
// The collection object.
void WriteCollection(JsonWriter& w, const pb::Collection& c);
// The change object.
void WriteChange(JsonWriter& w, const pb::ChangeEvent& e);

class API;
struct Request;
// The collection of the request's {ns} and {coll} after the name checks and the principal's
// read (or, with write, write) check.
Result<catalog::CollectionPtr> PathCollection(const API& api, const Request& req,
                                              const auth::Principal& p, bool write);
// The reference of a key text in a collection: a player UUID for player collections.
Result<pb::RecordRef> RefFor(const catalog::Collection& c, std::string_view key);
// The operations of a change body ("set", "increment", "unset" of obj): sorted sets, sorted
// increments, then the unsets in their order; a field named twice is refused.
Result<record::Operations> OperationsOf(const catalog::Collection& c, const ObjectReader& obj);
// err with "field %q: " before its message (kind and reason kept).
Error Prefixed(std::string_view field, const Error& err);
// A one-write request's refusal without its write number.
Error Unindexed(const Error& err);

}  // namespace korvane::httpapi
