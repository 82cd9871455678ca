/*
 * Checks access by role, access by grants and the normal form of grants, without a store or a
 * database. The helpers build grants and principals in memory, and Refusal flattens an outcome
 * into a string, empty when allowed, so that one comparison covers both the verdict and the exact
 * client message. The tests therefore pin the wording of refusals: a changed message in
 * principal.cc, or in the name rules it quotes, fails here.
 */
#include "internal/auth/principal.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/dberr/dberr.h"
#include "platform/testutil/testutil.h"

namespace korvane::auth {
namespace {

// Leaving fields out gives a grant for all fields, which is how Granted reads an empty list.
pb::Grant G(std::string ns, std::string coll, pb::Access access,
            std::vector<std::string> fields = {}) {
  pb::Grant g;
  g.set_namespace_(ns);
  g.set_collection(coll);
  g.set_access(access);
  for (auto& f : fields) g.add_fields(f);
  return g;
}

// Takes the grants as given, without NormalizeGrants, so a test can also set up lists that
// normalising would reorder.
Principal Api(std::vector<pb::Grant> grants) {
  Principal p;
  p.token_id = "t1";
  p.name = "web";
  p.role = pb::ROLE_API;
  p.grants = std::make_shared<const std::vector<pb::Grant>>(std::move(grants));
  return p;
}

// grants stays null, so with ROLE_API this reaches the null check in Granted.
Principal OfRole(pb::Role role) {
  Principal p;
  p.name = "tok";
  p.role = role;
  return p;
}

std::string Refusal(const Error& err) {
  auto e = dberr::As(err);
  // An error of another type yields a text that matches no expected message, so the comparison
  // fails and shows it.
  if (!e) return err ? "not a client error: " + err.Message() : "";
  EXPECT_EQ(e->kind, dberr::Kind::PermissionDenied);
  EXPECT_EQ(e->reason, "PERMISSION_DENIED");
  return e->msg;
}

// On success the error must not be touched, so the value case is settled first.
template <class T>
std::string Refusal(const Result<T>& r) {
  return r.has_value() ? "" : Refusal(r.error());
}

TEST(PrincipalTest, RolesHaveFixedAccess) {
  struct Case {
    pb::Role role;
    bool read, write;
  } cases[] = {
      {pb::ROLE_ADMIN, true, true},         {pb::ROLE_SERVER, true, true},
      {pb::ROLE_READ_ONLY, true, false},    {pb::ROLE_PROXY, false, false},
      {pb::ROLE_UNSPECIFIED, false, false}, {static_cast<pb::Role>(99), false, false},
  };
  // Each row runs through all five calls. CheckWrite names coins and not xp because it stops at
  // the first field refused, in the order given.
  for (const Case& c : cases) {
    Principal p = OfRole(c.role);
    EXPECT_EQ(p.Read("game", "stats").all(), c.read) << c.role;
    EXPECT_EQ(p.Write("game", "stats").all(), c.write) << c.role;
    EXPECT_EQ(Refusal(p.CheckRead("game", "stats")),
              c.read ? "" : "token \"tok\" may not read game.stats");
    EXPECT_EQ(Refusal(p.CheckReadField("game", "stats", "coins")),
              c.read ? "" : "token \"tok\" may not read game.stats field \"coins\"");
    EXPECT_EQ(Refusal(p.CheckWrite("game", "stats", {"coins", "xp"})),
              c.write ? "" : "token \"tok\" may not change game.stats field \"coins\"");
    EXPECT_EQ(Refusal(p.CheckWrite("game", "stats", {})),
              c.write ? "" : "token \"tok\" may not delete records of game.stats");
  }
  // An API principal without grants (or without a token at all) reaches nothing.
  Principal none = OfRole(pb::ROLE_API);
  EXPECT_FALSE(none.Read("a", "b").Any());
}

TEST(PrincipalTest, ApiGrants) {
  // One read_write grant on *.* limited to coins: only coins, everywhere; no deletes.
  Principal coins = Api({G("*", "*", pb::ACCESS_READ_WRITE, {"coins"})});
  // The names are arbitrary, since both wildcards match whatever is asked.
  FieldAccess r = coins.Read("any", "where");
  EXPECT_FALSE(r.all());
  EXPECT_TRUE(r.Allows("coins"));
  EXPECT_FALSE(r.Allows("xp"));
  EXPECT_EQ(Refusal(coins.CheckReadField("any", "where", "xp")),
            "token \"web\" may not read any.where field \"xp\"");
  // coins passes, so the refusal names xp: one field that is not writable refuses the whole
  // change.
  EXPECT_EQ(Refusal(coins.CheckWrite("any", "where", {"coins", "xp"})),
            "token \"web\" may not change any.where field \"xp\"");
  // Write access to coins is not access to the whole record, so the empty list is refused.
  EXPECT_EQ(Refusal(coins.CheckWrite("any", "where", {})),
            "token \"web\" may not delete records of any.where");
  std::map<std::string, int> values = {{"coins", 1}, {"xp", 2}};
  // Filter drops xp silently, where CheckReadField above refuses it by name.
  EXPECT_EQ(r.Filter(values), (std::map<std::string, int>{{"coins", 1}}));
  EXPECT_EQ(FieldAccess::Full().Filter(values), values);
  EXPECT_TRUE(FieldAccess::None().Filter(values).empty());

  // game.* read of a, and game.stats read_write of everything.
  Principal game =
      Api({G("game", "*", pb::ACCESS_READ, {"a"}), G("game", "stats", pb::ACCESS_READ_WRITE)});
  // Both grants match game.stats. The first adds a to the list, then the second, having no fields,
  // turns the answer into full access.
  EXPECT_TRUE(game.Read("game", "stats").all());
  EXPECT_TRUE(game.Write("game", "stats").all());
  EXPECT_EQ(Refusal(game.CheckWrite("game", "stats", {})), "");
  // Only the wildcard grant matches game.other, so its list of one field applies.
  FieldAccess other = game.Read("game", "other");
  EXPECT_TRUE(other.Allows("a"));
  EXPECT_FALSE(other.Allows("b"));
  EXPECT_EQ(Refusal(game.CheckRead("lobby", "stats")), "token \"web\" may not read lobby.stats");

  // Write-only: no reading, writing works; several field lists add up.
  Principal wo = Api(
      {G("game", "stats", pb::ACCESS_WRITE, {"x"}), G("game", "stats", pb::ACCESS_WRITE, {"y"})});
  // Neither grant has the read level, so the check finds no readable field and refuses the
  // collection as a whole.
  EXPECT_EQ(Refusal(wo.CheckRead("game", "stats")), "token \"web\" may not read game.stats");
  // x and y come from different grants; the call passes because the lists are united before the
  // fields are checked.
  EXPECT_EQ(Refusal(wo.CheckWrite("game", "stats", {"y", "x"})), "");
  // Names compare exactly.
  EXPECT_FALSE(wo.Write("Game", "stats").Any());
}

TEST(NormalizeGrantsTest, NormalFormAndRefusals) {
  // Unsorted and with b twice, so the result a, b shows both the sorting and the removal of
  // duplicates.
  pb::Grant dup = G("game", "*", pb::ACCESS_READ, {"b", "a", "b"});
  auto ok = NormalizeGrants(pb::ROLE_API, {&dup});
  ASSERT_OK(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(std::vector<std::string>((*ok)[0].fields().begin(), (*ok)[0].fields().end()),
            (std::vector<std::string>{"a", "b"}));
  // No grants is the normal case for a server token and gives an empty list, whereas the same
  // input for an API token is refused below.
  auto none = NormalizeGrants(pb::ROLE_SERVER, {});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  // Valid by itself, so the cases that use it fail for their role, their number of grants or the
  // null beside it.
  pb::Grant any = G("*", "*", pb::ACCESS_READ);
  pb::Grant star_coll = G("*", "stats", pb::ACCESS_READ);
  pb::Grant upper = G("Game", "*", pb::ACCESS_READ);
  pb::Grant bad_coll = G("game", "9x", pb::ACCESS_READ);
  pb::Grant no_access = G("game", "*", pb::ACCESS_UNSPECIFIED);
  pb::Grant bad_access = G("game", "*", static_cast<pb::Access>(4));
  // The valid name comes first, so the check has to go past it to find the bad one.
  pb::Grant bad_field = G("game", "*", pb::ACCESS_READ, {"ok", "1bad"});
  // One valid name 257 times: the limit of 256 is the only rule it breaks, and it counts before
  // duplicates are removed.
  std::vector<std::string> many(257, "f");
  pb::Grant many_fields = G("game", "*", pb::ACCESS_READ, many);
  // The same pointer 65 times, one more than kMaxGrants allows; the size check comes before any
  // grant is looked at.
  std::vector<const pb::Grant*> sixty_five(65, &any);
  struct Case {
    pb::Role role;
    std::vector<const pb::Grant*> grants;
    std::string msg;
  } cases[] = {
      {pb::ROLE_SERVER,
       {&any},
       "only API tokens have grants; other roles always have full access for their role"},
      {pb::ROLE_API, {}, "an API token needs at least one grant"},
      {pb::ROLE_API, sixty_five, "at most 64 grants per token"},
      {pb::ROLE_API, {&any, nullptr}, "empty grant"},
      {pb::ROLE_API,
       {&star_coll},
       "a grant for every namespace must also be for every collection (*.*)"},
      {pb::ROLE_API,
       {&upper},
       "grant namespace: invalid namespace name \"Game\": use 1-64 lowercase letters, digits or "
       "underscores, starting with a letter"},
      {pb::ROLE_API,
       {&bad_coll},
       "grant collection: invalid collection name \"9x\": use 1-64 lowercase letters, digits or "
       "underscores, starting with a letter"},
      {pb::ROLE_API, {&no_access}, "grant access must be read, write or read_write"},
      {pb::ROLE_API, {&bad_access}, "grant access must be read, write or read_write"},
      {pb::ROLE_API, {&many_fields}, "at most 256 fields per grant"},
      {pb::ROLE_API,
       {&bad_field},
       "grant field: invalid field name \"1bad\": use 1-64 letters, digits or underscores, "
       "starting with a letter"},
  };
  for (const Case& c : cases) {
    auto r = NormalizeGrants(c.role, c.grants);
    // Fatal, because the lines below read the error, which a successful result does not have.
    ASSERT_FALSE(r.has_value()) << c.msg;
    auto e = dberr::As(r.error());
    ASSERT_TRUE(e) << c.msg;
    EXPECT_EQ(e->kind, dberr::Kind::InvalidArgument);
    EXPECT_EQ(e->reason, "INVALID_OPERATION");
    EXPECT_EQ(e->msg, c.msg);
  }
}

}  // namespace
}  // namespace korvane::auth
