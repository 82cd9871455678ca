/*
 * Tests the checking of operation lists and their effect on an in-memory field map. Small builders
 * make single operations, and Ops gathers them into the repeated field that ValidateOperations and
 * Apply take. Table-driven cases turn each outcome into one string, through Refusal for errors, so
 * a case compares kind of failure and exact message at once. The message texts are therefore part
 * of what is pinned here, and rewording one means changing its case too.
 */
#include "internal/record/operation.h"

#include <limits>

#include "internal/record/testutil.h"
#include "platform/testutil/testutil.h"

namespace korvane::record {
namespace {

using namespace testing;

// The field name is not checked here, so a case can build an operation with a bad name such as
// "1x" and leave the refusal to ValidateOperations.
v1::Operation Set(std::string_view field, v1::Value v) {
  v1::Operation op;
  op.set_field(std::string(field));
  *op.mutable_set() = std::move(v);
  return op;
}
v1::Operation Inc(std::string_view field, v1::Value v) {
  v1::Operation op;
  op.set_field(std::string(field));
  *op.mutable_increment() = std::move(v);
  return op;
}
// Calling mutable_unset() is enough to select the unset kind; there is nothing to fill in. Without
// that call the operation would have no type, like no_kind in the Validate test.
v1::Operation Unset(std::string_view field) {
  v1::Operation op;
  op.set_field(std::string(field));
  op.mutable_unset();
  return op;
}
Operations Ops(std::initializer_list<v1::Operation> list) {
  Operations ops;
  // Elements of an initializer_list are const, so each operation is copied rather than moved.
  for (const auto& op : list) *ops.Add() = op;
  return ops;
}

// Each case breaks one rule, and "second bad" puts a good operation first to show that checking
// goes on past the first element. The unset case needs no value to pass.
TEST(Operations, Validate) {
  v1::Operation no_kind;
  no_kind.set_field("coins");
  struct Case {
    const char* name;
    Operations ops;
    std::string want;
  } cases[] = {
      {"empty", Ops({}), "INVALID_OPERATION: at least one operation is required"},
      {"bad field", Ops({Set("1x", Int(1))}),
       "INVALID_NAME: invalid field name \"1x\": use 1-64 letters, digits or underscores, "
       "starting with a letter"},
      {"bad value", Ops({Set("a", Uuid("x"))}), "INVALID_VALUE: uuid must be 16 bytes, got 1"},
      {"unset", Ops({Unset("a")}), "ok"},
      {"string delta", Ops({Inc("coins", Str("1"))}),
       "TYPE_MISMATCH: increment of \"coins\": delta must be an int, long or double"},
      {"delta without kind", Ops({Inc("coins", v1::Value())}), "INVALID_VALUE: value has no type"},
      {"bad double delta", Ops({Inc("coins", Double(std::nan("")))}),
       "INVALID_VALUE: NaN and infinite numbers are not allowed"},
      {"no kind", Ops({no_kind}), "INVALID_OPERATION: operation on \"coins\" has no type"},
      {"second bad", Ops({Set("a", Int(1)), Unset("")}),
       "INVALID_NAME: invalid field name \"\": use 1-64 letters, digits or underscores, "
       "starting with a letter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(ValidateOperations(c.ops)), c.want);
  }
  // The limit is inclusive: 1000 increments pass, and the single Unset added afterwards makes 1001
  // and is refused. That last operation is valid by itself, so only the count can cause the
  // refusal.
  Operations many;
  for (int i = 0; i < 1000; ++i) *many.Add() = Inc("n", Long(i));
  EXPECT_EQ(Refusal(ValidateOperations(many)), "ok");
  *many.Add() = Unset("n");
  EXPECT_EQ(Refusal(ValidateOperations(many)),
            "LIMIT_EXCEEDED: at most 1000 operations per request");
}

// Covers the order of the returned names, repeated fields, and unsetting a field that does not
// exist. "a" is set twice but listed once, at its first place, and "absent" is listed although
// nothing was removed.
TEST(Operations, ApplyInOrderAndListsFieldsOnce) {
  FieldMap fields;
  fields["b"] = Int(1);
  auto changed = Apply(&fields, Ops({Set("a", Int(1)), Unset("b"), Set("a", Str("two")),
                                     Unset("absent"), Inc("n", Long(5)), Inc("n", Long(2))}));
  ASSERT_OK(changed);
  EXPECT_EQ(*changed, (std::vector<std::string>{"a", "b", "absent", "n"}));
  // Only "a" and "n" remain: "b" was removed and "absent" was never created. The size has to be
  // checked before the lookups below, because operator[] on the map inserts a missing key.
  EXPECT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields["a"].string_value(), "two");
  EXPECT_TRUE(fields["n"].has_long_value());
  EXPECT_EQ(fields["n"].long_value(), 7);

  // Past 16 operations the list is built through a set; it must come out the same.
  Operations ops;
  // These 17 increments and the later one make 18 in total, with a set of "y" between them. "x"
  // starts absent, takes the first delta of 1 and ends at 18, while the result still names it once
  // and before "y".
  for (int i = 0; i < 17; ++i) *ops.Add() = Inc("x", Int(1));
  *ops.Add() = Set("y", Bool(true));
  *ops.Add() = Inc("x", Int(1));
  FieldMap f2;
  auto c2 = Apply(&f2, ops);
  ASSERT_OK(c2);
  EXPECT_EQ(*c2, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(f2["x"].int_value(), 18);
}

// Increments at the edges of each numeric type and across types. Both sides must have the same
// type: even an int delta on a long field is refused, with no widening. The lowest int is written
// as -2147483647 - 1 because 2147483648 does not fit an int before the minus is applied.
TEST(Operations, Increment) {
  const double max = std::numeric_limits<double>::max();
  const int64_t lmin = std::numeric_limits<int64_t>::min();
  const int64_t lmax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    v1::Value current;  // no kind: field absent
    v1::Value delta;
    std::string want;  // TypeName and value, or the refusal
  } cases[] = {
      {"absent takes the delta", v1::Value(), Long(5), "long 5"},
      {"int", Int(2147483646), Int(1), "int 2147483647"},
      {"int down", Int(2147483647), Int(-1), "int 2147483646"},
      {"int overflow", Int(2147483647), Int(1),
       "OVERFLOW: increment of \"f\" would overflow its int range; nothing was changed"},
      {"int underflow", Int(-2147483647 - 1), Int(-1),
       "OVERFLOW: increment of \"f\" would overflow its int range; nothing was changed"},
      {"long", Long(lmax - 1), Long(1), "long 9223372036854775807"},
      {"long overflow", Long(lmax), Long(1),
       "OVERFLOW: increment of \"f\" would overflow its long range; nothing was changed"},
      {"long underflow", Long(lmin), Long(-1),
       "OVERFLOW: increment of \"f\" would overflow its long range; nothing was changed"},
      {"long mixed signs", Long(lmin), Long(lmax), "long -1"},
      {"double", Double(1.5), Double(-0.25), "double 1.25"},
      {"double overflow", Double(max), Double(max),
       "OVERFLOW: increment of \"f\" would overflow its double range; nothing was changed"},
      {"long field, int delta", Long(1), Int(1),
       "TYPE_MISMATCH: cannot increment \"f\": field is long, delta is int"},
      {"int field, long delta", Int(1), Long(1),
       "TYPE_MISMATCH: cannot increment \"f\": field is int, delta is long"},
      {"double field, int delta", Double(1), Int(1),
       "TYPE_MISMATCH: cannot increment \"f\": field is double, delta is int"},
      {"long field, double delta", Long(1), Double(1),
       "TYPE_MISMATCH: cannot increment \"f\": field is long, delta is double"},
      {"string field", Str("x"), Int(1),
       "TYPE_MISMATCH: cannot increment \"f\": field is string, delta is int"},
      {"non-numeric delta", Int(1), Str("1"),
       "INVALID_OPERATION: increment of \"f\": delta must be numeric"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldMap fields;
    // A current value without a kind stands for an absent field, so no entry is made for it.
    if (c.current.kind_case() != v1::Value::KIND_NOT_SET) fields["f"] = c.current;
    fields["other"] = Int(9);
    // An earlier operation stays applied when a later increment fails.
    auto changed = Apply(&fields, Ops({Set("other", Int(10)), Inc("f", c.delta)}));
    EXPECT_EQ(fields["other"].int_value(), 10);
    std::string got;
    if (!changed) {
      got = Refusal(changed.error());
      if (c.current.kind_case() != v1::Value::KIND_NOT_SET) {
        // After a refusal the stored field must still equal its starting value, byte for byte. An
        // absent field is left out, since looking it up would insert it.
        EXPECT_EQ(fields["f"].SerializeAsString(), c.current.SerializeAsString());
      }
    } else {
      const v1::Value& v = fields["f"];
      // The type name goes into the result too, so a sum of the right size stored under the wrong
      // type would fail the case.
      got = std::string(TypeName(v)) + " ";
      if (v.has_int_value()) got += std::to_string(v.int_value());
      if (v.has_long_value()) got += std::to_string(v.long_value());
      // to_string prints six decimals, so 1.25 comes out as "1.250000" and is cut to its first
      // four characters, "1.25".
      if (v.has_double_value()) got += std::to_string(v.double_value()).substr(0, 4);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace korvane::record
