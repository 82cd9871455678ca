/*
 * Tests flag parsing through the public interface of FlagSet: accepted forms, where flags end, the
 * exact text printed for errors and help, and custom values. The table tests build a new Fixture
 * for each case, because values, given names and captured output would otherwise carry over from
 * one case to the next.
 */
#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"

namespace platform::flags {
namespace {

// Member order matters: out exists before the set that writes to it, and set before the pointers
// its registration calls return. The callback captures this, so a Fixture has to stay where it was
// built.
struct Fixture {
  std::string out;
  FlagSet set{"korvane", [this](std::string_view s) { out += s; }};
  std::string* config = set.String("config", "", "path to the configuration");
  std::string* addr = set.String("addr", "127.0.0.1:7420", "server address");
  int64_t* rate = set.Int("rate", 0, "requests per second");
  bool* tls = set.Bool("tls", false, "connect with TLS");
};

// The cases pin the boundaries: "-rate" takes "-3" as its value, a positional stops parsing so
// that a later "-config" is left in Args, "--" is dropped while a lone "-" is kept, and the last
// of two "-config" wins.
TEST(Flags, FormsOfAFlagAndTheEndOfFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    int64_t rate;
    bool tls;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-config", "a.yaml"}, "a.yaml", 0, false, {}},
      {{"-config=a=b", "-rate=5"}, "a=b", 5, false, {}},
      {{"--config", "x", "--tls"}, "x", 0, true, {}},
      {{"-tls=false", "-rate", "-3", "pos", "-config", "y"},
       "",
       -3,
       false,
       {"pos", "-config", "y"}},
      {{"-tls", "false"}, "", 0, true, {"false"}},  // a boolean takes no separate value
      {{"--", "-config", "z"}, "", 0, false, {"-config", "z"}},
      {{"-", "-tls"}, "", 0, false, {"-", "-tls"}},
      {{"-config", "a", "-config", "b"}, "b", 0, false, {}},
  };
  for (const Case& tc : cases) {
    Fixture f;
    ASSERT_EQ(f.set.Parse(tc.args), ParseResult::kOK) << f.out;
    EXPECT_EQ(*f.config, tc.config);
    EXPECT_EQ(*f.rate, tc.rate);
    EXPECT_EQ(*f.tls, tc.tls);
    EXPECT_EQ(f.set.Args(), tc.rest);
    // Successful parsing prints nothing.
    EXPECT_EQ(f.out, "");
  }
}

TEST(Flags, ErrorsAndHelpPrintTheUsage) {
  // Entries come out sorted, although config is registered before addr. An empty string, a zero
  // and a false show no default, and the boolean shows no type word.
  const std::string usage =
      "Usage of korvane:\n"
      "  -addr string\n    \tserver address (default \"127.0.0.1:7420\")\n"
      "  -config string\n    \tpath to the configuration\n"
      "  -rate int\n    \trequests per second\n"
      "  -tls\n    \tconnect with TLS\n";
  struct Case {
    std::vector<std::string> args;
    ParseResult want;
    std::string message;
  } cases[] = {
      {{"-h"}, ParseResult::kHelp, ""},
      {{"--help"}, ParseResult::kHelp, ""},
      {{"-nope"}, ParseResult::kError, "flag provided but not defined: -nope\n"},
      {{"-config"}, ParseResult::kError, "flag needs an argument: -config\n"},
      {{"-rate", "x"}, ParseResult::kError, "invalid value \"x\" for flag -rate: invalid syntax\n"},
      {{"-tls=maybe"},
       ParseResult::kError,
       "invalid boolean value \"maybe\" for -tls: invalid syntax\n"},
      {{"---x"}, ParseResult::kError, "bad flag syntax: ---x\n"},
      {{"-=x"}, ParseResult::kError, "bad flag syntax: -=x\n"},
  };
  for (const Case& tc : cases) {
    Fixture f;
    EXPECT_EQ(f.set.Parse(tc.args), tc.want) << tc.args[0];
    // The message comes first and the full usage follows; for help the message is empty, so only
    // the usage is expected.
    EXPECT_EQ(f.out, tc.message + usage) << tc.args[0];
  }
}

TEST(Flags, RepeatedCustomValuesAndGivenFlags) {
  // Appends on each Set, where the built-in values overwrite, so a repeated flag collects its
  // values. The vector belongs to the test and has to outlive the set.
  struct List final : Value {
    std::vector<std::string>* items;
    explicit List(std::vector<std::string>* i) : items(i) {}
    Error Set(std::string_view t) override {
      if (t.empty()) return errors::New("empty");
      items->emplace_back(t);
      return Error();
    }
    std::string String() const override { return ""; }
  };
  std::vector<std::string> grants;
  std::string out;
  FlagSet set("t", [&](std::string_view s) { out += s; });
  set.Var("grant", std::make_unique<List>(&grants), "a grant");
  bool* yes = set.Bool("yes", false, "confirm");
  ASSERT_EQ(set.Parse({"-grant", "a", "-grant=b", "-yes"}), ParseResult::kOK);
  EXPECT_EQ(grants, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(*yes);
  EXPECT_TRUE(set.Given("yes"));
  EXPECT_FALSE(set.Given("h"));
  // An "=" with nothing after it still counts as a value, so Set receives empty text and its own
  // error ends up in the message, rather than "flag needs an argument".
  EXPECT_EQ(set.Parse({"-grant="}), ParseResult::kError);
  EXPECT_NE(out.find("invalid value \"\" for flag -grant: empty\n"), std::string::npos);
}

}  // namespace
}  // namespace platform::flags
