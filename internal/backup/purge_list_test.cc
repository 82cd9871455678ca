/*
 * Checks the purge list from parsing text, through rewriting it against a real store, to sealing
 * and opening it with age keys. The parser tests work on strings alone; the WritePurgeListTest
 * fixture opens a store in a temporary directory and plants purge marks in it as raw keys. Most
 * file expectations compare the complete text, so the header, the order of entries and the time
 * format are pinned together. The encryption tests also check that refused calls leave existing
 * files as they were.
 */
#include "internal/backup/purge_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/keys/keys.h"
#include "internal/storage/db.h"
#include "platform/testutil/testutil.h"

namespace korvane::backup {
namespace {

namespace errors = platform::errors;

// The same player as kACanon, written without hyphens. It sorts before kBCanon, so expected files
// list it first.
constexpr char kA[] = "0123456789abcdef0123456789abcdef";
constexpr char kACanon[] = "01234567-89ab-cdef-0123-456789abcdef";
constexpr char kBCanon[] = "ffffffff-0000-0000-0000-000000000001";
const std::string kHeader = std::string(kPurgeListHeader) + "\n";

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Dereferences the result unchecked, so it takes valid 32-digit text only.
std::string Bytes(std::string_view hex32) { return *ParseHexUUID(hex32); }

TEST(PurgeList, ParsesLooselyAndFormatsCanonically) {
  // The first and last entries are one player in two spellings, and the later line wins:
  // 00:00:00.750 at +02:00 becomes 22:00:00Z on the day before, with the fraction dropped.
  auto list = ParsePurgeList(
      "# header\n"
      "\n"
      "   # indented comment\n"
      "0123456789ABCDEF0123456789ABCDEF 2024-05-01T10:00:00Z\n"
      "ffffffff-0000-0000-0000-000000000001   not a time  \n"
      "01234567-89ab-cdef-0123-456789abcdef 2024-05-02T00:00:00.750+02:00\n");
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(kBCanon), kZeroTimeMs);
  EXPECT_EQ(FormatPurgeList(*list),
            kHeader + kACanon + " 2024-05-01T22:00:00Z\n" + kBCanon + " 0001-01-01T00:00:00Z\n");
}

TEST(PurgeList, RefusesBadLines) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"# c\n\nnot-a-uuid 2024-01-01T00:00:00Z\n",
       "purge list line 3: \"not-a-uuid\" is not a UUID"},
      {"0123456789abcdef0123456789abcde 2024-01-01T00:00:00Z\n",
       "purge list line 1: \"0123456789abcdef0123456789abcde\" is not a UUID"},
      {"# " + std::string(64 << 10, 'x') + "\n", "purge list line 1: longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    auto list = ParsePurgeList(c.text);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Message(), c.want);
  }
  EXPECT_FALSE(ParseHexUUID("0123456789abcdef0123456789abcdeg"));
  EXPECT_FALSE(ParseHexUUID("0123456789abcdef"));
}

class WritePurgeListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::DB::Open(tmp_.Join("db"), {});
    ASSERT_OK(db);
    db_ = std::move(*db);
  }
  void TearDown() override { ASSERT_OK(db_->Close()); }
  // Plants a purge mark directly in the store. The loop fills the value from its last byte to its
  // first, so 5 becomes seven zero bytes and then 05. The key text is not checked, which lets a
  // test plant a malformed one.
  void Mark(std::string_view hex32, int64_t ms) {
    std::string v(8, '\0');
    for (int i = 7; i >= 0; i--, ms >>= 8) v[i] = static_cast<char>(ms & 0xff);
    storage::Batch b = db_->NewBatch();
    b.Set(keys::Meta("purged/" + std::string(hex32)), v);
    ASSERT_OK(b.Commit());
  }
  std::string List() { return ReadFile(tmp_.Join(kPurgeListFile)); }

  // Declared before db_, so the directory outlives the store: members are destroyed in reverse
  // order.
  platform::testutil::TempDir tmp_;
  std::unique_ptr<storage::DB> db_;
};

TEST_F(WritePurgeListTest, MergesFileMarksAndNewPlayers) {
  // Nothing known: no file.
  ASSERT_OK(WritePurgeList(*db_, tmp_.path(), {}, 0));
  EXPECT_TRUE(errors::IsNotExist(ReadPurgeList(tmp_.Join(kPurgeListFile)).error()));

  // The 999 milliseconds are dropped: 1'700'000'000 seconds is 22:13:20.
  ASSERT_OK(WritePurgeList(*db_, tmp_.path(), {Bytes(kA)}, 1'700'000'000'999));
  EXPECT_EQ(List(), kHeader + kACanon + " 2023-11-14T22:13:20Z\n");

  // A player already listed keeps its time; a store mark's time wins over the file's; marks
  // that do not decode are passed over.
  Mark("ffffffff000000000000000000000001", 1'000'000'000'000);
  // Neither this key, which is not 32 digits, nor the five-byte value below may add a line or fail
  // the rewrite.
  Mark("xyz", 5);
  storage::Batch b = db_->NewBatch();
  b.Set(keys::Meta("purged/0123456789abcdef0123456789abcdee"), "short");
  ASSERT_OK(b.Commit());
  ASSERT_OK(WritePurgeList(*db_, tmp_.path(), {Bytes(kA)}, 1'800'000'000'000));
  EXPECT_EQ(List(),
            kHeader + kACanon + " 2023-11-14T22:13:20Z\n" + kBCanon + " 2001-09-09T01:46:40Z\n");
  // With no players given, the mark alone moves this player from the file's 2023 time to 2020.
  Mark(kA, 1'600'000'000'000);
  ASSERT_OK(WritePurgeList(*db_, tmp_.path(), {}, 0));
  EXPECT_EQ(List(),
            kHeader + kACanon + " 2020-09-13T12:26:40Z\n" + kBCanon + " 2001-09-09T01:46:40Z\n");
}

TEST_F(WritePurgeListTest, ABadLineBlocksEveryRewrite) {
  const std::string bad = kHeader + "nonsense\n";
  std::ofstream(tmp_.Join(kPurgeListFile)) << bad;
  auto err = WritePurgeList(*db_, tmp_.path(), {Bytes(kA)}, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "purge list line 2: \"nonsense\" is not a UUID");
  EXPECT_EQ(List(), bad);
}

TEST(EncryptPurgeList, WritesOnlyANewFile) {
  platform::testutil::TempDir tmp;
  auto id = platform::age::X25519Identity::Generate();
  ASSERT_OK(id);
  const std::string list = tmp.Join(kPurgeListFile), victim = tmp.Join("victim");
  // The temporary stream is destroyed at the end of the statement, which writes the text out
  // before the list is read.
  std::ofstream(list) << kHeader + kACanon + " 2020-01-01T00:00:00Z\n";
  std::ofstream(victim) << "keep";
  const std::string link = tmp.Join("link.age"), file = tmp.Join("file.age");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  std::ofstream(file) << "there";
  // A link is not followed, a file is not truncated: both stay as they were.
  EXPECT_FALSE(EncryptPurgeList(list, link, id->recipient()).has_value());
  EXPECT_FALSE(EncryptPurgeList(list, file, id->recipient()).has_value());
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_EQ(ReadFile(file), "there");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST(DecryptPurgeList, MergesIntoTheListThere) {
  platform::testutil::TempDir tmp;
  auto id = platform::age::X25519Identity::Generate();
  ASSERT_OK(id);
  const std::string uploaded = tmp.Join("up.txt"), sealed = tmp.Join("up.txt.age");
  const std::string plain = tmp.Join(kPurgeListFile);

  // Nothing to encrypt without a list.
  auto none = EncryptPurgeList(uploaded, sealed, id->recipient());
  ASSERT_OK(none);
  // A missing list is a false value, not an error.
  EXPECT_FALSE(*none);

  const std::string older = kHeader + kACanon + " 2020-01-01T00:00:00Z\n";
  std::ofstream(uploaded) << older;
  // The same output path as in the call above works only because that call created nothing there.
  auto sealed_ok = EncryptPurgeList(uploaded, sealed, id->recipient());
  ASSERT_OK(sealed_ok);
  ASSERT_TRUE(*sealed_ok);

  // No list here: the uploaded one as it is.
  ASSERT_OK(DecryptPurgeList(sealed, plain, *id));
  EXPECT_EQ(ReadFile(plain), older);

  // A newer local list loses no player and keeps its own times.
  const std::string local =
      kHeader + kACanon + " 2021-01-01T00:00:00Z\n" + kBCanon + " 2022-01-01T00:00:00Z\n";
  std::ofstream(plain, std::ios::trunc) << local;
  // Player A is in both lists and keeps the local 2021 over the uploaded 2020; player B, known
  // only locally, stays.
  ASSERT_OK(DecryptPurgeList(sealed, plain, *id));
  EXPECT_EQ(ReadFile(plain), local);

  // A local list that does not parse stays untouched.
  std::ofstream(plain, std::ios::trunc) << "garbage\n";
  EXPECT_TRUE(DecryptPurgeList(sealed, plain, *id));
  EXPECT_EQ(ReadFile(plain), "garbage\n");

  // Another key cannot read it.
  auto other = platform::age::X25519Identity::Generate();
  ASSERT_OK(other);
  // With the unparsable list gone, only the wrong key can make the next call fail, and the last
  // check shows that the failure created no file.
  std::remove(plain.c_str());
  EXPECT_TRUE(DecryptPurgeList(sealed, plain, *other));
  EXPECT_TRUE(errors::IsNotExist(ReadPurgeList(plain).error()));
}

}  // namespace
}  // namespace korvane::backup
