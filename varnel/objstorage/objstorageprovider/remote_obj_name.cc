/*
 * Builds the names under which objects and their markers are found in a remote store. Marker names
 * extend the prefix, which in turn extends the object name, so a change to the object name's
 * format carries through to both.
 */
#include "varnel/objstorage/objstorageprovider/remote_obj_name.h"

namespace varnel::objstorage::objstorageprovider {

namespace errors = platform::errors;

namespace {

// The name without a file-type suffix; "" for an external object.
std::string SharedStem(const ObjectMetadata& meta) {
  const uint64_t id = uint64_t(meta.remote.creator_id);
  const uint64_t num = uint64_t(meta.remote.creator_file_num);
  // Creator 5 and number 12 give 37295 + 210468 = 247763, whose low 16 bits are 0xc7d3. The file
  // type takes no part, so a table and a blob with equal numbers differ only in extension.
  const unsigned h = unsigned((id * 7459 + num * 17539) & 0xffff);
  const char* ext = nullptr;
  switch (meta.file_type) {
    case FileType::kTable:
      ext = "sst";
      break;
    case FileType::kBlob:
      ext = "blob";
      break;
    default:
      platform::ThrowPanic("unknown FileType");
  }
  // Six digits is a minimum width; larger numbers are printed in full.
  return errors::Format("%04x-%llu-%06llu.%s", h, (unsigned long long)id, (unsigned long long)num,
                        ext);
}

}  // namespace

std::string RemoteObjectName(const ObjectMetadata& meta) {
  if (meta.IsExternal()) return meta.remote.custom_object_name;
  return SharedStem(meta);
}

std::string SharedObjectRefName(const ObjectMetadata& meta, CreatorID ref_creator_id,
                                DiskFileNum ref_file_num) {
  if (meta.remote.cleanup_method != SharedCleanupMethod::kRefTracking) {
    platform::ThrowPanic("ref object used when ref tracking disabled");
  }
  return errors::Format("%s%llu.%06llu", SharedObjectRefPrefix(meta).c_str(),
                        (unsigned long long)ref_creator_id, (unsigned long long)ref_file_num);
}

std::string SharedObjectRefPrefix(const ObjectMetadata& meta) {
  return RemoteObjectName(meta) + ".ref.";
}

std::string RemotePath(const remote::Locator& locator, const std::string& object_name) {
  if (locator.empty()) return "remote://" + object_name;
  return "remote-" + locator + "://" + object_name;
}

}  // namespace varnel::objstorage::objstorageprovider
