/*
 * Tests the byte range copy, the rules that tie an object's remote fields together, and the choice
 * of levels that create shared objects. Recorder plays both ends of a copy and notes offsets and
 * sizes, so the chunking can be checked without real data.
 */
#include "varnel/objstorage/objstorage.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/testutil/testutil.h"

namespace varnel::objstorage {
namespace {

// Records the reads and writes of Copy; fails the read whose index is fail_read.
struct Recorder final : ReadHandle, Writable {
  std::vector<std::pair<int64_t, size_t>> reads;
  std::vector<size_t> writes;
  // No index equals -1, so by default every read succeeds.
  int fail_read = -1;
  Error Close() override { return {}; }
  Error ReadAt(base::Context*, std::span<char> p, int64_t off) override {
    // A failed read is not recorded, so reads holds the successful ones.
    if (int(reads.size()) == fail_read) return platform::errors::New("read failed");
    reads.emplace_back(off, p.size());
    return {};
  }
  void RecordCacheHit(base::Context*, int64_t, int64_t) override {}
  void SetupForCompaction() override {}
  Error Write(std::string_view p) override {
    writes.push_back(p.size());
    return {};
  }
  Error Finish() override { return {}; }
  void Abort() override {}
};

TEST(Copy, StepsThroughOneBuffer) {
  Recorder r;
  ASSERT_OK(Copy(nullptr, r, r, 0, 0));
  EXPECT_TRUE(r.reads.empty());
  EXPECT_TRUE(r.writes.empty());

  // Starting at 10 shows that offsets count from the given offset; the last chunk is 600000 - 2 *
  // 262144 = 75712.
  ASSERT_OK(Copy(nullptr, r, r, 10, 600000));
  EXPECT_EQ(r.reads, (std::vector<std::pair<int64_t, size_t>>{
                         {10, 262144}, {10 + 262144, 262144}, {10 + 524288, 75712}}));
  EXPECT_EQ(r.writes, (std::vector<size_t>{262144, 262144, 75712}));

  Recorder f;
  f.fail_read = 1;
  Error err = Copy(nullptr, f, f, 0, 600000);
  EXPECT_EQ(err.Message(), "read failed");
  // The first chunk was written before the second read failed, and nothing follows it.
  EXPECT_EQ(f.writes.size(), 1u);
}

TEST(ObjectMetadata, KindsAndValidity) {
  ObjectMetadata local{DiskFileNum{5}, FileType::kTable, {}};
  EXPECT_FALSE(local.IsRemote());
  local.AssertValid();

  ObjectMetadata ext = local;
  ext.remote.custom_object_name = "obj";
  EXPECT_TRUE(ext.IsExternal());
  EXPECT_TRUE(ext.IsRemote());
  EXPECT_FALSE(ext.IsShared());
  EXPECT_THROW(ext.AssertValid(), platform::Panic);  // no storage

  ObjectMetadata bad = local;
  // A locator alone does not make an object remote, so this one is judged as local and its remote
  // part must be empty.
  bad.remote.locator = "x";
  try {
    bad.AssertValid();
    FAIL();
  } catch (const platform::Panic& p) {
    // Matched by prefix, because the rest of the message prints the fields.
    EXPECT_EQ(p.message.rfind("meta.Remote not empty: ", 0), 0u) << p.message;
  }

  ObjectMetadata shared = local;
  shared.remote.creator_id = CreatorID{7};
  try {
    shared.AssertValid();
    FAIL();
  } catch (const platform::Panic& p) {
    // Storage is unset too, but the creator number is checked first.
    EXPECT_EQ(p.message, "CreatorFileNum not set");
  }

  EXPECT_EQ(String(CreatorID{0}), "0");
  EXPECT_FALSE(IsSet(CreatorID{0}));
}

TEST(Remote, ShouldCreateShared) {
  using remote::CreateOnSharedStrategy;
  EXPECT_FALSE(remote::ShouldCreateShared(CreateOnSharedStrategy::kNone, 6));
  EXPECT_FALSE(remote::ShouldCreateShared(CreateOnSharedStrategy::kLower, 4));
  // Level 5 is the first that kLower accepts; level 4 above is refused.
  EXPECT_TRUE(remote::ShouldCreateShared(CreateOnSharedStrategy::kLower, 5));
  EXPECT_TRUE(remote::ShouldCreateShared(CreateOnSharedStrategy::kAll, 0));
  EXPECT_THROW(remote::ShouldCreateShared(CreateOnSharedStrategy(9), 0), platform::Panic);
}

}  // namespace
}  // namespace varnel::objstorage
