/*
 * Helpers that work the same for local, shared and external objects. The metadata checks derive an
 * object's kind from its remote fields, Copy streams a byte range from a read handle to a
 * writable, and the predicates at the end ask a provider for the metadata and test its kind.
 */
#include "varnel/objstorage/objstorage.h"

#include <algorithm>
#include <string>
#include <vector>

namespace varnel::objstorage {

std::string String(CreatorID id) { return std::to_string(uint64_t(id)); }

// True just when every field still has its default; a cleanup method of kNone alone makes it
// false.
bool ObjectMetadata::RemoteInfo::Empty() const {
  return !IsSet(creator_id) && creator_file_num == DiskFileNum{0} && custom_object_name.empty() &&
         cleanup_method == SharedCleanupMethod::kRefTracking && locator.empty() &&
         storage == nullptr;
}

std::string ObjectMetadata::RemoteInfo::String() const {
  return platform::errors::Format(
      "{CreatorID:%llu CreatorFileNum:%s CustomObjectName:\"%s\" CleanupMethod:%d "
      "Locator:\"%s\" Storage:%s}",
      (unsigned long long)creator_id, base::String(creator_file_num).c_str(),
      custom_object_name.c_str(), int(cleanup_method), locator.c_str(), storage ? "set" : "<nil>");
}

void ObjectMetadata::AssertValid() const {
  if (!IsRemote()) {
    if (!remote.Empty()) platform::Panicf("meta.Remote not empty: %s", remote.String().c_str());
    return;
  }
  // External objects are found by name, so they need no creator number.
  if (!IsExternal() && remote.creator_file_num == DiskFileNum{0}) {
    platform::ThrowPanic("CreatorFileNum not set");
  }
  // A value cast from a raw byte can lie outside the enum.
  if (uint8_t(remote.cleanup_method) > 1) {
    platform::Panicf("invalid CleanupMethod %d", int(remote.cleanup_method));
  }
  if (remote.storage == nullptr) platform::ThrowPanic("Storage not set");
}

Error Copy(base::Context* ctx, ReadHandle& in, Writable& out, uint64_t offset, uint64_t length) {
  constexpr uint64_t kBufSize = 256 << 10;
  if (length == 0) return {};
  std::vector<char> buf(std::min(kBufSize, length));
  for (uint64_t done = 0; done < length;) {
    // The last step takes the remainder: 300000 bytes go as 262144 and then 37856.
    uint64_t n = std::min(kBufSize, length - done);
    std::span<char> p(buf.data(), n);
    if (Error err = in.ReadAt(ctx, p, int64_t(offset + done)); err) return err;
    // Chunks written before a failure stay in out, so the caller still has to end it.
    if (Error err = out.Write(std::string_view(p.data(), p.size())); err) return err;
    done += n;
  }
  return {};
}

bool IsLocalTable(Provider& p, DiskFileNum num) {
  Result<ObjectMetadata> m = p.Lookup(FileType::kTable, num);
  // False also covers an unknown number or one of another type, so it does not prove the table is
  // remote.
  return m && !m->IsRemote();
}

bool IsLocalBlobFile(Provider& p, DiskFileNum num) {
  Result<ObjectMetadata> m = p.Lookup(FileType::kBlob, num);
  return m && !m->IsRemote();
}

bool IsExternalTable(Provider& p, DiskFileNum num) {
  Result<ObjectMetadata> m = p.Lookup(FileType::kTable, num);
  return m && m->IsExternal();
}

}  // namespace varnel::objstorage
