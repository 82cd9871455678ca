/*
 * Builds small stores on disk, runs Verify over them and checks its counts, its error texts and
 * its calls to the pace function. Fill writes and closes a store before Verify opens the same
 * directory read-only, and Base measures how many entries a new store has by itself, so that tests
 * can aim at exact totals. Calls without a pace function take the path that may share the work
 * over threads, and calls with one stay on a single thread. The last test covers the removal of
 * old verification directories and needs no store.
 */
#include "internal/backup/verify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/keys/keys.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/db.h"
#include "platform/testutil/testutil.h"
#include "platform/text/text.h"

namespace korvane::backup {
namespace {

namespace spb = ::korvane::storage::v1;

// A store in a fresh directory with `records` valid records and the extra entries given.
class VerifyTest : public ::testing::Test {
 protected:
  // Records and extras go into one batch, and the store is closed before returning. A failed
  // ASSERT here leaves Fill alone, and the calling test runs on.
  void Fill(int records, const std::vector<storage::KV>& extra = {}) {
    auto db = storage::DB::Open(dir_, {});
    ASSERT_OK(db);
    spb::StoredRecord r;
    r.set_version(1);
    auto value = storage::Encode(r);
    ASSERT_OK(value);
    storage::Batch b = (*db)->NewBatch();
    for (int i = 0; i < records; i++) {
      b.Set(keys::Record(1, 1, "id" + std::to_string(i)), *value);
    }
    for (const storage::KV& kv : extra) b.Set(kv.key, kv.value);
    ASSERT_OK(b.Commit());
    ASSERT_OK((*db)->Close());
  }
  // Entries of a store that holds nothing of ours (its format marker).
  uint64_t Base() {
    platform::testutil::TempDir d;
    std::string dir = d.Join("db");
    { EXPECT_OK(storage::DB::Open(dir, {})); }
    // Gives 0 when the verification fails, which no working store is expected to have;
    // CountsAcrossPageBoundaries asserts against it.
    auto st = Verify(dir);
    EXPECT_OK(st);
    return st ? st->entries : 0;
  }
  platform::testutil::TempDir tmp_;
  // Initialized from tmp_, so it has to stay declared after it.
  std::string dir_ = tmp_.Join("db");
};

TEST_F(VerifyTest, CountsAcrossPageBoundaries) {
  const uint64_t base = Base();
  ASSERT_GT(base, 0u);
  // Totals on both sides of 1024 and just past 2048 would expose an entry dropped or counted twice
  // at such a boundary. Subtracting base makes the store's whole content hit the total: with a
  // base of 1, 1023 takes 1022 records.
  for (uint64_t total : {uint64_t{1023}, uint64_t{1024}, uint64_t{1025}, uint64_t{2049}}) {
    SCOPED_TRACE(total);
    platform::testutil::TempDir d;
    dir_ = d.Join("db");
    Fill(static_cast<int>(total - base));
    auto st = Verify(dir_);
    ASSERT_OK(st);
    EXPECT_EQ(st->entries, total);
    EXPECT_EQ(st->records, total - base);
  }
}

TEST_F(VerifyTest, PacesEvery256Entries) {
  const uint64_t base = Base();
  // Scan calls pace when the count so far is a multiple of 256, before it counts the entry. 256
  // entries pace at 0 alone, 257 at 0 and 256, and 513 at 0, 256 and 512.
  for (auto [total, want] : {std::pair{256, 1}, std::pair{257, 2}, std::pair{513, 3}}) {
    platform::testutil::TempDir d;
    dir_ = d.Join("db");
    Fill(total - static_cast<int>(base));
    int calls = 0;
    ASSERT_OK(Verify(dir_, [&] { calls++; }));
    EXPECT_EQ(calls, want) << total;
  }
}

TEST_F(VerifyTest, RefusesAValueThatDoesNotDecode) {
  const std::string bad = std::string("\x01\xff\xff\xff", 4);
  std::string group;
  // The group's first change decodes and its second does not, so the error proves that the walk
  // goes past the first.
  storage::StartChangeGroup(group, 2);
  spb::StoredChange c;
  c.set_namespace_("n");
  auto good = storage::EncodeChange(c);
  ASSERT_OK(good);
  storage::AppendGroupEntry(group, 0, *good);
  storage::AppendGroupEntry(group, 1, bad);
  struct Case {
    std::string key;
    std::string value;
  };
  // The keys fall in keyspaces whose values Verify decodes, the catalog appearing twice for its
  // two kinds of descriptor. A keyspace newly decoded there needs a case here.
  const std::vector<Case> cases = {
      {keys::Namespace("n"), bad},
      {keys::Collection(1, "c"), bad},
      {keys::Record(1, 1, "x"), bad},
      {keys::Token("t"), bad},
      {std::string("\x06") + std::string(16, 'p'), bad},
      {keys::Transaction("tx"), bad},
      {std::string("\x08") + std::string(8, '\0'), group},
      {std::string("\x09") + std::string(20, 'h'), bad},
      {std::string("\x0c") + std::string(12, 'f'), bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::text::Hex(c.key));
    platform::testutil::TempDir d;
    dir_ = d.Join("db");
    Fill(3, {{c.key, c.value}});
    auto st = Verify(dir_);
    ASSERT_FALSE(st);
    // rfind from position 0 is a starts-with test: the message has to open with the hex key of the
    // broken entry, while the cause after it stays free.
    EXPECT_EQ(st.error().Message().rfind("entry " + platform::text::Hex(c.key) + ": ", 0), 0u)
        << st.error().Message();
  }
}

// A store over several tables is read in shares on threads: the counts are those of one pass,
// and of two bad entries the first in key order is the one reported.
TEST_F(VerifyTest, ASharedPassCountsAndFailsAsOnePass) {
  spb::StoredRecord r;
  r.set_version(1);
  auto value = storage::Encode(r);
  ASSERT_OK(value);
  const std::string bad = "\xff\xff\xff";
  // An empty name breaks nothing. The other two break the named record and also id6-200, which
  // sorts after both, so the named one has to be reported.
  for (std::string_view failing : {"", "id5-17", "id2-3"}) {
    SCOPED_TRACE(failing);
    platform::testutil::TempDir d;
    dir_ = d.Join("db");
    // Opening and closing the store for each batch of 400 is meant to leave several tables, which
    // SplitKeys needs to find cuts.
    for (int t = 0; t < 8; t++) {
      auto db = storage::DB::Open(dir_, {});
      ASSERT_OK(db);
      storage::Batch b = (*db)->NewBatch();
      for (int i = 0; i < 400; i++) {
        std::string id = "id" + std::to_string(t) + "-" + std::to_string(i);
        bool broken = id == failing || (!failing.empty() && id == "id6-200");
        b.Set(keys::Record(1, 1, id), broken ? bad : *value);
      }
      ASSERT_OK(b.Commit());
      ASSERT_OK((*db)->Close());
    }
    {
      storage::Options o;
      o.read_only = true;
      auto db = storage::DB::Open(dir_, o);
      ASSERT_OK(db);
      auto cuts = (*db)->SplitKeys(8);
      ASSERT_OK(cuts);
      // Without cuts Verify would fall back to one pass and the comparison below would show
      // nothing; two cuts make three ranges.
      EXPECT_GE(cuts->size(), 2u);
      ASSERT_OK((*db)->Close());
    }
    auto shared = Verify(dir_);
    // A pace function that does nothing is still enough to keep the pass on the calling thread.
    auto single = Verify(dir_, [] {});
    if (failing.empty()) {
      ASSERT_OK(shared);
      ASSERT_OK(single);
      EXPECT_EQ(*shared, *single);
      EXPECT_EQ(shared->records, 3200u);
    } else {
      ASSERT_FALSE(shared);
      ASSERT_FALSE(single);
      EXPECT_EQ(shared.error().Message(), single.error().Message());
      EXPECT_NE(shared.error().Message().find(platform::text::Hex(keys::Record(1, 1, failing))),
                std::string::npos)
          << shared.error().Message();
    }
  }
}

TEST_F(VerifyTest, ReadsWithoutDecodingKeyspacesThatHoldNoMessages) {
  // These values would not pass as messages, so success shows they were left undecoded. The expiry
  // entry shares its keyspace with transaction outcomes, and the key's second byte tells them
  // apart.
  Fill(2, {{keys::IndexEntry(1, 1, "score", 7, "x"), "\xff\xff"},
           {keys::Meta("anything"), "\xff"},
           {keys::TransactionExpiry(5, "tx"), "\xff"}});
  auto st = Verify(dir_);
  ASSERT_OK(st);
  EXPECT_EQ(st->records, 2u);
}

TEST_F(VerifyTest, RefusesADirectoryThatIsNotAStore) {
  std::string plain = tmp_.Mkdir("plain");
  int calls = 0;
  EXPECT_FALSE(Verify(plain, [&] { calls++; }));
  // The open fails before the scan starts, so pace is never reached.
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(Verify(tmp_.Join("missing")));
}

TEST_F(VerifyTest, StopsOnceItsContextIsDone) {
  Fill(3000);
  auto ctx = platform::sync::Context::WithCancel(platform::sync::Context::Background());
  int paced = 0;
  // Cancelled from inside the pass, as a signal would: it ends at its next check.
  auto st = Verify(
      dir_,
      [&] {
        // The first call comes at entry 0 and the second at entry 256. At entry 512 Scan looks at
        // the context before pacing, so it ends with paced still 2, where 3000 records would
        // otherwise give at least 12 calls.
        if (++paced == 2) ctx.Cancel();
      },
      ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::errors::Is(st.error(), platform::errors::Canceled()))
      << st.error().Message();
  EXPECT_EQ(paced, 2);
}

TEST(StaleVerifyDirs, OnlyOldIdleOnesGo) {
  platform::testutil::TempDir tmp;
  const auto now = std::chrono::system_clock::now();
  auto make = [&](const std::string& name, std::chrono::seconds age) {
    std::string d = tmp.Join(name);
    std::filesystem::create_directories(d + "/data/db.restoring");
    std::ofstream(d + "/data/db.restoring/000001.sst") << "x";
    // The time is set last, because creating data inside the directory updates its modification
    // time.
    const time_t t = std::chrono::system_clock::to_time_t(now - age);
    const timespec times[2] = {{t, 0}, {t, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, d.c_str(), times, 0), 0);
    return d;
  };
  const std::string old_near = make(".korvane-verify-a1b2c3", std::chrono::hours(2));
  const std::string old_tmp = make("korvane-verify-d4e5f6", std::chrono::hours(2));
  const std::string fresh = make(".korvane-verify-g7h8i9", std::chrono::minutes(59));
  // Older than the others, so the lock alone keeps it.
  const std::string locked = make(".korvane-verify-j0k1l2", std::chrono::hours(3));
  const std::string other = make(".korvane-other", std::chrono::hours(2));
  std::ofstream(tmp.Join(".korvane-verify-file")) << "not a directory";
  int fd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file description, so it also blocks a second open of the directory
  // within this process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // a verification still running

  // The default age of one hour applies: the two directories of two hours go, with and without the
  // leading dot, and the one of 59 minutes stays.
  EXPECT_EQ(RemoveStaleVerifyDirs(tmp.path(), now), 2);
  ::close(fd);
  EXPECT_FALSE(std::filesystem::exists(old_near));
  EXPECT_FALSE(std::filesystem::exists(old_tmp));
  for (const std::string& kept : {fresh, locked, other, tmp.Join(".korvane-verify-file")}) {
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  }
}

}  // namespace
}  // namespace korvane::backup
