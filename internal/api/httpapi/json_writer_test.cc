/*
 * Pins the exact bytes the JSON writer produces, since clients may compare or embed them. One test
 * covers string escaping, one covers the text form of doubles, and one builds a whole object to
 * check member order and the integer extremes. The helpers append to a string the caller owns,
 * while the writer class collects its own text and reports failure through ok().
 */
#include "internal/api/httpapi/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>

namespace korvane::httpapi {
namespace {

TEST(JsonWriter, EscapesForHTMLAndScript) {
  // The NUL case passes a length because a plain literal would end at the NUL. The invalid bytes
  // are split from "end" so that its "e" is not read as another hex digit.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nfeed\ttab\\", R"("line\nfeed\ttab\\")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"sep\u2028par\u2029", R"("sep\u2028par\u2029")"},
      {"bad\xff\xfe"
       "end",
       R"("bad\ufffd\ufffdend")"},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Plain decimals run from 1e-6 up to below 1e21; outside that range the exponent form is expected,
// with a plus sign for large values.
TEST(JsonWriter, DoublesInShortestForm) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {{1.0, "1"},      {0.1, "0.1"},
               {-2.5, "-2.5"},  {1e20, "100000000000000000000"},
               {1e21, "1e+21"}, {1e-6, "0.000001"},
               {1e-7, "1e-7"},  {1.5e-10, "1.5e-10"},
               {0.0, "0"},      {123456789.125, "123456789.125"}};
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, c.v));
    EXPECT_EQ(out, c.want) << c.v;
  }
  // JSON has no NaN. The chained calls still run, and the failure shows up afterwards in ok().
  JsonWriter w;
  w.BeginArray().Double(std::nan("")).EndArray();
  EXPECT_FALSE(w.ok());
}

TEST(JsonWriter, NamedOrderAndSortedTrees) {
  JsonWriter w;
  w.BeginObject();
  // The minimum is written as a subtraction because 9223372036854775808 does not fit the signed
  // type before the minus is applied.
  w.Key("zeta").Int(-9223372036854775807 - 1);
  w.Key("alpha").Uint(18446744073709551615ull);
  w.Key("tree").Value(boost::json::parse(R"({"b":[1,{"y":1,"x":2}],"a":null,"c":true})"));
  w.Key("empty").BeginArray().EndArray();
  w.EndObject();
  EXPECT_EQ(w.text(), R"({"zeta":-9223372036854775808,"alpha":18446744073709551615,)"
                      R"("tree":{"a":null,"b":[1,{"x":2,"y":1}],"c":true},"empty":[]})");
  EXPECT_TRUE(w.ok());
}

}  // namespace
}  // namespace korvane::httpapi
