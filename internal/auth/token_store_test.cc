/*
 * Tests the token store against a real database in a temporary directory, from creation and use of
 * a token to its revocation. The fixture opens the database, loads a store over it and gives the
 * store a clock the test can move. Tests act through the store, then look at its answers, at the
 * raw record, or at a store loaded afresh by Reopen, which shows what was really written. A commit
 * failure can be injected to check that memory and database stay in step. The last test has Python
 * and protoc read the stored bytes.
 */
#include "internal/auth/token_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/dberr/dberr.h"
#include "internal/keys/keys.h"
#include "internal/storage/codec/codec.h"
#include "platform/testutil/testutil.h"
#include "platform/text/text.h"

namespace korvane::auth {
namespace {

namespace spb = ::korvane::storage::v1;

// A store directory, reopened at will, and a wall clock the test moves.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Close(); }

  // Uses the same directory on each call, so records written before a Close are found again. The
  // clock lambda reads now_ms_ at each call, so moving the time needs no reload.
  void Open() {
    auto db = storage::DB::Open(dir_.Join("db"), storage::Options{});
    ASSERT_OK(db);
    db_ = std::move(*db);
    auto s = Store::Load(db_.get(), [this] { return now_ms_.load(); });
    ASSERT_OK(s);
    store_ = std::move(*s);
  }
  // The store goes first because it holds a plain pointer to the database. db_ is null when Open
  // failed, and TearDown still runs then, hence the check.
  void Close() {
    store_.reset();
    if (db_) {
      ASSERT_OK(db_->Close());
    }
    db_.reset();
  }
  void Reopen() {
    Close();
    Open();
  }

  // The helper returns a value, so it can't use a fatal assertion. A failed creation is recorded
  // and an empty token returned, and the test runs on.
  CreatedToken MustCreate(std::string name, pb::Role role) {
    Result<CreatedToken> t = store_->Create(name, role);
    EXPECT_OK(t);
    return t ? *t : CreatedToken{};
  }

  // Reads the record from the database itself, past the store's memory. A key that is absent comes
  // back as a default message, without a failure here.
  spb::StoredToken Stored(const std::string& id) {
    auto v = db_->Get(keys::Token(id));
    EXPECT_OK(v);
    spb::StoredToken t;
    if (v && *v) {
      EXPECT_OK(storage::Decode(**v, t));
    }
    return t;
  }

  // A fatal assertion in here ends this helper only; the calling test goes on with its next
  // statement.
  static void ExpectUnauthenticated(const Result<Principal>& r) {
    ASSERT_FALSE(r.has_value());
    auto e = dberr::As(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, dberr::Kind::Unauthenticated);
    EXPECT_EQ(e->reason, "UNAUTHENTICATED");
    EXPECT_EQ(r.error().Message(), "missing or invalid token");
  }

  platform::testutil::TempDir dir_;
  // Atomic because the store's clock and the threads of the concurrent test read it.
  std::atomic<int64_t> now_ms_{1'765'900'000'000};
  std::unique_ptr<storage::DB> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, CreateAuthenticateRevoke) {
  EXPECT_TRUE(store_->Empty());
  CreatedToken t = MustCreate("  lobby-1 ", pb::ROLE_SERVER);
  EXPECT_FALSE(store_->Empty());
  EXPECT_EQ(t.token.name(), "lobby-1");
  EXPECT_EQ(t.token.role(), pb::ROLE_SERVER);
  EXPECT_EQ(t.token.created_at(), now_ms_.load());
  EXPECT_EQ(t.token.rate_limit(), 0u);
  // 4 bytes of prefix, 16 of id, 1 separator and 43 of secret make 64.
  ASSERT_EQ(t.text.size(), 64u);
  EXPECT_EQ(t.text.substr(0, 4), "krv_");
  EXPECT_EQ(t.text.substr(4, 16), t.token.id());
  EXPECT_EQ(t.token.id().find_first_not_of("0123456789abcdef"), std::string::npos);

  Result<Principal> p = store_->Authenticate(t.text);
  ASSERT_OK(p);
  EXPECT_EQ(p->token_id, t.token.id());
  EXPECT_EQ(p->name, "lobby-1");
  EXPECT_EQ(p->role, pb::ROLE_SERVER);
  EXPECT_NE(p->used, nullptr);
  // Admitting shares the token's own principal, which outlives a revocation.
  Result<std::shared_ptr<const Principal>> a1 = store_->Admit(t.text);
  Result<std::shared_ptr<const Principal>> a2 = store_->Admit(t.text);
  ASSERT_OK(a1);
  ASSERT_OK(a2);
  // Both calls come from one thread and so use one shard, which is why the pointers are equal.
  // Calls from two threads could give two different principals of the same token.
  EXPECT_EQ(a1->get(), a2->get());
  EXPECT_EQ((*a1)->token_id, t.token.id());
  // The copy from Authenticate and the shared principal point to one use counter, so a use through
  // either is seen by the store.
  EXPECT_EQ((*a1)->used, p->used);

  // Durable: the token authenticates after a reopen, and only its digest is stored.
  Reopen();
  ASSERT_OK(store_->Authenticate(t.text));
  spb::StoredToken st = Stored(t.token.id());
  EXPECT_EQ(st.secret_sha256().size(), 32u);
  // The secret starts at offset 21: 4 for the prefix, 16 for the id and 1 for the separator.
  const std::string secret = t.text.substr(21);
  EXPECT_EQ(st.SerializeAsString().find(secret), std::string::npos);

  Result<bool> r = store_->Revoke(t.token.id());
  ASSERT_OK(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(store_->Exists(t.token.id()));
  ExpectUnauthenticated(store_->Authenticate(t.text));
  EXPECT_FALSE(store_->Admit(t.text));
  // a1 still owns a reference, so the principal can be read although the store has dropped its
  // entry.
  EXPECT_EQ((*a1)->name, "lobby-1");
  // Revoking an id that is no longer held succeeds with false; it is not an error.
  r = store_->Revoke(t.token.id());
  ASSERT_OK(r);
  EXPECT_FALSE(*r);
  // A fresh load shows that the record was deleted too, not just the entry in memory.
  Reopen();
  ExpectUnauthenticated(store_->Authenticate(t.text));
  EXPECT_TRUE(store_->Empty());
}

TEST_F(StoreTest, MalformedOrWrongTextsAreRefusedAlike) {
  CreatedToken t = MustCreate("a", pb::ROLE_ADMIN);
  const std::string id = t.token.id();
  const std::string secret = t.text.substr(21);
  std::string wrong = secret;
  // Swaps one character for a different one and keeps the length at 43, so this text still splits
  // correctly and has to be refused by the digest comparison.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // The last two texts have the full 64-byte shape, so they get as far as the digest or the id
  // lookup. The others break the shape. The caller must not be able to tell these apart.
  const std::string texts[] = {
      "",
      "krv_",
      "krx_" + id + "_" + secret,
      "krv_" + id.substr(1) + "_" + secret,  // 15-character id
      "krv_" + id + "0_" + secret,           // 17-character id
      "krv_" + id + "_" + secret.substr(1),  // 42-character secret
      "krv_" + id + "_" + secret + "A",      // 44-character secret
      "krv_" + id + secret,                  // no separator
      "krv_" + id + "_" + wrong,             // wrong secret
      "krv_0000000000000000_" + secret,      // unknown id
  };
  for (const std::string& text : texts) {
    // The trace gives only the length, because some of the texts contain the real secret.
    SCOPED_TRACE(testing::Message() << "case of length " << text.size());
    ExpectUnauthenticated(store_->Authenticate(text));
  }
}

TEST_F(StoreTest, SecretHoldingUnderscoreAuthenticates) {
  // About half of all secrets hold an "_"; only the first "_" after the prefix separates.
  for (int i = 0; i < 64; i++) {
    CreatedToken t = MustCreate("u", pb::ROLE_SERVER);
    // Searching from offset 21 passes over the underscores of the prefix (offset 3) and of the
    // separator (offset 20). The chance that 64 random secrets all lack one is far below one in a
    // trillion.
    if (t.text.find('_', 21) == std::string::npos) continue;
    ASSERT_OK(store_->Authenticate(t.text));
    return;
  }
  FAIL() << "no secret with an underscore in 64 tokens";
}

TEST_F(StoreTest, CreateRefusals) {
  pb::Grant g;
  g.set_namespace_("game");
  g.set_collection("*");
  g.set_access(pb::ACCESS_READ);
  // This name is 128 bytes long yet must be accepted, which proves that the limit of 64 counts
  // characters and not bytes.
  std::string wide;  // 64 characters of two bytes each
  for (int i = 0; i < 64; i++) wide += "\xc3\xa9";
  // Each limit is tried on both sides: 64 and 65 characters for the name, 100000 and 100001 for
  // the rate.
  struct Case {
    TokenSpec spec;
    const char* reason;  // "" for accepted
    const char* msg;
  } cases[] = {
      {{wide, pb::ROLE_ADMIN, {}, 0}, "", ""},
      {{std::string(65, 'x'), pb::ROLE_ADMIN, {}, 0},
       "INVALID_NAME",
       "token name must be 1-64 characters"},
      {{"   ", pb::ROLE_ADMIN, {}, 0}, "INVALID_NAME", "token name must be 1-64 characters"},
      {{"", pb::ROLE_ADMIN, {}, 0}, "INVALID_NAME", "token name must be 1-64 characters"},
      {{"bad\xff", pb::ROLE_ADMIN, {}, 0}, "INVALID_NAME", "token name must be valid UTF-8"},
      {{"n", pb::ROLE_UNSPECIFIED, {}, 0},
       "INVALID_OPERATION",
       "role must be ADMIN, SERVER, READ_ONLY, API or PROXY"},
      {{"n", static_cast<pb::Role>(6), {}, 0},
       "INVALID_OPERATION",
       "role must be ADMIN, SERVER, READ_ONLY, API or PROXY"},
      {{"n", pb::ROLE_SERVER, {g}, 0},
       "INVALID_OPERATION",
       "only API tokens have grants; other roles always have full access for their role"},
      {{"n", pb::ROLE_API, {}, 0}, "INVALID_OPERATION", "an API token needs at least one grant"},
      {{"n", pb::ROLE_SERVER, {}, 100001},
       "LIMIT_EXCEEDED",
       "rate limit must be at most 100000 requests per second"},
      {{"n", pb::ROLE_SERVER, {}, 100000}, "", ""},
  };
  for (const Case& c : cases) {
    Result<CreatedToken> r = store_->CreateSpec(c.spec);
    if (*c.reason == '\0') {
      EXPECT_OK(r);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.msg;
    auto e = dberr::As(r.error());
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->kind, dberr::Kind::InvalidArgument);
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_EQ(r.error().Message(), c.msg);
  }
  // Two cases are accepted, the wide name and the rate limit of exactly 100000, hence two tokens.
  EXPECT_EQ(store_->List().size(), 2u);  // nothing of the refused ones was registered
}

TEST_F(StoreTest, RateLimitsAndGrantsAsStored) {
  pb::Grant g;
  g.set_namespace_("game");
  g.set_collection("stats");
  g.set_access(pb::ACCESS_READ_WRITE);
  // The repeated "b" and the unsorted order are intended: the stored grant must hold two fields,
  // with "a" first.
  for (const char* f : {"b", "a", "b"}) g.add_fields(f);
  Result<CreatedToken> api = store_->CreateSpec({"web", pb::ROLE_API, {g}, 0});
  ASSERT_OK(api);
  // A rate limit of 0 becomes 20 for an API token, while the server token below keeps its 0, which
  // means unlimited.
  EXPECT_EQ(api->token.rate_limit(), 20u);
  ASSERT_EQ(api->token.grants_size(), 1);
  EXPECT_EQ(api->token.grants(0).fields_size(), 2);
  Result<CreatedToken> srv = store_->CreateSpec({"s", pb::ROLE_SERVER, {}, 0});
  ASSERT_OK(srv);
  EXPECT_EQ(srv->token.rate_limit(), 0u);
  // From here on the principal is built from the stored record, so the default rate and the tidied
  // grant must have been saved, not just returned.
  Reopen();
  Result<Principal> p = store_->Authenticate(api->text);
  ASSERT_OK(p);
  EXPECT_EQ(p->rate_limit, 20u);
  ASSERT_NE(p->grants, nullptr);
  ASSERT_EQ(p->grants->size(), 1u);
  EXPECT_EQ((*p->grants)[0].fields(0), "a");
  EXPECT_TRUE(p->Read("game", "stats").Allows("a"));
  EXPECT_FALSE(p->Read("game", "stats").Allows("c"));
}

TEST_F(StoreTest, ListOrdersByCreationThenId) {
  std::vector<std::string> same_ms;
  // The clock stands still, so all five tokens share one creation time and only the id can order
  // them.
  for (int i = 0; i < 5; i++) same_ms.push_back(MustCreate("t", pb::ROLE_SERVER).token.id());
  // Moving the clock back gives the token created last the earliest time. A list in order of
  // insertion would therefore fail.
  now_ms_ -= 10;
  const std::string earlier = MustCreate("e", pb::ROLE_SERVER).token.id();
  std::sort(same_ms.begin(), same_ms.end());
  std::vector<std::string> want = {earlier};
  want.insert(want.end(), same_ms.begin(), same_ms.end());
  std::vector<std::string> got;
  for (const pb::Token& t : store_->List()) got.push_back(t.id());
  EXPECT_EQ(got, want);
}

TEST_F(StoreTest, SaveLastUsed) {
  CreatedToken a = MustCreate("a", pb::ROLE_SERVER);
  CreatedToken b = MustCreate("b", pb::ROLE_SERVER);
  // Without a use nothing is written: a commit would fail here.
  db_->SetCommitFailureForTesting([](bool) { return platform::errors::New("disk gone"); });
  ASSERT_OK(store_->SaveLastUsed());

  Result<Principal> p = store_->Authenticate(a.text);
  ASSERT_OK(p);
  // p is a copy, but its counter is shared with the store, so this use shows in List at once. The
  // time passed in lies 5 seconds after creation, so the two can't be confused.
  p->Touch(now_ms_ + 5000);
  // Returns -1 for an id that isn't listed, to keep it apart from 0, the value of a token that was
  // never used.
  auto last_used = [this](const std::string& id) {
    for (const pb::Token& t : store_->List()) {
      if (t.id() == id) return t.last_used_at();
    }
    return int64_t{-1};
  };
  EXPECT_EQ(last_used(a.token.id()), now_ms_ + 5000);
  // The injected failure is still in place. It did no harm to the save above, which had nothing to
  // write, but now there is a moved counter and the commit is tried.
  Error err = store_->SaveLastUsed();
  EXPECT_EQ(err.Message(), "auth: save when tokens were last used: disk gone");
  db_->SetCommitFailureForTesting(nullptr);
  ASSERT_OK(store_->SaveLastUsed());  // the failed save kept the old copy, so this one writes
  EXPECT_EQ(Stored(a.token.id()).last_used_at_ms(), now_ms_ + 5000);
  EXPECT_EQ(Stored(b.token.id()).last_used_at_ms(), 0);

  Reopen();
  // The in-memory counter ended with the old store, so this value can only come from the record.
  EXPECT_EQ(last_used(a.token.id()), now_ms_ + 5000);
  EXPECT_EQ(last_used(b.token.id()), 0);
}

TEST_F(StoreTest, FailedCommitsLeaveTheMapsAlone) {
  CreatedToken a = MustCreate("a", pb::ROLE_SERVER);
  // From here each commit fails until the hook is cleared, so both the creation and the revocation
  // below stop at the database.
  db_->SetCommitFailureForTesting([](bool) { return platform::errors::New("disk gone"); });
  Result<CreatedToken> c = store_->Create("c", pb::ROLE_SERVER);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "auth: store token: disk gone");
  Result<bool> r = store_->Revoke(a.token.id());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "auth: revoke token: disk gone");
  // The entry may leave the map only once the deletion is committed. Otherwise a token that seemed
  // revoked would work again after a restart.
  EXPECT_TRUE(store_->Exists(a.token.id()));
  EXPECT_EQ(store_->List().size(), 1u);
  db_->SetCommitFailureForTesting(nullptr);
  ASSERT_OK(store_->Authenticate(a.text));
}

TEST_F(StoreTest, LoadRefusesDamagedRecords) {
  CreatedToken a = MustCreate("a", pb::ROLE_SERVER);
  // A valid record, stored below under a key that belongs to another id.
  spb::StoredToken st = Stored(a.token.id());
  // The first value can't be decoded. The second decodes well, but the id inside it differs from
  // the one in its key.
  struct Case {
    std::string key, value, want;
  } cases[] = {
      {keys::Token("00000000000000ff"), "\x01\xff", ""},
      {keys::Token("00000000000000fe"), storage::Encode(st).value(), ""},
  };
  // The expected text is a prefix of the message, because the decoder's own words follow it. The
  // key is shown quoted, with its keyspace byte 04 as \x04 ahead of the id.
  cases[0].want = "auth: token \"\\x0400000000000000ff\": ";
  cases[1].want = "auth: token \"\\x0400000000000000fe\": id " +
                  platform::text::Quote(a.token.id()) + " does not match its key";
  for (const Case& c : cases) {
    storage::Batch batch = db_->NewBatch();
    batch.Set(c.key, c.value);
    ASSERT_OK(batch.Commit());
    // Loads a second store over the open database; the fixture's store_ is not touched.
    Result<std::unique_ptr<Store>> s = Store::Load(db_.get());
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Message().starts_with(c.want)) << s.error().Message();
    // Removes the bad record, so that the next case and the final load don't fail because of this
    // one.
    batch = db_->NewBatch();
    batch.Delete(c.key);
    ASSERT_OK(batch.Commit());
  }
  ASSERT_OK(Store::Load(db_.get()));
}

// Authentications beside revocations, creations and saves: for TSan, and for a principal that
// outlives its token's revocation.
TEST_F(StoreTest, ConcurrentUseRevocationAndSave) {
  // Filled before the threads start and not changed afterwards, so they can read it without a
  // lock.
  std::vector<CreatedToken> tokens;
  for (int i = 0; i < 8; i++) tokens.push_back(MustCreate("t", pb::ROLE_SERVER));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      // Each thread keeps a time of its own and moves it on by a full second per use, since the
      // counter moves at most once a second.
      int64_t ms = now_ms_;
      for (int i = 0; i < 2000; i++) {
        // Starting at t spreads the threads over different tokens. A failed call is expected once
        // the token has been revoked, so it is not checked.
        Result<Principal> p = store_->Authenticate(tokens[(t + i) % tokens.size()].text);
        if (p) p->Touch(ms += 1000);
        (void)store_->List();
        (void)store_->Exists(tokens[i % tokens.size()].token.id());
      }
    });
  }
  // Runs for tokens 0, 2, 4 and 6. Four are revoked and four created, so the 8 tokens at the start
  // are 8 again at the end.
  for (size_t i = 0; i < tokens.size(); i += 2) {
    ASSERT_OK(store_->SaveLastUsed());
    ASSERT_OK(store_->Revoke(tokens[i].token.id()));
    ASSERT_OK(store_->Create("n", pb::ROLE_READ_ONLY));
  }
  for (auto& t : threads) t.join();
  ASSERT_OK(store_->SaveLastUsed());
  EXPECT_EQ(store_->List().size(), 8u);
}

// Outside tools read what the store keeps: Python recomputes the digest from the token text,
// and protoc decodes the stored message, in which the secret does not appear.
TEST_F(StoreTest, PeersReadTheStoredToken) {
  CreatedToken t = MustCreate("peer", pb::ROLE_SERVER);
  const std::string value = db_->Get(keys::Token(t.token.id())).value().value();
  // Drops the one byte the codec puts ahead of the serialized message; protoc can decode only what
  // follows it.
  const std::string msg = value.substr(1);
  const std::string digest = platform::text::Hex(Stored(t.token.id()).secret_sha256());
  const char* python = std::getenv("KORVANE_PYTHON");
  const char* src = std::getenv("KORVANE_SOURCE_DIR");
  // Without both variables the test fails; it does not skip.
  ASSERT_TRUE(python != nullptr && src != nullptr);

  // The text goes through a file of the test's own directory, never through a command line
  // or the test's output.
  const std::string text_path = dir_.Join("token"), msg_path = dir_.Join("stored.bin");
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // command reads it.
  std::ofstream(text_path) << t.text;
  std::ofstream(msg_path, std::ios::binary) << msg;
  // Returns the command's output with its error output mixed in. rc receives the status from
  // pclose, which is 0 only when the command ended normally with exit code 0.
  auto run = [](const std::string& cmd, int* rc) {
    FILE* pipe = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    *rc = pclose(pipe);
    return out;
  };
  int rc = 0;
  // The secret has no padding, so one "=" is added: 44 characters decode to 32 bytes. The digest
  // is taken over the secret's text, not over those bytes.
  const std::string py =
      "import base64,hashlib,sys\n"
      "t=open(sys.argv[1]).read()\n"
      "sec=t[21:]\n"
      "assert len(base64.urlsafe_b64decode(sec+'='))==32\n"
      "print(hashlib.sha256(sec.encode()).hexdigest())\n";
  std::ofstream(dir_.Join("digest.py")) << py;
  std::string out = run(
      std::string("'") + python + "' '" + dir_.Join("digest.py") + "' '" + text_path + "'", &rc);
  // The output is left out of the message, unlike in the protoc check below, because this command
  // worked on the secret.
  ASSERT_EQ(rc, 0) << "python failed";
  EXPECT_EQ(out, digest + "\n");

  out = run(std::string("protoc -I '") + src + "/proto' -I '" + src +
                "/internal/storage/storagepb' --decode=korvane.storage.v1.StoredToken "
                "storage.proto < '" +
                msg_path + "'",
            &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("name: \"peer\""), std::string::npos) << out;
  EXPECT_NE(out.find("id: \"" + t.token.id() + "\""), std::string::npos);
  EXPECT_EQ(out.find(t.text.substr(21)), std::string::npos);
}

}  // namespace
}  // namespace korvane::auth
