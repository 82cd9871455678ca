/*
 * Checks the text functions against fixed expected results, with inputs chosen at the edges: the
 * int64 limits, negative zero, invalid UTF-8, and runes that look like white space but are not.
 * Several tests hold their cases in a table that a single loop runs through. The time formatter
 * and parser are also run against each other, so a change to the year format in one has to be
 * matched in the other.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/testutil/testutil.h"

namespace platform::text {
namespace {

TEST(Text, Quote) {
  // One input is given with its length because it contains a NUL, where a std::string made from
  // the bare literal would end.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {std::string("a\n\t\0b", 5), R"("a\n\t\x00b")"},
      {"\"\\", R"("\"\\")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(QuoteASCII("h\xc3\xa9"), R"("h\u00e9")");
}

TEST(Text, FormatFloat) {
  // The pairs 123456 and 1e6, and 0.0001 and 0.00001, pin where plain decimals give way to the
  // exponent form. 9007199254740993 is 2^53 + 1, which a double cannot hold, so its even neighbour
  // is printed.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {100, "100"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e21, "1e+21"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(FormatFloat(1.0, 'f', -1), "1");
  // The shortest digits are just "1"; the 21 zeros come from the layout.
  EXPECT_EQ(FormatFloat(1e21, 'f', -1), "1000000000000000000000");
  EXPECT_EQ(FormatFloat(0.1, 'e', -1), "1e-01");
  // Rounding to three digits leaves exponent 3, which is not below the precision, so 'g' picks the
  // exponent form; 100 in the next line has exponent 2 and stays plain.
  EXPECT_EQ(FormatFloat(1234.5678, 'g', 3), "1.23e+03");
  EXPECT_EQ(FormatFloat(100, 'g', 3), "100");
  EXPECT_EQ(FormatFloat(0.5, 'f', 2), "0.50");
  EXPECT_EQ(FormatFloat(2.5, 'e', 3), "2.500e+00");
  // Widened to double, 0.1f would need more digits than this to read back exactly.
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
}

TEST(Text, FormatDuration) {
  // The last row is the one int64 whose magnitude does not fit in int64; its fraction uses all
  // nine digits.
  struct Case {
    int64_t d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xc2\xb5s"},
      {1500000, "1.5ms"},
      {1000000000, "1s"},
      {123500000000, "2m3.5s"},
      {3600000000000, "1h0m0s"},
      {-1500000000, "-1.5s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Text, FormatCompactMillis) {
  // 1230 drops its trailing zero, 1001 keeps its inner ones, and 90061500 shows that hours run
  // past 24 without turning into days.
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {
      {-5, "0ms"},
      {1, "1ms"},
      {250, "250ms"},
      {999, "999ms"},
      {1000, "1s"},
      {1500, "1.5s"},
      {6000, "6s"},
      {1001, "1.001s"},
      {1230, "1.23s"},
      {60000, "1m0s"},
      {100000, "1m40s"},
      {3600000, "1h0m0s"},
      {3723004, "1h2m3.004s"},
      {90061500, "25h1m1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCompactMillis(c.ms), c.want) << c.ms;
}

TEST(Text, TrimSpace) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"  a b \t\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // a zero-width space is not white space
      {" \xff ", "\xff"},                  // invalid bytes stay
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(Text, RFC3339) {
  EXPECT_EQ(FormatRFC3339Millis(0), "1970-01-01T00:00:00.000Z");
  // One millisecond before 1970 has to borrow from the previous day, not print a negative time of
  // day.
  EXPECT_EQ(FormatRFC3339Millis(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatRFC3339Millis(1769882400000), "2026-01-31T18:00:00.000Z");
  EXPECT_EQ(FormatRFC3339Millis(std::numeric_limits<int64_t>::max()),
            "292278994-08-17T07:12:55.807Z");
  EXPECT_EQ(FormatRFC3339Millis(std::numeric_limits<int64_t>::min()),
            "-292275055-05-16T16:47:04.192Z");
  EXPECT_EQ(FormatRFC3339MillisTrimmed(500), "1970-01-01T00:00:00.5Z");
  EXPECT_EQ(FormatRFC3339MillisTrimmed(1000), "1970-01-01T00:00:01Z");
  EXPECT_EQ(FormatRFC3339MillisTrimmed(1120), "1970-01-01T00:00:01.12Z");

  // The fourth digit is dropped, not rounded. The 1969 case below shows the same before 1970,
  // where the result is -1 and not 0.
  EXPECT_EQ(*ParseRFC3339("2026-01-31T18:00:00.1239Z"), 1769882400123);
  EXPECT_EQ(*ParseRFC3339("2026-01-31T19:00:00+01:00"), 1769882400000);
  EXPECT_EQ(*ParseRFC3339("1969-12-31T23:59:59.9999Z"), -1);
  EXPECT_EQ(*ParseRFC3339("2024-02-29T00:00:00Z"), 1709164800000);
  // Every time the formatter writes reads back, far years and both int64 limits included.
  for (int64_t ms : {int64_t{999999999999999}, int64_t{-62135596800001}, int64_t{-62167219200000},
                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    // The list's two short negative values are the last and the first millisecond of year 0, which
    // prints as 0000 without a sign.
    auto back = ParseRFC3339(FormatRFC3339Millis(ms));
    ASSERT_OK(back) << FormatRFC3339Millis(ms);
    EXPECT_EQ(*back, ms) << FormatRFC3339Millis(ms);
  }
  // These cover a day the month lacks, a space for the T, a missing zone, a point without digits,
  // hour 24, years of three digits or with a leading zero, and a time one millisecond past the
  // int64 maximum.
  for (const char* bad :
       {"2026-02-30T00:00:00Z", "2026-01-31 18:00:00Z", "2026-01-31T18:00:00",
        "2026-01-31T18:00:00.Z", "2026-01-31T24:00:00Z", "x", "026-01-31T18:00:00Z",
        "02026-01-31T18:00:00Z", "292278994-08-17T07:12:55.808Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Text, BytesBase64Hex) {
  EXPECT_EQ(HumanBytes(0), "0B");
  EXPECT_EQ(HumanBytes(512), "512B");
  EXPECT_EQ(HumanBytes(1536), "1.5KiB");
  EXPECT_EQ(HumanBytes(12 << 20), "12MiB");

  EXPECT_EQ(Base64Encode(std::string_view("foob")), "Zm9vYg==");
  // These bytes begin with the 6-bit values 62 and 63, the two places where the URL alphabet
  // differs.
  EXPECT_EQ(Base64Encode(std::string_view("\xfb\xff"), true), "-_8=");
  EXPECT_EQ(*Base64Decode("Zm9vYg=="), "foob");
  EXPECT_EQ(*Base64Decode("-_8=", true), "\xfb\xff");
  // The three refusals have different causes: a length of seven, padding in a group that is not
  // the last, and URL characters in standard mode.
  EXPECT_FALSE(Base64Decode("Zm9vYg=").has_value());
  EXPECT_FALSE(Base64Decode("Zm=vYg==").has_value());
  EXPECT_FALSE(Base64Decode("-_8=").has_value());

  EXPECT_TRUE(ValidUTF8("h\xc3\xa9"));
  // c0 80 would be a two-byte spelling of NUL, longer than needed.
  EXPECT_FALSE(ValidUTF8("\xc0\x80"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  EXPECT_EQ(Hex("\x01\xab"), "01ab");
}

// Log lines and answers must stay valid JSON whatever bytes a caller passes; only answers and
// stored documents escape the HTML characters.
TEST(Text, ASCIICaseFolding) {
  EXPECT_EQ(Lower("Content-Type: ÄB"), "content-type: Äb");  // bytes above ASCII stay
  EXPECT_TRUE(EqualFold("Sec-WebSocket-Key", "sec-websocket-key"));
  EXPECT_FALSE(EqualFold("Host", "Hostx"));
  // 0xc4 and 0xe4 are an upper and lower case pair in Latin-1, but bytes above ASCII are not
  // folded.
  EXPECT_FALSE(EqualFold("\xc4", "\xe4"));
  EXPECT_FALSE(EqualFold("[", "{"));  // 0x5b and 0x7b differ by the case bit but are no letters
}

TEST(Text, JSONStringEscapes) {
  // The literal with \xff is split because the hex escape would otherwise take the e of "end" as a
  // further digit.
  struct Case {
    std::string in;
    bool html_safe;
    std::string want;
  } cases[] = {
      {"<a>&", false, R"("<a>&")"},
      {"<a>&", true, R"("\u003ca\u003e\u0026")"},
      {std::string("q\"\\\n\r\t\x01", 7), false, R"("q\"\\\n\r\t\u0001")"},
      {"bad\xff"
       "end",
       false, R"("bad\ufffdend")"},
      {"sep\u2028", false, R"("sep\u2028")"},
      {"\xc3\xa9", false, "\"\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    // Made afresh for each case, as AppendJSONString adds to what the string already holds.
    std::string out;
    AppendJSONString(out, c.in, c.html_safe);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace platform::text
