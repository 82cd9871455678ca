/*
 * Exercises Restore against real archives on disk. The fixture writes a small store, checkpoints
 * and packs it, and the tests restore that archive into temporary directories, then open the
 * result or read the error. Steps pins the clock, which makes the "restored/from" text
 * predictable, and purge_again is replaced where a test needs the purge to fail or to show what it
 * was given.
 */
#include "internal/backup/restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/auth/token_store.h"
#include "internal/keys/keys.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/db.h"
#include "platform/testutil/testutil.h"

namespace korvane::backup {
namespace {

namespace fs = std::filesystem;
namespace spb = ::korvane::storage::v1;

// Sorted, because directory_iterator gives the entries in no set order and the callers compare
// whole lists.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class RestoreTest : public ::testing::Test {
 protected:
  // A backup of a store with three records and three tokens (plus what `extra` adds).
  std::string MakeBackup(const platform::age::X25519Identity* id,
                         const std::vector<storage::KV>& extra = {}, std::string file = "") {
    platform::testutil::TempDir src;
    auto db = storage::DB::Open(src.Join("db"), {});
    EXPECT_OK(db);
    spb::StoredRecord r;
    r.set_version(2);
    storage::Batch b = (*db)->NewBatch();
    for (int i = 0; i < 3; i++)
      b.Set(keys::Record(1, 1, "r" + std::to_string(i)), *storage::Encode(r));
    for (const auto& kv : extra) b.Set(kv.key, kv.value);
    EXPECT_OK(b.Commit());
    {
      // Has a scope of its own, so the token store is gone before the database it was loaded from
      // is closed.
      auto tokens = auth::Store::Load(db->get());
      EXPECT_OK(tokens);
      for (const char* n : {"admin", "lobby", "web"}) {
        auth::TokenSpec spec;
        spec.name = n;
        spec.role = ::korvane::v1::ROLE_ADMIN;
        auto t = (*tokens)->CreateSpec(spec);
        EXPECT_OK(t);
        // Collected across calls: a second MakeBackup adds its texts to the first's unless the
        // test clears the list.
        if (t) old_tokens_.push_back(t->text);
      }
    }
    EXPECT_OK((*db)->Checkpoint(src.Join("cp")));
    EXPECT_OK((*db)->Close());
    Manifest m;
    m.format = 1;
    m.created_at = 1'700'000'000;
    m.server_version = "0.1.0";
    m.instance_id = "old";
    m.records = 3;
    // The default name is built from a fixed time and from whether there is a key, so a test that
    // packs two archives of one kind must pass a file name.
    std::string path = tmp_.Join(file.empty() ? Name(m.created_at, id != nullptr) : file);
    EXPECT_OK(Pack(src.Join("cp"), path, m, id, {}));
    return path;
  }
  RestoreSteps Steps() {
    RestoreSteps s;
    s.now_ms = [] { return int64_t{1'800'000'000'500}; };
    return s;
  }
  platform::testutil::TempDir tmp_;
  // Built from tmp_, which therefore has to be declared before it. The directory does not exist
  // yet; Restore creates it.
  std::string data_ = tmp_.Join("data");
  std::vector<std::string> old_tokens_;
};

TEST_F(RestoreTest, RebuildsAStoreThatServesAgain) {
  auto id = platform::age::X25519Identity::Generate();
  ASSERT_OK(id);
  for (TokenMode mode : {TokenMode::kReset, TokenMode::kKeep}) {
    SCOPED_TRACE(static_cast<int>(mode));
    platform::testutil::TempDir d;
    // A new target for each mode, since Restore refuses a directory that already holds a store.
    data_ = d.Join("data");
    spb::StoredLease held;
    // Two leases are held at epoch 41. Restore must release both, so players is 2, and move their
    // epochs beyond 2^32.
    held.set_epoch(41);
    held.set_holder_id("srv");
    held.set_holder_name("lobby-1");
    std::vector<storage::KV> leases;
    for (char p : {'a', 'b'})
      leases.push_back({keys::Lease(std::string(16, p)), *storage::Encode(held)});
    std::string archive =
        MakeBackup(&*id, leases, "mode" + std::to_string(static_cast<int>(mode)) + ".tar.zst.age");
    auto res = Restore(archive, data_, &*id, mode, "", nullptr, Steps());
    ASSERT_OK(res);
    EXPECT_EQ(res->manifest.instance_id, "old");
    EXPECT_EQ(res->stats.records, 3u);
    EXPECT_EQ(res->tokens.size(), 3u);
    EXPECT_EQ(res->players, 2);
    EXPECT_EQ(Names(data_), std::vector<std::string>{"db"});

    auto db = storage::DB::Open(data_ + "/db", {});
    ASSERT_OK(db);
    auto from = (*db)->Get(keys::Meta("restored/from"));
    ASSERT_OK(from);
    // The pinned clock stands 500 ms past a full second; they are cut off, so the text ends in
    // whole seconds.
    EXPECT_EQ(**from, fs::path(archive).filename().string() + " 2027-01-15T08:00:00Z");
    for (char p : {'a', 'b'}) {
      auto v = (*db)->Get(keys::Lease(std::string(16, p)));
      ASSERT_OK(v);
      spb::StoredLease l;
      ASSERT_OK(storage::Decode(**v, l));
      EXPECT_EQ(l.holder_id(), "");
      EXPECT_GT(l.epoch(), uint64_t{1} << 32);
    }
    auto tokens = auth::Store::Load(db->get());
    ASSERT_OK(tokens);
    if (mode == TokenMode::kReset) {
      ASSERT_EQ((*tokens)->List().size(), 1u);
      EXPECT_EQ((*tokens)->List()[0].name(), "restored-admin");
      EXPECT_FALSE(res->admin_token.empty());
      EXPECT_OK((*tokens)->Authenticate(res->admin_token));
      // A working new token is not enough: each token text from the backup must stop working too.
      for (const std::string& old : old_tokens_) EXPECT_FALSE((*tokens)->Authenticate(old));
    } else {
      EXPECT_EQ((*tokens)->List().size(), 3u);
      EXPECT_TRUE(res->admin_token.empty());
    }
    tokens->reset();
    ASSERT_OK((*db)->Close());
    old_tokens_.clear();
  }
}

TEST_F(RestoreTest, FailuresLeaveTheDirectoryEmpty) {
  std::string good = MakeBackup(nullptr);
  // These bytes go in raw, beside records that Encode made, so packing succeeds and the damage
  // comes to light in the verify pass.
  std::string bad = MakeBackup(
      nullptr, {{keys::Record(1, 2, "bad"), std::string("\x01\xff\xff", 3)}}, "bad.tar.zst");
  const std::string list = tmp_.Join(kPurgeListFile);
  // One player is listed because an empty list would skip purge_again, and the failing step would
  // not run.
  std::ofstream(list) << kPurgeListHeader << "\n01234567-89ab-cdef-0123-456789abcdef x\n";

  struct Case {
    std::string archive;
    TokenMode mode;
    std::string purge_list;
    RestoreSteps steps;
    std::string want;  // the message's beginning
  };
  RestoreSteps failing = Steps();
  // Fails late, after the leases and the change log were edited in the staged store, so the
  // cleanup has a worked-on store to remove.
  failing.purge_again = [](storage::DB*, const PurgeList&,
                           platform::logging::Logger&) -> Result<int64_t> {
    return platform::Unexpected(platform::errors::New("erase 01234567 again: the disk is full"));
  };
  // Each row stops at a different point: the mode check, the verify pass, the purge step, reading
  // the list, and opening an archive that is not there.
  const std::vector<Case> cases = {
      {good, TokenMode::kUnset, "", Steps(),
       "choose what happens to the access tokens in the backup: keep them or reset them"},
      {bad, TokenMode::kKeep, "", Steps(), "the restored database does not read back: entry 02"},
      {good, TokenMode::kKeep, list, failing, "erase 01234567 again: the disk is full"},
      {good, TokenMode::kKeep, tmp_.Join("missing.txt"), Steps(), "purge list: open "},
      {good + ".age", TokenMode::kKeep, "", Steps(), "open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    platform::testutil::TempDir d;
    data_ = d.Join("data");
    auto res = Restore(c.archive, data_, nullptr, c.mode, c.purge_list, nullptr, c.steps);
    ASSERT_FALSE(res);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(res.error().Message().rfind(c.want, 0), 0u) << res.error().Message();
    // Normally absent, as Restore removes the directories it made; if it is there, it must hold
    // nothing.
    if (fs::exists(data_)) {
      EXPECT_EQ(Names(data_), std::vector<std::string>{});
    }
  }
}

TEST_F(RestoreTest, NeverTouchesADirectoryThatIsNotEmpty) {
  std::string archive = MakeBackup(nullptr);
  fs::create_directories(data_);
  // A file of zero bytes is enough: the check looks at names, not at contents.
  std::ofstream(data_ + "/empty");
  auto res = Restore(archive, data_, nullptr, TokenMode::kKeep, "", nullptr, Steps());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), data_ +
                                       " is not empty; a restore never overwrites data: move it "
                                       "away or use another directory");
  EXPECT_EQ(Names(data_), std::vector<std::string>{"empty"});
}

TEST_F(RestoreTest, ErasesThePlayersOfThePurgeListAgain) {
  std::string archive = MakeBackup(nullptr);
  const std::string list = tmp_.Join(kPurgeListFile);
  std::ofstream(list) << kPurgeListHeader
                      << "\n01234567-89ab-cdef-0123-456789abcdef 2024-01-01T00:00:00Z\n";
  RestoreSteps steps = Steps();
  PurgeList seen;
  // Records the list it is given and claims one erasure, which shows both that the parsed file
  // reaches the step and that its count reaches res->purged.
  steps.purge_again = [&](storage::DB*, const PurgeList& l,
                          platform::logging::Logger&) -> Result<int64_t> {
    seen = l;
    return 1;
  };
  auto res = Restore(archive, data_, nullptr, TokenMode::kKeep, list, nullptr, steps);
  ASSERT_OK(res);
  EXPECT_EQ(res->purged, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.begin()->first, "01234567-89ab-cdef-0123-456789abcdef");

  // A list with no player needs no purge step.
  std::ofstream(list, std::ios::trunc) << kPurgeListHeader << "\n";
  platform::testutil::TempDir d;
  EXPECT_OK(Restore(archive, d.Join("data"), nullptr, TokenMode::kKeep, list, nullptr, Steps()));
}

}  // namespace
}  // namespace korvane::backup
