/*
 * Checks the default comparer's separators, successors, abbreviations and order, then how
 * EnsureDefaults completes a partial comparer. Sep and Succ wrap the appending functions so that
 * cases can compare plain strings, while Mandatory builds the smallest comparer that
 * EnsureDefaults accepts, which tests then alter.
 */
#include "varnel/internal/base/comparer.h"

#include <gtest/gtest.h>

namespace varnel::base {
namespace {

std::string Sep(std::string_view a, std::string_view b) {
  std::string dst = "pre";  // appends after existing content
  DefaultComparer()->Separator(&dst, a, b);
  EXPECT_EQ(dst.substr(0, 3), "pre");
  return dst.substr(3);
}

std::string Succ(std::string_view a) {
  std::string dst;
  DefaultComparer()->Successor(&dst, a);
  return dst;
}

TEST(DefaultComparer, Separator) {
  // The cases reach each way out of the separator. For "aa" and "b", raising the first byte would
  // give b itself, so the second is raised instead, giving "ab".
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"abc", "abe", "abd"},
      {"abc", "abd", "abc"},  // b is a plus one in its last byte
      {"ab\xff\x01", "ac", "ab\xff\x02"},
      {"ab", "abc", "ab"},  // prefix
      {"abc", "ab", "abc"},
      {"abd", "abc", "abd"},  // a >= b
      {"ab\xff\xff", "ac", "ab\xff\xff"},
      {"a", "c", "b"},
      {"aa", "b", "ab"},
      {"a\x01zz", "a\x03", "a\x02"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sep(c.a, c.b), c.want) << FormatBytes(c.a) << " / " << FormatBytes(c.b);
  }
  std::string dst;
  EXPECT_THROW(DefaultComparer()->Separator(&dst, "", "a"), platform::Panic);
}

TEST(DefaultComparer, SuccessorsAndAbbreviation) {
  // The literal is split because a hex escape takes in every hex digit after it, so "\xffa" would
  // be read as one escape.
  EXPECT_EQ(Succ("\xff\xff"
                 "a"),
            "\xff\xff"
            "b");
  EXPECT_EQ(Succ("\xff\xff"), "\xff\xff");
  EXPECT_EQ(Succ(""), "");
  EXPECT_EQ(Succ("a\xff"), "b");
  std::string dst;
  DefaultComparer()->ImmediateSuccessor(&dst, "a");
  // The explicit length keeps the zero byte, at which a plain C string would end.
  EXPECT_EQ(dst, std::string("a\0", 2));

  const auto& abbr = DefaultComparer()->AbbreviatedKey;
  struct {
    std::string_view key;
    uint64_t want;
  } abbr_cases[] = {
      {"", 0},
      {"ab", 0x6162000000000000u},
      {std::string_view("\xff\x80\x01\xfe\x7f\x00\xee", 7), 0xff8001fe7f00ee00u},  // padded
      {std::string_view("\xff\x80\x01\xfe\x7f\x00\xee\x11", 8), 0xff8001fe7f00ee11u},
      {"abcdefghij", 0x6162636465666768u},
  };
  for (const auto& c : abbr_cases) {
    EXPECT_EQ(abbr(c.key), c.want) << FormatBytes(c.key);
    EXPECT_EQ(BytewiseAbbreviatedKey(c.key), c.want) << FormatBytes(c.key);
  }
  // Fails if bytes are taken as signed, since 0xff would then be -1 and sort below 1.
  EXPECT_LT(abbr("\x01"), abbr("\xff"));
}

TEST(DefaultComparer, OrderIsUnsignedBytewise) {
  const auto& cmp = DefaultComparer()->Compare;
  EXPECT_LT(cmp("a", "b"), 0);
  EXPECT_LT(cmp("a", "ab"), 0);
  EXPECT_GT(cmp("\x80", "\x7f"), 0);
  EXPECT_EQ(cmp("", ""), 0);
  EXPECT_TRUE(DefaultComparer()->Equal("x", "x"));
  EXPECT_EQ(DefaultComparer()->Name, "leveldb.BytewiseComparator");
  EXPECT_EQ(DefaultComparer()->Split("abc"), 3u);
  EXPECT_FALSE(DefaultComparer()->Split.HasSuffix("abc"));
}

TEST(FormatBytes, EscapesNonPrintable) {
  EXPECT_EQ(FormatBytes("a\x0a\xff"), "a\\x0a\\xff");
  // Space and '~' are the two ends of the range printed as is; 0x7f lies just past it.
  EXPECT_EQ(FormatBytes("A ~"), "A ~");
  EXPECT_EQ(FormatBytes("\x7f"), "\\x7f");
}

// Leaves Compare, Equal, Split and FormatKey empty for EnsureDefaults to fill in.
std::shared_ptr<Comparer> Mandatory() {
  auto c = std::make_shared<Comparer>();
  c->AbbreviatedKey = DefaultComparer()->AbbreviatedKey;
  c->Separator = DefaultComparer()->Separator;
  c->Successor = DefaultComparer()->Successor;
  c->Name = "test";
  return c;
}

TEST(EnsureDefaults, FillsCopyAndKeepsComplete) {
  EXPECT_EQ(EnsureDefaults(nullptr).get(), DefaultComparer());

  auto c = Mandatory();
  auto n = EnsureDefaults(c);
  EXPECT_NE(n.get(), c.get());
  EXPECT_FALSE(c->Compare);  // argument untouched
  EXPECT_LT(n->Compare("a", "b"), 0);
  EXPECT_TRUE(n->Equal("a", "a"));
  EXPECT_EQ(n->Split("abc"), 3u);
  EXPECT_EQ(n->FormatKey("\x01"), "\\x01");
  // The completed copy now has every function that is checked, so it comes back as the same
  // object.
  EXPECT_EQ(EnsureDefaults(n).get(), n.get());

  auto bad = Mandatory();
  bad->Name.clear();
  EXPECT_THROW(EnsureDefaults(bad), platform::Panic);
}

TEST(EnsureDefaults, CompareFromSplitAndSuffixes) {
  auto c = Mandatory();
  // Setting Equal matters: with Compare, Equal and CompareRangeSuffixes all empty, EnsureDefaults
  // would choose plain bytewise order and never build Compare from the split and suffix order
  // below.
  c->Equal = [](std::string_view a, std::string_view b) { return a == b; };
  // Prefix up to '@'; suffixes order descending.
  c->Split = [](std::string_view k) { return std::min(k.find('@'), k.size()); };
  c->ComparePointSuffixes = [](std::string_view a, std::string_view b) { return b.compare(a); };
  auto n = EnsureDefaults(c);
  // The prefixes "a" are equal, so the descending suffix order puts "@2" before "@1".
  EXPECT_LT(n->Compare("a@2", "a@1"), 0);
  EXPECT_LT(n->Compare("a@9", "b@1"), 0);
  EXPECT_TRUE(n->CompareRangeSuffixes);
}

}  // namespace
}  // namespace varnel::base
