/*
 * Tests the predicate parser and the scanner beneath it, using predicates over plain ints.
 * NumberParser adds two constants to the generic functions, and the tables then check printed
 * forms, exact error messages with their positions, and string unquoting. A separate test follows
 * the OnIndex counter through repeated evaluations.
 */
#include "varnel/internal/dsl/dsl.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"

namespace varnel::dsl {
namespace {

// Predicates over a number: the constants Even and Odd.
struct IsEven final : Predicate<int> {
  explicit IsEven(bool want) : want(want) {}
  bool Evaluate(int n) override { return (n % 2 == 0) == want; }
  std::string String() const override { return want ? "Even" : "Odd"; }
  bool want;
};

Parser<PredicatePtr<int>> NumberParser() {
  auto p = NewPredicateParser<int>();
  // Each use of the name in a text runs the lambda again and gets its own object.
  p.DefineConstant("Even", [] { return std::make_shared<IsEven>(true); });
  p.DefineConstant("Odd", [] { return std::make_shared<IsEven>(false); });
  return p;
}

// Printing normalises spacing, so "(Not(Not Even))" gains a blank. "Even" parses with or without
// ";" because the scanner supplies a semicolon at the end of the text.
TEST(DslTest, ParseAndPrint) {
  auto p = NumberParser();
  struct {
    const char* text;
    const char* printed;
  } cases[] = {
      {"  Even \n", "Even"},
      {"Even;", "Even"},
      {"(And)", "(And)"},
      {"(Or)", "(Or)"},
      {"(And Even (Not Odd) (Or Odd (OnIndex 3)))", "(And Even (Not Odd) (Or Odd (OnIndex 3)))"},
      {"(Not(Not Even))", "(Not (Not Even))"},
  };
  for (auto& c : cases) {
    auto v = p.Parse(c.text);
    ASSERT_OK(v) << c.text;
    EXPECT_EQ((*v)->String(), c.printed);
  }
  // The empty lists show the starting values: And holds with no operands, Or does not.
  EXPECT_TRUE((*p.Parse("(And)"))->Evaluate(1));
  EXPECT_FALSE((*p.Parse("(Or)"))->Evaluate(1));
}

// Positions count from 1 in the trimmed text. "(And Even" has nine characters, yet the error names
// a ";" at position 10: that is the semicolon the scanner inserts at the end after an identifier.
TEST(DslTest, Errors) {
  auto p = NumberParser();
  struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"Even Odd", "dsl: unexpected token (IDENT, \"Odd\") at pos 6; expected EOF"},
      {"Three", "dsl: unknown constant \"Three\""},
      {"(Frobnicate)", "dsl: unknown func \"Frobnicate\""},
      {"(Not Even Odd)", "dsl: not accepts exactly 1 argument, given 2"},
      {"(Not)", "dsl: not accepts exactly 1 argument, given 0"},
      {"7", "dsl: unexpected token (INT, \"7\") at pos 1; expected IDENT or LPAREN"},
      {")", "dsl: unexpected token ) at pos 1; expected IDENT or LPAREN"},
      {"(7)", "dsl: unexpected token (INT, \"7\") at pos 2; expected IDENT"},
      {"(And Even 7)", "dsl: unexpected token (INT, \"7\") at pos 11; expected )"},
      {"(And Even", "dsl: unexpected token (;, \"\\n\") at pos 10; expected )"},
      {"(OnIndex Even)", "dsl: unexpected token (IDENT, \"Even\") at pos 10; expected INT"},
      {"(OnIndex 3000000000)", "parsing \"3000000000\": value out of range"},
      {"(OnIndex 0x1)", "parsing \"0x1\": invalid syntax"},
      {"(OnIndex 1 2)", "dsl: unexpected token (INT, \"2\") at pos 12; expected )"},
      {"", "dsl: unexpected token EOF at pos 1; expected IDENT or LPAREN"},
      {"Even + Odd", "dsl: unexpected token + at pos 6; expected EOF"},
  };
  for (auto& c : cases) {
    auto v = p.Parse(c.text);
    // Must be an ASSERT: error() below may only be read when there is no value.
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().Message(), c.err) << c.text;
  }
}

TEST(DslTest, OnIndexCountsEvaluations) {
  auto p = NumberParser();
  auto first = *p.Parse("(And (OnIndex 0) Even)");
  std::vector<bool> got;
  // The counter starts at 0, so the first call sees 0 and is true; the next two see -1 and -2.
  for (int n : {2, 2, 2}) got.push_back(first->Evaluate(n));
  EXPECT_EQ(got, (std::vector<bool>{true, false, false}));
  // And stops early: the counter only moves for even numbers.
  auto second_even = *p.Parse("(And Even (OnIndex 1))");
  got.clear();
  // 1 and 3 fail Even and leave the counter alone. 2 sees 1, 4 sees 0 and is true, 6 sees -1,
  // which leaves the -2 printed below.
  for (int n : {1, 2, 3, 4, 6}) got.push_back(second_even->Evaluate(n));
  EXPECT_EQ(got, (std::vector<bool>{false, false, false, true, false}));
  EXPECT_EQ(second_even->String(), "(And Even (OnIndex -2))");
}

TEST(DslTest, Strings) {
  struct {
    const char* text;
    const char* want;  // nullptr: an unquoting failure
  } cases[] = {
      {R"("a\tb\x41\101\u00e9\"")", "a\tbAA\xc3\xa9\""},
      {"`raw\\n`", "raw\\n"},
      {R"("bad \q")", nullptr},
      {"\"open", nullptr},
  };
  for (auto& c : cases) {
    Scanner s(c.text);
    if (c.want != nullptr) {
      EXPECT_EQ(s.ConsumeString(), c.want) << c.text;
      continue;
    }
    try {
      s.ConsumeString();
      ADD_FAILURE() << c.text;
    } catch (const ParseFailure& f) {
      // The whole case text can be expected in the message because each failing case scans as one
      // string token, even the unclosed one.
      EXPECT_EQ(f.err.Message(),
                "dsl: unquoting " + platform::text::Quote(c.text) + ": invalid syntax");
    }
  }
}

}  // namespace
}  // namespace varnel::dsl
