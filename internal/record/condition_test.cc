/*
 * Checks conditions through three tables, one each for validation, evaluation and description.
 * Rows are built with Cond(), which can leave the value out, attach one without a kind, or attach
 * a full one, as the code under test tells these apart. Evaluation and description are called
 * directly without validation, so their tables also cover conditions that a write could not carry.
 */
#include "internal/record/condition.h"

#include <cmath>

#include "internal/record/testutil.h"

namespace korvane::record {
namespace {

using namespace testing;

// A null pointer leaves the value unset, while a pointer to an empty Value makes it present
// without a kind. Passing one for the other changes which branch a row reaches.
v1::Condition Cond(std::string_view field, v1::Comparison cmp, const v1::Value* value) {
  v1::Condition c;
  c.set_field(std::string(field));
  c.set_comparison(cmp);
  if (value != nullptr) *c.mutable_value() = *value;
  return c;
}
// Lets rows pass temporaries such as Int(1). The address of the parameter is enough because the
// other overload copies the value before it returns.
v1::Condition Cond(std::string_view field, v1::Comparison cmp, v1::Value value) {
  return Cond(field, cmp, &value);
}

TEST(Conditions, Validate) {
  // Present but without a kind. It is refused by not_equal as lacking a value, and by missing as
  // having one.
  v1::Value none;
  struct Case {
    const char* name;
    v1::Condition cond;
    // Either "ok" or the error code, a colon and the full message, so rewording a message in the
    // validators means changing the row here.
    std::string want;
  } cases[] = {
      {"equal list", Cond("a", v1::COMPARISON_EQUAL, List({Int(1)})), "ok"},
      {"bad field", Cond("_a", v1::COMPARISON_EXISTS, nullptr),
       "INVALID_NAME: invalid field name \"_a\": use 1-64 letters, digits or underscores, "
       "starting with a letter"},
      {"equal without value", Cond("a", v1::COMPARISON_EQUAL, nullptr),
       "INVALID_OPERATION: condition on \"a\": equal needs a value"},
      {"not equal without kind", Cond("a", v1::COMPARISON_NOT_EQUAL, &none),
       "INVALID_OPERATION: condition on \"a\": not_equal needs a value"},
      {"equal bad value", Cond("a", v1::COMPARISON_EQUAL, Uuid("x")),
       "INVALID_VALUE: uuid must be 16 bytes, got 1"},
      {"less without value", Cond("a", v1::COMPARISON_LESS, nullptr),
       "INVALID_OPERATION: condition on \"a\": less needs a number, a timestamp or a string"},
      {"greater on bool", Cond("a", v1::COMPARISON_GREATER, Bool(true)),
       "INVALID_OPERATION: condition on \"a\": greater needs a number, a timestamp or a string"},
      {"greater_or_equal on list", Cond("a", v1::COMPARISON_GREATER_OR_EQUAL, List({})),
       "INVALID_OPERATION: condition on \"a\": greater_or_equal needs a number, a timestamp or "
       "a string"},
      {"less_or_equal nan", Cond("a", v1::COMPARISON_LESS_OR_EQUAL, Double(std::nan(""))),
       "INVALID_VALUE: NaN and infinite numbers are not allowed"},
      {"less string", Cond("a", v1::COMPARISON_LESS, Str("x")), "ok"},
      {"exists", Cond("a", v1::COMPARISON_EXISTS, nullptr), "ok"},
      {"exists with value", Cond("a", v1::COMPARISON_EXISTS, Int(1)),
       "INVALID_OPERATION: condition on \"a\": exists takes no value"},
      {"missing with empty value", Cond("a", v1::COMPARISON_MISSING, &none),
       "INVALID_OPERATION: condition on \"a\": missing takes no value"},
      {"unspecified", Cond("a", v1::COMPARISON_UNSPECIFIED, Int(1)),
       "INVALID_OPERATION: condition on \"a\" has no comparison"},
      {"undeclared", Cond("a", static_cast<v1::Comparison>(42), nullptr),
       "INVALID_OPERATION: condition on \"a\" has no comparison"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conditions conds;
    *conds.Add() = c.cond;
    EXPECT_EQ(Refusal(ValidateConditions(conds)), c.want);
  }
  // Walks the edges of the count limit: none and exactly 64 pass, and the 65th is refused.
  Conditions many;
  EXPECT_EQ(Refusal(ValidateConditions(many)), "ok");
  for (int i = 0; i < 64; ++i) *many.Add() = Cond("a", v1::COMPARISON_EXISTS, nullptr);
  EXPECT_EQ(Refusal(ValidateConditions(many)), "ok");
  *many.Add() = Cond("a", v1::COMPARISON_EXISTS, nullptr);
  EXPECT_EQ(Refusal(ValidateConditions(many)), "LIMIT_EXCEEDED: at most 64 conditions per write");
}

// Many rows sit on conversion edges. 9007199254740993 is 2^53 + 1, which no double can hold;
// rounding it would make it equal to 9007199254740992, but the exact order puts it above, giving
// "nynnyy". INT64_MAX against 2^63 must be decided before any cast to an integer, while INT64_MIN
// against -2^63 must go through the cast and come out equal. The bytes of "\xc3\xa9" sort above
// "z" only if compared as unsigned.
TEST(Conditions, Holds) {
  // Each row: current, condition value, then which of == != < <= > >= hold.
  struct Case {
    const char* name;
    v1::Value current;
    v1::Value value;
    // An equal pair reads "ynnyny", a smaller current value "nyyynn", a larger one "nynnyy", and a
    // pair that cannot be compared "nynnnn".
    const char* holds;  // six letters, y or n
  } cases[] = {
      {"long above double", Long(9007199254740993), Double(9007199254740992), "nynnyy"},
      {"double below long", Double(9007199254740992), Long(9007199254740993), "nyyynn"},
      {"int equals double", Int(5), Double(5.0), "ynnyny"},
      {"int equals long", Int(5), Long(5), "ynnyny"},
      {"zero equals minus zero", Double(0.0), Double(-0.0), "ynnyny"},
      {"long vs fraction", Long(2), Double(2.5), "nyyynn"},
      {"negative fraction", Long(-3), Double(-2.5), "nyyynn"},
      {"long min vs -2^63", Long(INT64_MIN), Double(-9223372036854775808.0), "ynnyny"},
      {"long max vs 2^63", Long(INT64_MAX), Double(9223372036854775808.0), "nyyynn"},
      {"huge double", Long(INT64_MAX), Double(1e300), "nyyynn"},
      {"string byte order", Str("10"), Str("9"), "nyyynn"},
      {"string high bytes", Str("\xc3\xa9"), Str("z"), "nynnyy"},
      {"uuid prefix", Uuid("ab"), Uuid("abc"), "nyyynn"},
      {"timestamps", Time(-1), Time(-2), "nynnyy"},
      {"timestamp vs long", Time(5), Long(5), "nynnnn"},
      {"long vs timestamp", Long(5), Time(5), "nynnnn"},
      {"bool vs int", Bool(true), Int(1), "nynnnn"},
      {"equal bools", Bool(true), Bool(true), "ynnyny"},
      {"equal lists", List({Int(1), Str("a")}), List({Int(1), Str("a")}), "ynnyny"},
      {"lists differ by kind", List({Int(1)}), List({Long(1)}), "nynnnn"},
      {"bytes", Bytes("a"), Bytes("b"), "nynnnn"},
      // Never written, but a stored NaN must compare as nothing rather than as a number.
      {"stored NaN vs long", Double(std::nan("")), Long(0), "nynnnn"},
      {"long vs NaN", Long(0), Double(std::nan("")), "nynnnn"},
  };
  // The order must match the letters in the holds column; moving an entry would silently change
  // the meaning of the rows.
  const v1::Comparison cmps[] = {v1::COMPARISON_EQUAL,   v1::COMPARISON_NOT_EQUAL,
                                 v1::COMPARISON_LESS,    v1::COMPARISON_LESS_OR_EQUAL,
                                 v1::COMPARISON_GREATER, v1::COMPARISON_GREATER_OR_EQUAL};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // Collecting all six answers before comparing lets one failure show the whole pattern. Pairs
    // such as a bool under less are asked too, though ValidateConditions() would refuse them.
    for (v1::Comparison cmp : cmps) got += Holds(Cond("f", cmp, c.value), &c.current) ? 'y' : 'n';
    EXPECT_EQ(got, c.holds);
    // Presence does not depend on the value, so this must be true even for the stored NaN row.
    EXPECT_TRUE(Holds(Cond("f", v1::COMPARISON_EXISTS, nullptr), &c.current));
    EXPECT_FALSE(Holds(Cond("f", v1::COMPARISON_MISSING, nullptr), &c.current));
  }
  // An absent field satisfies only missing.
  for (v1::Comparison cmp : cmps) EXPECT_FALSE(Holds(Cond("f", cmp, Int(1)), nullptr));
  // With no current value the two presence tests swap their answers.
  EXPECT_TRUE(Holds(Cond("f", v1::COMPARISON_MISSING, nullptr), nullptr));
  EXPECT_FALSE(Holds(Cond("f", v1::COMPARISON_EXISTS, nullptr), nullptr));
}

TEST(Conditions, Describe) {
  v1::Value list = List({});
  v1::Value item;
  // The call is made for its side effect: it selects the item kind and leaves the message empty.
  // Without it the row would read "a unknown value".
  item.mutable_item_value();
  // Gives the same text as a condition with no value at all, as the two rows for x with == show.
  v1::Value none;
  struct Case {
    v1::Condition cond;
    const char* want;
  } cases[] = {
      {Cond("coins", v1::COMPARISON_GREATER_OR_EQUAL, Int(100)), "coins >= 100"},
      {Cond("coins", v1::COMPARISON_EXISTS, nullptr), "coins exists"},
      {Cond("coins", v1::COMPARISON_MISSING, nullptr), "coins missing"},
      {Cond("name", v1::COMPARISON_EQUAL, Str("ab")), "name == \"ab\""},
      {Cond("name", v1::COMPARISON_NOT_EQUAL, Str("a\"b")), "name != \"a\"b\""},
      {Cond("n", v1::COMPARISON_LESS, Long(-7)), "n < -7"},
      {Cond("d", v1::COMPARISON_LESS_OR_EQUAL, Double(1e6)), "d <= 1e+06"},
      {Cond("d", v1::COMPARISON_GREATER, Double(123456)), "d > 123456"},
      {Cond("d", v1::COMPARISON_GREATER, Double(2.5e-7)), "d > 2.5e-07"},
      {Cond("d", v1::COMPARISON_GREATER, Double(0.0001)), "d > 0.0001"},
      {Cond("t", v1::COMPARISON_EQUAL, Time(1500)), "t == 1970-01-01T00:00:01.5Z"},
      {Cond("t", v1::COMPARISON_EQUAL, Time(0)), "t == 1970-01-01T00:00:00Z"},
      {Cond("b", v1::COMPARISON_EQUAL, Bool(false)), "b == false"},
      {Cond("l", v1::COMPARISON_EQUAL, list), "l == a list value"},
      {Cond("i", v1::COMPARISON_EQUAL, item), "i == a item value"},
      {Cond("x", v1::COMPARISON_EQUAL, &none), "x == a unknown value"},
      {Cond("x", v1::COMPARISON_EQUAL, nullptr), "x == a unknown value"},
      {Cond("x", v1::COMPARISON_UNSPECIFIED, nullptr), "x unspecified"},
      {Cond("x", static_cast<v1::Comparison>(42), nullptr), "x 42"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeCondition(c.cond), c.want);
}

}  // namespace
}  // namespace korvane::record
