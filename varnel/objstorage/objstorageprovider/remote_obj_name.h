// Names of shared and external objects in a remote store, and of the reference markers that
// stores keep beside shared objects.
//
// A shared object is named by a 16-bit hash of its creator and number (spreading names over the
// store's key space), the creator ID and the creator's number: "c7d3-5-000012.sst". A store that
// uses it keeps the empty marker "<name>.ref.<its creator ID>.<its number>"; listing
// "<name>.ref." finds every store's marker. An external object keeps its custom name.
#pragma once

#include <string>

#include "varnel/objstorage/objstorage.h"

namespace varnel::objstorage::objstorageprovider {

// Panics with "unknown FileType" for a type other than table or blob file.
std::string RemoteObjectName(const ObjectMetadata& meta);

// The marker of the store ref_creator_id that holds meta as number ref_file_num. Panics with
// "ref object used when ref tracking disabled" unless meta uses reference tracking.
std::string SharedObjectRefName(const ObjectMetadata& meta, CreatorID ref_creator_id,
                                DiskFileNum ref_file_num);

// The prefix shared by every store's marker for meta.
std::string SharedObjectRefPrefix(const ObjectMetadata& meta);

// A printable location: "remote://name", or "remote-<locator>://name".
std::string RemotePath(const remote::Locator& locator, const std::string& object_name);

}  // namespace varnel::objstorage::objstorageprovider
