// The remote object catalog: the durable list, in the store directory, of the remote objects
// the store holds and of its creator ID. Local objects are not recorded: the directory listing
// finds them.
//
// The catalog is a log of edits in files "REMOTE-OBJ-CATALOG-%06d", written as records of the
// chunked log format (one edit a record, each synced when written); the marker
// "remote-obj-catalog" names the current file, whose first record is a snapshot of the whole
// catalog. A torn final record (a crash in the middle of a write) ends the log; damage with a
// valid chunk after it is corruption and fails the open.
//
// Thread-safety: SetCreatorID, ApplyBatch and Checkpoint may be called concurrently; Open and
// Close run while nothing else uses the catalog.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "varnel/objstorage/objstorage.h"
#include "varnel/record/record.h"
#include "varnel/vfs/atomicfs/marker.h"
#include "varnel/vfs/vfs.h"

namespace varnel::objstorage::remoteobjcat {

// ObjectMetadata without the open store handle.
struct RemoteObjectMetadata {
  DiskFileNum file_num{0};
  FileType file_type = FileType::kTable;
  CreatorID creator_id{0};
  DiskFileNum creator_file_num{0};
  SharedCleanupMethod cleanup_method = SharedCleanupMethod::kRefTracking;
  remote::Locator locator;
  std::string custom_object_name;
  friend bool operator==(const RemoteObjectMetadata&, const RemoteObjectMetadata&) = default;
};

// One record of the catalog.
//
// Encoding: tagged fields, every tag and number an unsigned varint, strings a varint length and
// the bytes:
//   1 new object:   file num, object type (1 table, 2 blob file), creator ID, creator file num,
//                   cleanup method, then sub-fields (4 locator, 5 custom object name), then 0
//   2 deleted object: file num
//   3 creator ID (only when non-zero)
struct VersionEdit {
  std::vector<RemoteObjectMetadata> new_objects;
  std::vector<DiskFileNum> deleted_objects;
  CreatorID creator_id{0};

  // Fails for a file type that is neither table nor blob file.
  [[nodiscard]] Error Encode(std::string* out) const;
  // Appends what rec holds to the edit. A cut-off or damaged record is a corruption error.
  [[nodiscard]] Error Decode(std::string_view rec);
};

// Edits gathered between syncs of the provider.
class Batch {
 public:
  void AddObject(RemoteObjectMetadata meta) { edit_.new_objects.push_back(std::move(meta)); }
  void DeleteObject(DiskFileNum num) { edit_.deleted_objects.push_back(num); }
  void Reset() {
    edit_.new_objects.clear();
    edit_.deleted_objects.clear();
  }
  bool IsEmpty() const { return edit_.new_objects.empty() && edit_.deleted_objects.empty(); }
  // Copies the objects and deletions; the creator ID is neither copied nor taken.
  Batch Copy() const;
  void Append(const Batch& other);
  const VersionEdit& edit() const { return edit_; }

 private:
  VersionEdit edit_;
};

struct CatalogContents {
  CreatorID creator_id{0};
  std::vector<RemoteObjectMetadata> objects;  // by file num ascending
};

class Catalog {
 public:
  static constexpr std::string_view kCatalogFilenameBase = "REMOTE-OBJ-CATALOG";
  static constexpr std::string_view kMarkerName = "remote-obj-catalog";

  // Loads the catalog of dirname. No file is written until the first edit, which starts a new
  // catalog file.
  [[nodiscard]] static Result<std::unique_ptr<Catalog>> Open(std::shared_ptr<vfs::FS> fs,
                                                             std::string dirname,
                                                             CatalogContents* contents);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Fixes the creator ID once; setting the same value again succeeds and writes nothing.
  [[nodiscard]] Error SetCreatorID(CreatorID id);
  // Writes the batch durably and applies it; on failure nothing changes in memory.
  [[nodiscard]] Error ApplyBatch(const Batch& b);
  // Copies the current catalog file into dir of fs and points a marker there at it.
  [[nodiscard]] Error Checkpoint(std::shared_ptr<vfs::FS> fs, const std::string& dir);
  [[nodiscard]] Error Close();

 private:
  Catalog(std::shared_ptr<vfs::FS> fs, std::string dirname);
  class FileOutput;

  Error LoadFromCatalogFile(const std::string& filename);
  void ApplyLocked(const VersionEdit& e);
  Error WriteToCatalogFileLocked(const VersionEdit& e);
  Error CreateNewCatalogFileLocked();
  Error CloseCatalogFileLocked();

  std::shared_ptr<vfs::FS> fs_;
  std::string dirname_;

  std::mutex mu_;
  CreatorID creator_id_{0};
  std::unordered_map<uint64_t, RemoteObjectMetadata> objects_;
  std::unique_ptr<atomicfs::Marker> marker_;
  std::unique_ptr<FileOutput> catalog_file_;
  std::unique_ptr<record::Writer> catalog_rec_writer_;
  record::RotationHelper rotation_helper_;  // counted in objects
  std::string catalog_filename_;
};

// "REMOTE-OBJ-CATALOG-%06d"
std::string MakeCatalogFilename(uint64_t iter);

}  // namespace varnel::objstorage::remoteobjcat
