/*
 * Carries a file's record from the zombie set to the deletion lists and keeps counts and byte
 * totals on the way. Extract gives back what Add stored under a file number, AsObsoleteFile turns
 * that into a deletion record, and MergeObsoleteFiles folds such records into a sorted list. The
 * stats functions total records separately for all files and for local ones.
 */
#include "varnel/obsolete_files.h"

#include <algorithm>
#include <cinttypes>

#include "platform/errors/errors.h"

namespace varnel {

std::vector<ObsoleteFile> MergeObsoleteFiles(std::vector<ObsoleteFile> list,
                                             std::vector<ObsoleteFile> more) {
  if (more.empty()) return list;
  list.reserve(list.size() + more.size());
  for (ObsoleteFile& f : more) list.push_back(std::move(f));
  // std::unique drops only adjacent repeats, so equal numbers must first be sorted side by side:
  // 3, 7, 9 plus 8, 1, 7, 1 becomes 1, 1, 3, 7, 7, 8, 9 and then 1, 3, 7, 8, 9. Which of two
  // records with one number survives is unspecified, as std::sort is not stable.
  std::sort(list.begin(), list.end(), CmpObsoleteFileNumbers);
  auto last = std::unique(
      list.begin(), list.end(),
      [](const ObsoleteFile& a, const ObsoleteFile& b) { return a.file_num == b.file_num; });
  list.erase(last, list.end());
  return list;
}

void ObsoleteObjectStats::Add(const ObsoleteObjectStats& o) {
  tables_local.Add(o.tables_local);
  tables_all.Add(o.tables_all);
  blob_files_local.Add(o.blob_files_local);
  blob_files_all.Add(o.blob_files_all);
}

void ObsoleteObjectStats::Sub(const ObsoleteObjectStats& o) {
  tables_local.Sub(o.tables_local);
  tables_all.Sub(o.tables_all);
  blob_files_local.Sub(o.blob_files_local);
  blob_files_all.Sub(o.blob_files_all);
}

std::pair<CountAndSize, CountAndSize> CalculateObsoleteObjectStats(
    const std::vector<ObsoleteFile>& files) {
  CountAndSize all, local;
  for (const ObsoleteFile& f : files) {
    all.count++;
    all.size += f.file_size;
    if (f.is_local) {
      local.count++;
      local.size += f.file_size;
    }
  }
  return {all, local};
}

ObsoleteFile ObjectInfo::AsObsoleteFile(std::shared_ptr<vfs::FS> fs, base::FileType type,
                                        std::string_view dir) const {
  ObsoleteFile f;
  f.file_type = type;
  // The path must be built before the next line moves fs away and leaves it null.
  f.path = base::MakeFilepath(*fs, dir, type, file_info.file_num);
  f.fs = std::move(fs);
  f.file_num = file_info.file_num;
  f.file_size = file_info.file_size;
  f.is_local = is_local;
  return f;
}

void ZombieObjects::Add(const ObjectInfo& obj) {
  // emplace does not overwrite, so a repeated number panics with the stored record and the totals
  // unchanged.
  auto [it, inserted] = objs_.emplace(obj.file_info.file_num, obj);
  if (!inserted) {
    platform::Panicf("zombie object %s already exists",
                     base::String(obj.file_info.file_num).c_str());
  }
  total_size_ += obj.file_info.file_size;
  if (obj.is_local) {
    local_size_ += obj.file_info.file_size;
    local_count_++;
  }
}

void ZombieObjects::AddMetadata(const objstorage::ObjectMetadata& meta, uint64_t size) {
  Add(ObjectInfo{
      .file_info = {.file_num = meta.disk_file_num, .file_size = size},
      .is_local = !objstorage::IsSet(meta.remote.creator_id) && !meta.IsExternal(),
  });
}

ObjectInfo ZombieObjects::Extract(base::DiskFileNum num) {
  auto it = objs_.find(num);
  if (it == objs_.end()) {
    platform::Panicf("zombie object %s not found", base::String(num).c_str());
  }
  ObjectInfo obj = it->second;
  uint64_t size = obj.file_info.file_size;
  // Both checks run before anything changes, so a panic leaves the set intact and the unsigned
  // size subtractions below cannot wrap.
  if (size > total_size_) {
    platform::Panicf("zombie object %s size %" PRIu64 " is greater than total size %" PRIu64,
                     base::String(num).c_str(), size, total_size_);
  }
  if (obj.is_local && size > local_size_) {
    platform::Panicf("zombie object %s size %" PRIu64 " is greater than local size %" PRIu64,
                     base::String(num).c_str(), size, local_size_);
  }
  objs_.erase(it);
  total_size_ -= size;
  if (obj.is_local) {
    local_size_ -= size;
    local_count_--;
  }
  return obj;
}

}  // namespace varnel
