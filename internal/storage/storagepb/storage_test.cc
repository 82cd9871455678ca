/*
 * Pins the stored form of the protobuf messages: the exact bytes of serialized records and the
 * names and counts in the file descriptor. Data already on disk depends on these bytes, so a
 * failure here means that the schema's encoding has changed.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/storage/storagepb/storage.pb.h"

namespace korvane::storage::v1 {
namespace {

TEST(StoredMessagesTest, ZeroRecordIsNoBytes) {
  StoredRecord zero;
  EXPECT_EQ(zero.SerializeAsString(), "");
  StoredRecord back;
  back.set_version(7);
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.version(), 0u);  // ParseFromString clears first
}

TEST(StoredMessagesTest, RepeatedScalarsArePacked) {
  StoredTransaction txn;
  // 300 needs two varint bytes, ac 02 (44 with the continuation bit, then 2 * 128), so three
  // versions take 4 bytes.
  for (uint64_t v : {1, 2, 300}) txn.add_versions(v);
  for (bool e : {true, false, true}) txn.add_existed(e);
  // One length-delimited field each: tag, length, elements.
  EXPECT_EQ(txn.SerializeAsString(), std::string("\x1a\x04\x01\x02\xac\x02"
                                                 "\x22\x03\x01\x00\x01",
                                                 11));
}

TEST(StoredMessagesTest, FileShape) {
  const auto* file = StoredRecord::descriptor()->file();
  EXPECT_EQ(file->name(), "storage.proto");
  EXPECT_EQ(file->package(), "korvane.storage.v1");
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->message_type_count(), 8);
  // A map field is a repeated nested entry message, hence the generated name BeforeEntry.
  EXPECT_EQ(StoredHistory::descriptor()->FindFieldByName("before")->message_type()->full_name(),
            "korvane.storage.v1.StoredHistory.BeforeEntry");
  EXPECT_EQ(StoredToken::descriptor()->FindFieldByName("grants")->message_type()->full_name(),
            "korvane.v1.Grant");
}

}  // namespace
}  // namespace korvane::storage::v1
