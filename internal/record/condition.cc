/*
 * Evaluates the conditions of a write by reducing two values to a three-way order and a flag.
 * compare() picks a path from the kinds of both values and reports whether they can be compared at
 * all; Holds() turns that result into yes or no for one comparison. ValidateConditions() has to
 * run first, since Holds() reads the condition's value without checking that it is present or fits
 * the comparison. DescribeCondition() has no such need and gives text even for conditions that
 * validation refuses. No state is kept between calls.
 */
#include "internal/record/condition.h"

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "internal/dberr/dberr.h"
#include "internal/record/value.h"
#include "platform/text/text.h"

namespace korvane::record {
namespace {

using dberr::Kind;
using platform::text::Quote;

// Drops the 11-character prefix and lowers the rest, so COMPARISON_NOT_EQUAL becomes "not_equal".
// An undeclared number has no name to cut and is returned as digits, for example "42".
std::string comparisonName(v1::Comparison c) {
  if (!v1::Comparison_IsValid(c)) return std::to_string(static_cast<int>(c));
  std::string name = v1::Comparison_Name(c);
  name.erase(0, std::string_view("COMPARISON_").size());
  // The lambda takes unsigned char because std::tolower is undefined for negative arguments other
  // than EOF.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return name;
}

bool isNumeric(const v1::Value& v) {
  auto k = v.kind_case();
  return k == v1::Value::kIntValue || k == v1::Value::kLongValue || k == v1::Value::kDoubleValue;
}

// The kinds accepted by the four less/greater comparisons. Uuids are left out although compare()
// can order them, so for validated conditions that order only decides equality.
bool ordered(const v1::Value& v) {
  return isNumeric(v) || v.kind_case() == v1::Value::kTimestampValue ||
         v.kind_case() == v1::Value::kStringValue;
}

int cmpInt(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The exact order of an integer and a finite double.
int cmpIntDouble(int64_t a, double b) {
  // 2^63 is exact as a double, while INT64_MAX is not and would round up to it. That is why the
  // upper test is >= and the lower one is a strict <: -2^63 itself still fits in an int64_t. Both
  // tests must come before the cast, which is undefined for values out of range.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (b >= kTwo63) return -1;
  if (b < -kTwo63) return 1;
  double whole = std::trunc(b);  // in [-2^63, 2^63): converts exactly
  int c = cmpInt(a, static_cast<int64_t>(whole));
  if (c != 0) return c;
  // Reached only when the whole parts are equal, so the fraction decides. For a = 2 and b = 2.5
  // the fraction is 0.5 and a is less; for a = -2 and b = -2.5 it is -0.5 and a is greater.
  double frac = b - whole;
  return frac > 0 ? -1 : (frac < 0 ? 1 : 0);
}

// The exact order of two numeric values of any of the three kinds.
int compareNumbers(const v1::Value& a, const v1::Value& b) {
  auto asInt = [](const v1::Value& v) {
    return v.kind_case() == v1::Value::kIntValue ? int64_t{v.int_value()} : v.long_value();
  };
  bool ad = a.kind_case() == v1::Value::kDoubleValue;
  bool bd = b.kind_case() == v1::Value::kDoubleValue;
  // Zero and minus zero come out equal here. A NaN would too, as both tests fail, so compare() has
  // to filter it out earlier.
  if (ad && bd) {
    double x = a.double_value(), y = b.double_value();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // The helper wants the integer first, so the operands are swapped and the sign is turned back.
  if (ad) return -cmpIntDouble(asInt(b), a.double_value());
  if (bd) return cmpIntDouble(asInt(a), b.double_value());
  return cmpInt(asInt(a), asInt(b));
}

// A prefix sorts before the longer string, and digits compare as bytes: "10" is less than "9".
int cmpBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // byte-wise: char_traits<char> compares as unsigned char
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The order is negative, zero or positive, and means something only when comparable is true.
struct Order {
  int order;
  bool comparable;
};

// a is the current value, b the condition's value.
Order compare(const v1::Value& a, const v1::Value& b) {
  // Numbers are handled before the switch because they may differ in kind; the cases below demand
  // the same kind on both sides.
  if (isNumeric(a) && isNumeric(b)) {
    // Written values are finite, but a NaN read back from a damaged store must not reach the
    // integer conversion of cmpIntDouble; it equals nothing.
    if ((a.has_double_value() && std::isnan(a.double_value())) ||
        (b.has_double_value() && std::isnan(b.double_value()))) {
      return {0, false};
    }
    return {compareNumbers(a, b), true};
  }
  switch (a.kind_case()) {
    case v1::Value::kUuidValue:
      if (b.kind_case() != v1::Value::kUuidValue) return {0, false};
      return {cmpBytes(a.uuid_value(), b.uuid_value()), true};
    case v1::Value::kTimestampValue:
      if (b.kind_case() != v1::Value::kTimestampValue) return {0, false};
      return {cmpInt(a.timestamp_value(), b.timestamp_value()), true};
    case v1::Value::kStringValue:
      if (b.kind_case() != v1::Value::kStringValue) return {0, false};
      return {cmpBytes(a.string_value(), b.string_value()), true};
    default:
      // Other kinds have equality but no order. A difference is reported as not comparable instead
      // of as a made-up order, so that only not-equal holds.
      if (google::protobuf::util::MessageDifferencer::Equals(a, b)) return {0, true};
      return {0, false};
  }
}

std::string describeValue(const v1::Value* v) {
  if (v != nullptr) {
    switch (v->kind_case()) {
      case v1::Value::kBoolValue:
        return v->bool_value() ? "true" : "false";
      case v1::Value::kIntValue:
        return std::to_string(v->int_value());
      case v1::Value::kLongValue:
        return std::to_string(v->long_value());
      case v1::Value::kDoubleValue:
        return platform::text::FormatFloat(v->double_value());
      case v1::Value::kTimestampValue:
        return platform::text::FormatRFC3339MillisTrimmed(v->timestamp_value());
      case v1::Value::kStringValue:
        return "\"" + v->string_value() + "\"";
      default:
        break;
    }
  }
  return "a " + std::string(TypeName(v)) + " value";
}

// Returns nullptr for comparisons without a symbol, which DescribeCondition() then writes by name.
const char* op(v1::Comparison c) {
  switch (c) {
    case v1::COMPARISON_EQUAL:
      return "==";
    case v1::COMPARISON_NOT_EQUAL:
      return "!=";
    case v1::COMPARISON_LESS:
      return "<";
    case v1::COMPARISON_LESS_OR_EQUAL:
      return "<=";
    case v1::COMPARISON_GREATER:
      return ">";
    case v1::COMPARISON_GREATER_OR_EQUAL:
      return ">=";
    default:
      return nullptr;
  }
}

}  // namespace

platform::Error ValidateConditions(const Conditions& conds) {
  if (conds.size() > kMaxConditions) {
    return dberr::New(Kind::InvalidArgument, "LIMIT_EXCEEDED", "at most %d conditions per write",
                      kMaxConditions);
  }
  // Elements of a repeated message field always exist, so there is no empty condition here.
  for (const v1::Condition& c : conds) {
    if (platform::Error err = ValidateField(c.field()); err) return err;
    std::string field = Quote(c.field());
    std::string name = comparisonName(c.comparison());
    // A value message can be present with no kind chosen. It counts as no value for comparisons
    // that need one, yet exists and missing still refuse it because they test has_value() alone.
    bool has_kind = c.has_value() && c.value().kind_case() != v1::Value::KIND_NOT_SET;
    switch (c.comparison()) {
      case v1::COMPARISON_EQUAL:
      case v1::COMPARISON_NOT_EQUAL:
        if (!has_kind) {
          return dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                            "condition on %s: %s needs a value", field.c_str(), name.c_str());
        }
        if (platform::Error err = ValidateValue(c.value()); err) return err;
        break;
      case v1::COMPARISON_LESS:
      case v1::COMPARISON_LESS_OR_EQUAL:
      case v1::COMPARISON_GREATER:
      case v1::COMPARISON_GREATER_OR_EQUAL:
        if (!has_kind || !ordered(c.value())) {
          return dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                            "condition on %s: %s needs a number, a timestamp or a string",
                            field.c_str(), name.c_str());
        }
        if (platform::Error err = ValidateValue(c.value()); err) return err;
        break;
      case v1::COMPARISON_EXISTS:
      case v1::COMPARISON_MISSING:
        if (c.has_value()) {
          return dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                            "condition on %s: %s takes no value", field.c_str(), name.c_str());
        }
        break;
      default:
        return dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                          "condition on %s has no comparison", field.c_str());
    }
  }
  return {};
}

bool Holds(const v1::Condition& cond, const v1::Value* current) {
  if (cond.comparison() == v1::COMPARISON_EXISTS) return current != nullptr;
  if (cond.comparison() == v1::COMPARISON_MISSING) return current == nullptr;
  // An absent field fails not-equal as well, so "x != 5" does not hold for a record without x.
  if (current == nullptr) return false;
  auto [order, comparable] = compare(*current, cond.value());
  switch (cond.comparison()) {
    case v1::COMPARISON_EQUAL:
      return comparable && order == 0;
    case v1::COMPARISON_NOT_EQUAL:
      // The exact negation of equal, which makes values of unrelated kinds count as different.
      return !comparable || order != 0;
    case v1::COMPARISON_LESS:
      return comparable && order < 0;
    case v1::COMPARISON_LESS_OR_EQUAL:
      return comparable && order <= 0;
    case v1::COMPARISON_GREATER:
      return comparable && order > 0;
    case v1::COMPARISON_GREATER_OR_EQUAL:
      return comparable && order >= 0;
    default:
      return false;
  }
}

std::string DescribeCondition(const v1::Condition& cond) {
  if (const char* o = op(cond.comparison())) {
    return cond.field() + " " + o + " " + describeValue(cond.has_value() ? &cond.value() : nullptr);
  }
  return cond.field() + " " + comparisonName(cond.comparison());
}

}  // namespace korvane::record
