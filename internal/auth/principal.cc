/*
 * Answers what a principal may read or write in a collection, and puts the grants of a new token
 * into normal form. Read and Write ask ByRole, which settles fixed roles itself and hands API
 * principals to Granted. The Check methods turn the resulting FieldAccess into a value or a
 * PermissionDenied error. NormalizeGrants stands apart: it runs when a token is made, so that
 * Granted can match names by plain comparison.
 */
#include "internal/auth/principal.h"

#include <algorithm>

#include "internal/dberr/dberr.h"
#include "internal/record/value.h"
#include "platform/text/text.h"

namespace korvane::auth {
namespace {

using dberr::Kind;
using platform::text::Quote;

// Unites the field lists of the matching grants, so their order does not matter: {x} and {y} on
// one collection give {x, y}.
FieldAccess Granted(const Principal& p, pb::Access wanted, std::string_view ns,
                    std::string_view collection) {
  if (p.grants == nullptr) return FieldAccess::None();
  bool counted = false;
  FieldAccess::Set fields;
  for (const pb::Grant& g : *p.grants) {
    // A read_write grant serves either wanted level; a write grant alone gives no reading.
    bool level = g.access() == wanted || g.access() == pb::ACCESS_READ_WRITE;
    bool in_ns = g.namespace_() == "*" || g.namespace_() == ns;
    bool in_coll = g.collection() == "*" || g.collection() == collection;
    if (!level || !in_ns || !in_coll) continue;
    // An empty list means all fields, not none. It outweighs narrower lists, so the union gathered
    // so far is dropped.
    if (g.fields().empty()) return FieldAccess::Full();
    counted = true;
    fields.insert(g.fields().begin(), g.fields().end());
  }
  return counted ? FieldAccess::Of(std::move(fields)) : FieldAccess::None();
}

FieldAccess ByRole(const Principal& p, pb::Access wanted, std::string_view ns,
                   std::string_view collection) {
  switch (p.role) {
    case pb::ROLE_ADMIN:
    case pb::ROLE_SERVER:
      return FieldAccess::Full();
    case pb::ROLE_READ_ONLY:
      return wanted == pb::ACCESS_READ ? FieldAccess::Full() : FieldAccess::None();
    case pb::ROLE_API:
      return Granted(p, wanted, ns, collection);
    // Roles not named above, unknown numbers included, get nothing.
    default:
      return FieldAccess::None();
  }
}

Error Denied(const char* format, const Principal& p, std::string_view ns,
             std::string_view collection, std::string_view field = {}) {
  // Copied because a string_view need not end in a zero byte, which %s relies on. The field is
  // passed last, so formats with three placeholders simply leave it unused.
  std::string n(ns), c(collection);
  return dberr::New(Kind::PermissionDenied, "PERMISSION_DENIED", format, Quote(p.name).c_str(),
                    n.c_str(), c.c_str(), Quote(field).c_str());
}

Error Invalid(std::string msg) {
  // The message goes in as an argument, so a percent sign in it is not read as a format.
  return dberr::New(Kind::InvalidArgument, "INVALID_OPERATION", "%s", msg.c_str());
}

// The client message of a name rule's refusal.
std::string MessageOf(const Error& err) {
  auto e = dberr::As(err);
  return e ? e->msg : err.Message();
}

}  // namespace

// With 5000 stored, a use at 5999 changes nothing and one at 6000 is stored. A clock that steps
// back gives a negative difference and leaves the counter alone.
void Principal::Touch(int64_t now_ms) const {
  if (used == nullptr) return;
  // Relaxed: the counter is a report of its own and orders no other memory. Two racing uses may
  // both store; either time is a right answer.
  if (now_ms - used->load(std::memory_order_relaxed) >= 1000) {
    used->store(now_ms, std::memory_order_relaxed);
  }
}

FieldAccess Principal::Read(std::string_view ns, std::string_view collection) const {
  return ByRole(*this, pb::ACCESS_READ, ns, collection);
}

FieldAccess Principal::Write(std::string_view ns, std::string_view collection) const {
  return ByRole(*this, pb::ACCESS_WRITE, ns, collection);
}

Result<FieldAccess> Principal::CheckRead(std::string_view ns, std::string_view collection) const {
  FieldAccess a = Read(ns, collection);
  if (!a.Any()) {
    return platform::Unexpected(Denied("token %s may not read %s.%s", *this, ns, collection));
  }
  return a;
}

Result<FieldAccess> Principal::CheckReadField(std::string_view ns, std::string_view collection,
                                              std::string_view field) const {
  FieldAccess a = Read(ns, collection);
  if (!a.Allows(field)) {
    return platform::Unexpected(
        Denied("token %s may not read %s.%s field %s", *this, ns, collection, field));
  }
  return a;
}

Error Principal::CheckWrite(std::string_view ns, std::string_view collection,
                            const std::vector<std::string>& fields) const {
  FieldAccess a = Write(ns, collection);
  // A deletion touches fields the caller may not know of, so a list of fields, however long, is
  // not enough.
  if (fields.empty()) {
    if (a.all()) return Error();
    return Denied("token %s may not delete records of %s.%s", *this, ns, collection);
  }
  for (const std::string& f : fields) {
    if (!a.Allows(f)) {
      return Denied("token %s may not change %s.%s field %s", *this, ns, collection, f);
    }
  }
  return Error();
}

Result<std::vector<pb::Grant>> NormalizeGrants(pb::Role role,
                                               const std::vector<const pb::Grant*>& grants) {
  std::vector<pb::Grant> out;
  // ByRole reads grants for API tokens alone, so grants on another role would have no effect; they
  // are refused instead of ignored.
  if (role != pb::ROLE_API) {
    if (grants.empty()) return out;
    return platform::Unexpected(
        Invalid("only API tokens have grants; other roles always have full access for their "
                "role"));
  }
  if (grants.empty()) return platform::Unexpected(Invalid("an API token needs at least one grant"));
  if (grants.size() > kMaxGrants) {
    return platform::Unexpected(
        Invalid(platform::errors::Format("at most %d grants per token", kMaxGrants)));
  }
  for (const pb::Grant* g : grants) {
    if (g == nullptr) return platform::Unexpected(Invalid("empty grant"));
    if (g->namespace_() != "*") {
      if (Error err = record::ValidateName("namespace", g->namespace_()); err) {
        return platform::Unexpected(Invalid("grant namespace: " + MessageOf(err)));
      }
    }
    if (g->collection() != "*") {
      // Granted would match such a grant; the ban on forms like *.stats is kept here alone.
      if (g->namespace_() == "*") {
        return platform::Unexpected(
            Invalid("a grant for every namespace must also be for every collection (*.*)"));
      }
      if (Error err = record::ValidateName("collection", g->collection()); err) {
        return platform::Unexpected(Invalid("grant collection: " + MessageOf(err)));
      }
    }
    if (g->access() < pb::ACCESS_READ || g->access() > pb::ACCESS_READ_WRITE) {
      return platform::Unexpected(Invalid("grant access must be read, write or read_write"));
    }
    // Counted before duplicates go: 257 copies of one name are refused although they would shrink
    // to one.
    if (g->fields_size() > kMaxGrantFields) {
      return platform::Unexpected(
          Invalid(platform::errors::Format("at most %d fields per grant", kMaxGrantFields)));
    }
    for (const std::string& f : g->fields()) {
      if (Error err = record::ValidateField(f); err) {
        return platform::Unexpected(Invalid("grant field: " + MessageOf(err)));
      }
    }
    std::vector<std::string> fields(g->fields().begin(), g->fields().end());
    // unique drops neighbouring duplicates only, hence the sort: b, a, b becomes a, b, b and then
    // a, b.
    std::sort(fields.begin(), fields.end());
    fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
    // The reference holds until the next emplace_back, so it must not be kept beyond this round.
    pb::Grant& n = out.emplace_back();
    n.set_namespace_(g->namespace_());
    n.set_collection(g->collection());
    n.set_access(g->access());
    for (std::string& f : fields) n.add_fields(std::move(f));
  }
  return out;
}

}  // namespace korvane::auth
