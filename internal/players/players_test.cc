/*
 * Exercises the player directory over a fresh in-memory store for each test, which the fixture
 * opens and closes. Results are checked from two sides: through the directory's own Get and
 * Search, and by scanning the raw name keys with NameKeys. The raw view matters after renames and
 * deletes, because Get reads a player's entry by UUID and would not reveal a name key left behind.
 * One test also writes a raw entry directly, bypassing Seen, to reach a state Seen would not
 * produce.
 */
#include "internal/players/players.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/keys/keys.h"
#include "platform/testutil/testutil.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace korvane::players {
namespace {

// Ids differ only in their last byte, which NameKeys reads back as the player number, so n has to
// stay small enough for a positive char.
std::string UUID(int n) {
  std::string u(16, '\0');
  u[15] = static_cast<char>(n);
  u[0] = 0x11;
  return u;
}

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::Options o;
    o.fs = varnel::vfs::vfstest::MemFS::New();
    auto db = storage::DB::Open("db", o);
    ASSERT_OK(db);
    db_ = std::move(*db);
    dir_ = std::make_unique<Directory>(db_.get());
  }
  void TearDown() override { ASSERT_OK(db_->Close()); }

  // Every name key in the store, as folded name and player number.
  std::vector<std::string> NameKeys() {
    std::string start = keys::PlayerNamePrefix("");
    auto kvs = db_->Scan(start, keys::PrefixEnd(start), 0);
    EXPECT_OK(kvs);
    std::vector<std::string> out;
    for (const auto& kv : *kvs) {
      EXPECT_EQ(kv.value, "");
      // Drops the two bytes ahead of the folded name, and the zero byte and 16-byte UUID behind
      // it, 19 in all. The key of "steve" has 24 bytes, so substr(2, 5) returns the name.
      out.push_back(kv.key.substr(2, kv.key.size() - 19) + "#" +
                    std::to_string(static_cast<int>(kv.key.back())));
    }
    return out;
  }
  std::vector<std::string> Names(std::string_view prefix, int limit = 0) {
    auto found = dir_->Search(prefix, limit);
    EXPECT_OK(found);
    std::vector<std::string> out;
    for (const Entry& e : *found) out.push_back(e.name);
    return out;
  }

  // Declared before dir_ so that it is destroyed after it: the directory keeps a bare pointer to
  // this store.
  std::unique_ptr<storage::DB> db_;
  std::unique_ptr<Directory> dir_;
};

TEST_F(DirectoryTest, SeenStoresTheEntryAndItsNameKey) {
  ASSERT_OK(dir_->Seen(UUID(1), "Steve<&>", "lobby-1", 1700000000123));
  auto e = dir_->Get(UUID(1));
  ASSERT_OK(e);
  ASSERT_TRUE(*e);
  EXPECT_EQ(**e, (Entry{UUID(1), "Steve<&>", 1700000000123, "lobby-1"}));
  auto raw = db_->Get(keys::PlayerEntry(UUID(1)));
  ASSERT_OK(raw);
  // Pins the exact stored bytes, including the escapes for <, & and >, so a change of encoding
  // shows up here even if Get could still read its own output.
  EXPECT_EQ(**raw,
            "{\"name\":\"Steve\\u003c\\u0026\\u003e\",\"last_seen_ms\":1700000000123,"
            "\"last_server\":\"lobby-1\"}");
  EXPECT_EQ(NameKeys(), (std::vector<std::string>{"steve<&>#1"}));

  auto unseen = dir_->Get(UUID(9));
  ASSERT_OK(unseen);
  EXPECT_FALSE(*unseen);
}

TEST_F(DirectoryTest, InvalidNamesAreIgnored) {
  // In turn: one byte too long, empty, an embedded NUL (its length is passed because the literal
  // would otherwise end at the NUL), and bytes that are not UTF-8.
  for (std::string name :
       {std::string(33, 'a'), std::string(), std::string("a\0b", 3), std::string("\xff\xfe")}) {
    ASSERT_OK(dir_->Seen(UUID(1), name, "s", 1));
  }
  auto e = dir_->Get(UUID(1));
  ASSERT_OK(e);
  EXPECT_FALSE(*e);
  ASSERT_OK(dir_->Seen(UUID(1), std::string(32, 'a'), "s", 1));
  EXPECT_EQ(NameKeys(), (std::vector<std::string>{std::string(32, 'a') + "#1"}));
}

TEST_F(DirectoryTest, RenamesKeepOneNameKey) {
  ASSERT_OK(dir_->Seen(UUID(1), "Steve", "s", 1));
  // Both spellings fold to the same name key, so replacing the old key must not remove the new
  // one; the entry itself takes the new spelling.
  ASSERT_OK(dir_->Seen(UUID(1), "steve", "s", 2));
  EXPECT_EQ(NameKeys(), (std::vector<std::string>{"steve#1"}));
  EXPECT_EQ((*dir_->Get(UUID(1)))->name, "steve");

  ASSERT_OK(dir_->Seen(UUID(2), "Alex", "s", 1));
  ASSERT_OK(dir_->Seen(UUID(2), "Sam", "s", 2));
  EXPECT_EQ(NameKeys(), (std::vector<std::string>{"sam#2", "steve#1"}));

  // Names equal under Unicode folding but not in their key form are different keys: the old
  // one goes.
  ASSERT_OK(dir_->Seen(UUID(3), "\xc5\xbf", "s", 1));  // LATIN SMALL LETTER LONG S
  ASSERT_OK(dir_->Seen(UUID(3), "S", "s", 2));
  EXPECT_EQ(NameKeys(), (std::vector<std::string>{"s#3", "sam#2", "steve#1"}));
}

TEST_F(DirectoryTest, ConcurrentRenamesLeaveOnlyTheLastName) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        // The numbers t * 100 + i never repeat across threads, giving 200 distinct names for one
        // player. Which one is stored last depends on scheduling, so the check below compares the
        // surviving key with the entry instead of a fixed name.
        ASSERT_OK(dir_->Seen(UUID(7), "name" + std::to_string(t * 100 + i), "s", i));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto keys = NameKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], (*dir_->Get(UUID(7)))->name + "#7");
}

TEST_F(DirectoryTest, SearchByPrefixIgnoresCase) {
  int n = 1;
  for (const char* name : {"Alice", "bobby", "Alex", "bob", "Carl"}) {
    // UUIDs follow the listing order, which differs from name order: Alice is 1 and Alex is 3, yet
    // Alex must come first in the results.
    ASSERT_OK(dir_->Seen(UUID(n++), name, "s", 1));
  }
  EXPECT_EQ(Names("AL"), (std::vector<std::string>{"Alex", "Alice"}));
  // "bob" precedes "bobby" because the zero byte that ends the name in the key sorts below any
  // further letter.
  EXPECT_EQ(Names("bob"), (std::vector<std::string>{"bob", "bobby"}));
  EXPECT_EQ(Names(""), (std::vector<std::string>{"Alex", "Alice", "bob", "bobby", "Carl"}));
  EXPECT_EQ(Names("", 2), (std::vector<std::string>{"Alex", "Alice"}));
  EXPECT_EQ(Names("zed"), (std::vector<std::string>{}));
}

TEST_F(DirectoryTest, DeleteRemovesBothKeysAndNothingForAnUnseenPlayer) {
  ASSERT_OK(dir_->Seen(UUID(1), "Steve", "s", 1));
  storage::Batch b = db_->NewBatch();
  ASSERT_OK(Delete(*db_, b, UUID(2)));
  EXPECT_TRUE(b.Empty());
  // Delete only fills the batch; the keys disappear at Commit.
  ASSERT_OK(Delete(*db_, b, UUID(1)));
  ASSERT_OK(b.Commit());
  EXPECT_EQ(NameKeys(), (std::vector<std::string>{}));
  EXPECT_FALSE(*dir_->Get(UUID(1)));
}

TEST_F(DirectoryTest, ADamagedEntryIsAnErrorButCanBeDeleted) {
  storage::Batch b = db_->NewBatch();
  // Well-formed JSON whose name has the wrong type. Written straight to the store, it has no name
  // key beside it.
  b.Set(keys::PlayerEntry(UUID(1)), "{\"name\":5}");
  ASSERT_OK(b.Commit());
  auto e = dir_->Get(UUID(1));
  ASSERT_FALSE(e);
  // rfind with position 0 tests for a prefix; the part after the hexadecimal UUID is left open.
  EXPECT_EQ(
      e.error().Message().rfind("player directory entry 11000000000000000000000000000001: ", 0), 0u)
      << e.error().Message();
  storage::Batch d = db_->NewBatch();
  ASSERT_OK(Delete(*db_, d, UUID(1)));
  ASSERT_OK(d.Commit());
  // Get succeeds again because the damaged entry is gone.
  ASSERT_OK(dir_->Get(UUID(1)));
}

}  // namespace
}  // namespace korvane::players
