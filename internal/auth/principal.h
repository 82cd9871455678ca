// Who calls: the principal of one request, and what it may read and write.
//
// Admin, server and read-only principals have fixed access by role; API principals have the
// grants of their token: per namespace (or "*"), collection (or "*") and access level, for
// every field or a list of fields. Checks refuse with kind PermissionDenied and reason
// "PERMISSION_DENIED", naming the token.
//
// Thread-safety: a principal and its grants are read-only once built and may be checked from
// any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/v1/admin.pb.h"
#include "korvane/v1/data.pb.h"
#include "platform/errors/errors.h"

namespace korvane::auth {

namespace pb = ::korvane::v1;
using platform::Error;
using platform::Result;

inline constexpr int kMaxGrants = 64;
inline constexpr int kMaxGrantFields = 256;

// The fields of one collection that a principal may read or write: all, or a set of names.
class FieldAccess {
 public:
  using Set = std::set<std::string, std::less<>>;

  static FieldAccess Full() { return FieldAccess(true, nullptr); }
  static FieldAccess None() { return FieldAccess(false, nullptr); }
  static FieldAccess Of(Set fields) {
    return FieldAccess(false, std::make_shared<const Set>(std::move(fields)));
  }

  bool all() const { return all_; }
  // The allowed names; nullptr when none (or all).
  const Set* fields() const { return fields_.get(); }

  bool Any() const { return all_ || (fields_ != nullptr && !fields_->empty()); }
  bool Allows(std::string_view field) const {
    return all_ || (fields_ != nullptr && fields_->contains(field));
  }
  // The entries of values that may be seen: values itself with full access.
  template <class Map>
  Map Filter(const Map& values) const {
    if (all_) return values;
    Map out;
    if (fields_ == nullptr) return out;
    for (const auto& [name, value] : values) {
      if (fields_->contains(name)) out.insert({name, value});
    }
    return out;
  }

 private:
  FieldAccess(bool all, std::shared_ptr<const Set> fields)
      : all_(all), fields_(std::move(fields)) {}

  bool all_;
  std::shared_ptr<const Set> fields_;
};

// The authenticated caller of one request (or stream, or connection).
struct Principal {
  std::string token_id;  // empty for a caller without a token
  std::string name;      // the token's name, in refusals and as the writer in history
  pb::Role role = pb::ROLE_UNSPECIFIED;
  // The token's normalised grants, shared with the token store and never changed.
  std::shared_ptr<const std::vector<pb::Grant>> grants;
  uint32_t rate_limit = 0;  // requests per second per client address; 0: unlimited
  // The token's shared last-use time (Unix ms); nullptr for a caller without a token.
  std::shared_ptr<std::atomic<int64_t>> used;

  // Records a use of the token at now_ms: the counter moves when it is at least a second behind,
  // so a busy token costs one atomic store a second. Without a counter it does nothing.
  void Touch(int64_t now_ms) const;

  FieldAccess Read(std::string_view ns, std::string_view collection) const;
  FieldAccess Write(std::string_view ns, std::string_view collection) const;

  // Refuses when nothing of the collection is readable; the access filters results.
  Result<FieldAccess> CheckRead(std::string_view ns, std::string_view collection) const;
  // Refuses unless the field is readable.
  Result<FieldAccess> CheckReadField(std::string_view ns, std::string_view collection,
                                     std::string_view field) const;
  // Refuses the first field, in order, that is not writable; without fields (a deletion or
  // another whole-record change) refuses unless the whole collection is writable.
  [[nodiscard]] Error CheckWrite(std::string_view ns, std::string_view collection,
                                 const std::vector<std::string>& fields) const;
};

// Validates the grants of a token being created and returns them in normal form: fields
// sorted and without duplicates. Refusals are kind InvalidArgument, "INVALID_OPERATION".
Result<std::vector<pb::Grant>> NormalizeGrants(pb::Role role,
                                               const std::vector<const pb::Grant*>& grants);

}  // namespace korvane::auth
