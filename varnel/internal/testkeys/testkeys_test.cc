/*
 * Checks the versioned-key comparer through the function table that Comparer returns. Ordering is
 * checked on every pair from one sorted list, and the marker, validation and shortening rules on
 * single examples. PanicOf turns a panic into its message, so malformed suffixes can be checked as
 * text like other results.
 */
#include "varnel/internal/testkeys/testkeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace varnel::testkeys {
namespace {

const base::Comparer& C() { return *Comparer(); }

std::string PanicOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const platform::Panic& p) {
    return p.message;
  }
  // No panic gives an empty string, which fails a comparison with an expected message.
  return "";
}

TEST(TestkeysTest, Order) {
  const std::vector<std::string> keys = {"a", "a@9", "a@3", "a@1", "aa", "b", "b@10", "b@2"};
  for (size_t i = 0; i < keys.size(); i++) {
    for (size_t j = 0; j < keys.size(); j++) {
      // The list is in sorted order, so positions give the answer: for a@9 (1) and a@3 (2) it is 0
      // - 1 = -1.
      const int want = (i > j) - (i < j);
      EXPECT_EQ(C().Compare(keys[i], keys[j]), want) << keys[i] << " " << keys[j];
      EXPECT_EQ(C().Equal(keys[i], keys[j]), want == 0);
    }
  }
  EXPECT_EQ(C().Name, "varnel.internal.testkeys");
  EXPECT_EQ(C().Split("a@5"), 1u);
  EXPECT_EQ(C().Split("a@b@5"), 3u);
  EXPECT_EQ(C().Split("ab"), 2u);
  EXPECT_EQ(C().AbbreviatedKey("ab@5"), base::DefaultComparer()->AbbreviatedKey("ab"));
}

TEST(TestkeysTest, SyntheticMarker) {
  EXPECT_EQ(C().Compare("a@5", "a@5_synthetic"), 0);
  // Compare treats these two as equal, but the suffix comparisons put the marked one last. With 6
  // against 5 the timestamps decide and the marker has no say.
  EXPECT_EQ(C().ComparePointSuffixes("@5", "@5_synthetic"), -1);
  EXPECT_EQ(C().CompareRangeSuffixes("@5_synthetic", "@5"), 1);
  EXPECT_EQ(C().ComparePointSuffixes("@6_synthetic", "@5"), -1);
  // Both empty once the marker is gone: the marker-only suffix goes last.
  EXPECT_EQ(C().ComparePointSuffixes("", "_synthetic"), -1);
  EXPECT_EQ(C().ComparePointSuffixes("_synthetic", "_synthetic"), 0);
}

TEST(TestkeysTest, MalformedSuffixesPanic) {
  EXPECT_EQ(PanicOf([] { C().ComparePointSuffixes("x5", "@3"); }),
            "invalid suffixes \"x5\" \"@3\"");
  EXPECT_EQ(PanicOf([] { C().Compare("a@x", "a@3"); }), "invalid test mvcc timestamp \"@x\"");
  EXPECT_EQ(PanicOf([] { C().Compare("a@3", "a@"); }), "invalid test mvcc timestamp \"@\"");
}

TEST(TestkeysTest, ValidateKey) {
  // 18446744073709551615 is the largest 64-bit unsigned value, so one more is out of range.
  struct {
    const char* key;
    const char* err;
  } cases[] = {
      {"a", ""},
      {"a@5", ""},
      {"a@18446744073709551615", ""},
      {"a@5_synthetic", ""},
      {"a@x", "invalid key \"a@x\": parsing \"x\": invalid syntax"},
      {"a@", "invalid key \"a@\": parsing \"\": invalid syntax"},
      {"a@-1", "invalid key \"a@-1\": parsing \"-1\": invalid syntax"},
      {"a@x_synthetic", "invalid key \"a@x\": parsing \"x\": invalid syntax"},
      {"a@18446744073709551616",
       "invalid key \"a@18446744073709551616\": parsing \"18446744073709551616\": value out of "
       "range"},
  };
  for (auto& c : cases) EXPECT_EQ(C().ValidateKey.Validate(c.key).Message(), c.err) << c.key;
}

TEST(TestkeysTest, SeparatorSuccessor) {
  auto sep = [](std::string_view a, std::string_view b) {
    // The text already in dst must survive, which shows that the functions append.
    std::string dst = "dst:";
    C().Separator(&dst, a, b);
    return dst;
  };
  auto succ = [](std::string_view a) {
    std::string dst = "dst:";
    C().Successor(&dst, a);
    return dst;
  };
  EXPECT_EQ(sep("a@5", "a@3"), "dst:a@5");     // same prefix
  EXPECT_EQ(sep("ab", "ad@3"), "dst:ab");      // no suffix
  EXPECT_EQ(sep("ab@5", "ad@3"), "dst:ac");    // the prefixes' separator
  EXPECT_EQ(sep("ab@5", "ac@3"), "dst:ab@5");  // separator equals a's prefix: all of a
  EXPECT_EQ(succ("ab"), "dst:ab");
  EXPECT_EQ(succ("ab@5"), "dst:b");
  // No byte of the prefix can be raised, so the default successor is the prefix itself and the
  // whole key is kept.
  EXPECT_EQ(succ("\xff\xff@5"), "dst:\xff\xff@5");
  std::string dst;
  C().ImmediateSuccessor(&dst, "a");
  // The explicit length keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(dst, std::string("a\0", 2));
  EXPECT_EQ(PanicOf([] {
              std::string d;
              C().ImmediateSuccessor(&d, "a@1");
            }),
            "varnel: ImmediateSuccessor invoked with a non-prefix key");
  EXPECT_EQ(C().FormatKey("a\n"), "a\\x0a");
}

}  // namespace
}  // namespace varnel::testkeys
