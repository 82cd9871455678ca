// The remote object backing: the description of a remote object that one store hands another so
// that it can attach the object.
//
// Encoding: (tag, value) pairs; tags and numbers are unsigned varints, strings a varint length
// and the bytes. Written in this order:
//
//   1 creator ID                 always
//   2 creator file number        always
//   3 cleanup method             always
//   4 encoding store's creator ID, then the object's number in that store
//                                with reference tracking: the origin's marker to check
//   5 locator                    when not empty
//   6 custom object name         when not empty
//
// Readers skip unknown tags without bit 0x40 (each followed by a varint length and that many
// bytes) and refuse unknown tags with it.
#pragma once

#include <string>
#include <string_view>

#include "varnel/objstorage/objstorage.h"

namespace varnel::objstorage::objstorageprovider {

// The marker of the store that made a backing; the attaching store checks it still exists.
struct RefToCheck {
  CreatorID creator_id{0};
  DiskFileNum file_num{0};
};

struct DecodedBacking {
  ObjectMetadata meta;  // remote.storage is not set
  RefToCheck ref_to_check;
};

// own_creator_id and meta.disk_file_num name the encoding store's marker (reference tracking).
std::string EncodeRemoteObjectBacking(const ObjectMetadata& meta, CreatorID own_creator_id);

// Decodes a backing into metadata numbered num of type type. Every damaged or contradictory
// backing is a corruption error: one cut off inside a pair, with an unknown required tag,
// without its creator, without the marker to check under reference tracking, with a cleanup
// method that does not exist, or with a custom object name under reference tracking (external
// objects are never deleted, and a release must not delete an object named by foreign bytes).
[[nodiscard]] Result<DecodedBacking> DecodeRemoteObjectBacking(FileType type, DiskFileNum num,
                                                               std::string_view buf);

}  // namespace varnel::objstorage::objstorageprovider
