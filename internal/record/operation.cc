/*
 * Checks the operations of a write and applies them to a record's fields in request order.
 * ValidateOperations() settles everything that can be judged from the request alone, and Apply()
 * relies on it. What depends on the stored value, such as a kind mismatch or an overflow, can only
 * be found by increment() while Apply() is running. Each operation sees the result of the ones
 * before it: setting a to 5 and then adding 2 leaves 7.
 */
#include "internal/record/operation.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "internal/dberr/dberr.h"
#include "internal/record/value.h"
#include "platform/text/text.h"

namespace korvane::record {
namespace {

using dberr::Kind;
using platform::text::Quote;

platform::Error typeMismatch(const std::string& field, const v1::Value& current,
                             const char* delta_kind) {
  std::string_view cur = TypeName(current);
  // The type name is a string_view, which need not end in a null byte, so its length is passed
  // along; %.*s expects that length as an int.
  return dberr::New(Kind::InvalidArgument, "TYPE_MISMATCH",
                    "cannot increment %s: field is %.*s, delta is %s", Quote(field).c_str(),
                    static_cast<int>(cur.size()), cur.data(), delta_kind);
}

platform::Error overflow(const std::string& field, const char* kind) {
  return dberr::New(Kind::InvalidArgument, "OVERFLOW",
                    "increment of %s would overflow its %s range; nothing was changed",
                    Quote(field).c_str(), kind);
}

// The field's new value after adding delta to current (nullptr when the field is absent).
// There is no widening: the delta's kind must be the field's kind.
platform::Result<v1::Value> increment(const std::string& field, const v1::Value* current,
                                      const v1::Value& delta) {
  // An absent field takes the delta as its value and so also its kind. This happens before the
  // kind is looked at, so only ValidateOperations() keeps a non-numeric delta from being stored
  // here.
  if (current == nullptr) return delta;
  v1::Value out;
  switch (delta.kind_case()) {
    case v1::Value::kIntValue: {
      if (current->kind_case() != v1::Value::kIntValue) {
        return platform::Unexpected(typeMismatch(field, *current, "int"));
      }
      // Two 32-bit values cannot overflow a 64-bit sum, so the range can be tested afterwards:
      // 2147483647 + 1 gives 2147483648, which is refused.
      int64_t sum = int64_t{current->int_value()} + delta.int_value();
      if (sum < std::numeric_limits<int32_t>::min() || sum > std::numeric_limits<int32_t>::max()) {
        return platform::Unexpected(overflow(field, "int"));
      }
      out.set_int_value(static_cast<int32_t>(sum));
      return out;
    }
    case v1::Value::kLongValue: {
      if (current->kind_case() != v1::Value::kLongValue) {
        return platform::Unexpected(typeMismatch(field, *current, "long"));
      }
      int64_t sum;
      // There is no wider type to add in, and signed overflow is undefined, so the builtin reports
      // it instead.
      if (__builtin_add_overflow(current->long_value(), delta.long_value(), &sum)) {
        return platform::Unexpected(overflow(field, "long"));
      }
      out.set_long_value(sum);
      return out;
    }
    case v1::Value::kDoubleValue: {
      if (current->kind_case() != v1::Value::kDoubleValue) {
        return platform::Unexpected(typeMismatch(field, *current, "double"));
      }
      double sum = current->double_value() + delta.double_value();
      // Two finite doubles can still add up to infinity, as 1e308 + 1e308 does.
      if (!std::isfinite(sum)) return platform::Unexpected(overflow(field, "double"));
      out.set_double_value(sum);
      return out;
    }
    default:
      return platform::Unexpected(dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                                             "increment of %s: delta must be numeric",
                                             Quote(field).c_str()));
  }
}

}  // namespace

platform::Error ValidateOperations(const Operations& ops) {
  // Unlike the list of conditions, the list of operations may not be empty.
  if (ops.empty()) {
    return dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                      "at least one operation is required");
  }
  if (ops.size() > kMaxOperations) {
    return dberr::New(Kind::InvalidArgument, "LIMIT_EXCEEDED", "at most %d operations per request",
                      kMaxOperations);
  }
  // Elements of a repeated message field always exist, so there is no missing operation here.
  for (const v1::Operation& op : ops) {
    if (platform::Error err = ValidateField(op.field()); err) return err;
    switch (op.op_case()) {
      case v1::Operation::kSet:
        if (platform::Error err = ValidateValue(op.set()); err) return err;
        break;
      case v1::Operation::kUnset:
        break;
      case v1::Operation::kIncrement: {
        if (platform::Error err = ValidateValue(op.increment()); err) return err;
        // The kind is tested after the value itself, so a malformed delta is reported as such
        // before its type is.
        auto k = op.increment().kind_case();
        if (k != v1::Value::kIntValue && k != v1::Value::kLongValue &&
            k != v1::Value::kDoubleValue) {
          return dberr::New(Kind::InvalidArgument, "TYPE_MISMATCH",
                            "increment of %s: delta must be an int, long or double",
                            Quote(op.field()).c_str());
        }
        break;
      }
      default:
        return dberr::New(Kind::InvalidArgument, "INVALID_OPERATION", "operation on %s has no type",
                          Quote(op.field()).c_str());
    }
  }
  return {};
}

// Returns each touched field once, in the order first touched; unsetting a field that was absent
// counts as touching it. There is no rollback: when an increment fails, the effects of earlier
// operations stay in *fields, so a caller that wants all or nothing needs its own copy.
platform::Result<std::vector<std::string>> Apply(FieldMap* fields, const Operations& ops) {
  std::vector<std::string> changed;
  changed.reserve(ops.size());
  // Small writes scan the short list; larger ones keep a set beside it.
  std::unordered_set<std::string_view> seen;
  // At 16 operations the scan costs at most 120 name comparisons in total (0 + 1 + ... + 15).
  const bool use_set = ops.size() > 16;

  for (const v1::Operation& op : ops) {
    const std::string& field = op.field();
    switch (op.op_case()) {
      case v1::Operation::kSet:
        (*fields)[field] = op.set();
        break;
      case v1::Operation::kUnset:
        fields->erase(field);
        break;
      case v1::Operation::kIncrement: {
        auto it = fields->find(field);
        auto next = increment(field, it == fields->end() ? nullptr : &it->second, op.increment());
        if (!next) return platform::Unexpected(next.error());
        (*fields)[field] = std::move(*next);
        break;
      }
      default:
        break;
    }
    bool known;
    if (use_set) {
      // insert() reports false in second when the name was already there.
      known = !seen.insert(field).second;
    } else {
      known = false;
      for (const std::string& name : changed) {
        if (name == field) {
          known = true;
          break;
        }
      }
    }
    if (!known) changed.push_back(field);
  }
  return changed;
}

}  // namespace korvane::record
