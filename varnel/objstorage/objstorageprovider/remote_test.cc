/*
 * Checks remote object names and the backing encoding against fixed expectations. The name test
 * pins exact strings, the round trip encodes and decodes both a shared and an external object, and
 * the last test feeds hand-written bytes to the decoder. The literals fix the stored format:
 * changing a tag, the hash or the padding makes them fail.
 */
#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/internal/base/error.h"
#include "varnel/objstorage/objstorageprovider/remote_backing.h"
#include "varnel/objstorage/objstorageprovider/remote_obj_name.h"

namespace varnel::objstorage::objstorageprovider {
namespace {

// Uses num both as the local and as the creator's file number, and leaves the cleanup method at
// its default, which the tests below rely on being reference tracking.
ObjectMetadata Shared(FileType type, uint64_t creator, uint64_t num) {
  ObjectMetadata m;
  m.disk_file_num = DiskFileNum{num};
  m.file_type = type;
  m.remote.creator_id = CreatorID{creator};
  m.remote.creator_file_num = DiskFileNum{num};
  return m;
}

TEST(RemoteObjectNames, SharedAndExternal) {
  ObjectMetadata t = Shared(FileType::kTable, 5, 12);
  EXPECT_EQ(RemoteObjectName(t), "c7d3-5-000012.sst");
  EXPECT_EQ(SharedObjectRefName(t, CreatorID{7}, DiskFileNum{40}),
            "c7d3-5-000012.sst.ref.7.000040");
  EXPECT_EQ(SharedObjectRefPrefix(t), "c7d3-5-000012.sst.ref.");
  ObjectMetadata b = Shared(FileType::kBlob, 5, 12);
  EXPECT_EQ(RemoteObjectName(b), "c7d3-5-000012.blob");
  EXPECT_EQ(SharedObjectRefName(b, CreatorID{7}, DiskFileNum{40}),
            "c7d3-5-000012.blob.ref.7.000040");

  ObjectMetadata e;
  e.file_type = FileType::kTable;
  e.remote.custom_object_name = "ext/a.sst";
  e.remote.cleanup_method = SharedCleanupMethod::kNone;
  EXPECT_EQ(RemoteObjectName(e), "ext/a.sst");
  // The prefix can be built without reference tracking, while the full marker name for the same
  // object panics below.
  EXPECT_EQ(SharedObjectRefPrefix(e), "ext/a.sst.ref.");
  EXPECT_EQ(RemotePath("", "ext/a.sst"), "remote://ext/a.sst");
  EXPECT_EQ(RemotePath("east", "ext/a.sst"), "remote-east://ext/a.sst");
  EXPECT_THROW((void)SharedObjectRefName(e, CreatorID{7}, DiskFileNum{1}), platform::Panic);

  ObjectMetadata bad = Shared(FileType::kManifest, 1, 1);
  EXPECT_THROW((void)RemoteObjectName(bad), platform::Panic);
}

TEST(RemoteObjectBacking, RoundTrip) {
  ObjectMetadata t = Shared(FileType::kTable, 5, 12);
  // The local number now differs from the creator's 12, so a mix-up of the two would show: 40 must
  // come back in the marker to check and 12 as the creator's number, while the decoded object
  // takes the 99 passed in.
  t.disk_file_num = DiskFileNum{40};
  t.remote.locator = "east";
  Result<DecodedBacking> d = DecodeRemoteObjectBacking(FileType::kTable, DiskFileNum{99},
                                                       EncodeRemoteObjectBacking(t, CreatorID{7}));
  ASSERT_OK(d);
  EXPECT_EQ(d->meta.disk_file_num, DiskFileNum{99});
  EXPECT_EQ(d->meta.remote.creator_id, CreatorID{5});
  EXPECT_EQ(d->meta.remote.creator_file_num, DiskFileNum{12});
  EXPECT_EQ(d->meta.remote.locator, "east");
  EXPECT_EQ(d->ref_to_check.creator_id, CreatorID{7});
  EXPECT_EQ(d->ref_to_check.file_num, DiskFileNum{40});

  // No creator is set, so the backing carries zeros for it; decoding accepts them because the
  // custom name is present.
  ObjectMetadata e;
  e.remote.custom_object_name = "ext/a.sst";
  e.remote.cleanup_method = SharedCleanupMethod::kNone;
  d = DecodeRemoteObjectBacking(FileType::kBlob, DiskFileNum{3}, EncodeRemoteObjectBacking(e, {}));
  ASSERT_OK(d);
  EXPECT_TRUE(d->meta.IsExternal());
  EXPECT_FALSE(d->meta.IsShared());
  EXPECT_EQ(d->meta.file_type, FileType::kBlob);
  EXPECT_EQ(d->meta.remote.cleanup_method, SharedCleanupMethod::kNone);
}

// Most cases append one pair to a valid backing, so that the pair alone decides the outcome; those
// about missing fields spell out a shorter backing. Cutting the valid one to 8 bytes leaves the
// marker's creator 7 without its number 40.
TEST(RemoteObjectBacking, DamagedBackings) {
  // tag 1 = 5, tag 2 = 12, tag 3 = 0, tag 4 = (7, 40)
  const std::string good = std::string("\x01\x05\x02\x0c\x03\x00\x04\x07\x28", 9);
  struct Case {
    std::string name;
    std::string buf;
    // Otherwise a part of the expected message, matched as a substring, so wording around it may
    // change.
    std::string err;  // "" decodes
  } cases[] = {
      {"good", good, ""},
      {"optional tag skipped", good + std::string("\x20\x03xyz", 5), ""},
      {"repeated tag overrides", good + std::string("\x01\x09", 2), ""},
      {"required unknown tag", good + std::string("\x41\x00", 2), "unknown tag 65"},
      {"no ref to check", std::string("\x01\x05\x02\x0c\x03\x00", 6),
       "remote object backing missing ref to check"},
      {"no creator", std::string("\x02\x0c\x03\x01", 4),
       "remote object backing missing creator ID"},
      {"no creator file num", std::string("\x01\x05\x03\x01", 4),
       "remote object backing missing creator file num"},
      {"cut inside a pair", good.substr(0, 8), "unexpected end of input"},
      {"cut inside a varint", good + std::string("\x01\x80", 2), "unexpected end of input"},
      {"skipped value longer than input", good + std::string("\x20\x7f", 2),
       "unexpected end of input"},
      {"string longer than input", good + std::string("\x05\xff\xff\xff\xff\x0f", 6),
       "unexpected end of input"},
      {"varint overflow", good + std::string("\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 11),
       "overflows"},
      {"unknown cleanup method", std::string("\x01\x05\x02\x0c\x03\x02", 6),
       "unknown cleanup method 2"},
      {"custom name with ref tracking", good + std::string("\x06\x01x", 3),
       "uses reference tracking"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DecodedBacking> d = DecodeRemoteObjectBacking(FileType::kTable, DiskFileNum{1}, c.buf);
    if (c.err.empty()) {
      EXPECT_OK(d);
      continue;
    }
    // Stops the test here if decoding succeeded, since the lines below need an error to look at.
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().Message().find(c.err), std::string::npos) << d.error().Message();
    // The message alone is not enough: callers can tell damage from other failures only if the
    // error is marked as corruption, including the unknown-tag error, which is built separately.
    EXPECT_TRUE(base::IsCorruptionError(d.error())) << d.error().Message();
  }
}

}  // namespace
}  // namespace varnel::objstorage::objstorageprovider
