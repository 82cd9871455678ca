// Versions: immutable shapes of the store (the seven levels, the same levels restricted to tables
// with range keys, the L0 sub-levels and the blob files), reference counted and linked into the
// version list of the version set. When the last reference goes, the version unlinks itself and
// hands the backings and blob files that nothing holds any more to its deleted callback.
//
// Ownership: a version made by NewInitialVersion or BulkVersionEdit::Apply belongs to its
// creator until it is linked into a list (the list's reference); from then on it deletes itself
// at its last Unref. A version that never gets a reference is simply destroyed.
//
// Thread-safety: Ref/Unref/Refs from any thread; a published version's contents are read
// without locks. The list and the unlinking need the list's mutex (the DB mutex).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync/sync.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/key_bounds.h"
#include "varnel/internal/manifest/blob_file_set.h"
#include "varnel/internal/manifest/level_metadata.h"

namespace varnel::manifest {

// The level of a level or sub-level layer (0 for a sub-level). Panics otherwise.
int LayerLevel(const Layer& l);
// Panics "not an L0 sublevel layer".
int LayerSublevel(const Layer& l);

// The files whose last reference went while versions were released.
struct ObsoleteFiles final : ObsoleteFilesSet {
  std::vector<std::shared_ptr<TableBacking>> table_backings;
  std::vector<std::shared_ptr<PhysicalBlobFile>> blob_files;
  void AddBacking(std::shared_ptr<TableBacking> b) override {
    table_backings.push_back(std::move(b));
  }
  void AddBlob(std::shared_ptr<PhysicalBlobFile> b) override { blob_files.push_back(std::move(b)); }
  size_t Count() const { return table_backings.size() + blob_files.size(); }
};

class VersionList;

class Version {
 public:
  Version() = default;
  Version(const Version&) = delete;
  Version& operator=(const Version&) = delete;

  std::vector<LevelSlice> l0_sublevel_files;  // index 0 the lowest sub-level
  std::array<LevelMetadata, kNumLevels> levels;
  std::array<LevelMetadata, kNumLevels> range_key_levels;
  BlobFileSet blob_files;
  // Called once, with the list's mutex held, when the last reference goes.
  std::function<void(ObsoleteFiles)> deleted;
  struct {
    int64_t marked_for_compaction = 0;
  } stats;
  const base::Comparer* cmp = nullptr;

  int32_t Refs() const { return refs_.load(std::memory_order_acquire); }
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // The last reference unlinks the version under the list's mutex, releases its files into
  // deleted and destroys the version.
  void Unref();
  // As Unref, for callers that hold the list's mutex.
  void UnrefLocked();
  // The next newer version, or the list's root after the newest.
  Version* Next() const { return next_; }

  // Tables of a level that overlap bounds; for L0 the bounds widen until closed under overlap.
  LevelSlice Overlaps(int level, const base::UserKeyBounds& bounds) const;
  // Whether that very table object is in the level.
  bool Contains(int level, const TableMetadata* t) const;
  // Visits the L0 sub-levels (highest first), then levels 1-6, until fn returns false.
  void AllLevelsAndSublevels(const std::function<bool(Layer, const LevelSlice&)>& fn) const;
  // A corruption error naming the first ordering or overlap fault, followed by the version.
  [[nodiscard]] Error CheckOrdering() const;

  std::string String() const;
  std::string DebugString() const;
  std::string DebugStringFormatKey(const base::FormatKey& format_key) const;

 private:
  friend class VersionList;
  // Drops a reference; true for the last one, which must be a linked version's.
  bool DropRef();
  ObsoleteFiles UnrefFiles();
  void Dead();
  std::string Text(const base::FormatKey& format_key, bool verbose) const;

  std::atomic<int32_t> refs_{0};
  VersionList* list_ = nullptr;
  Version* prev_ = nullptr;
  Version* next_ = nullptr;
};

// An empty version with empty levels and blob files.
std::unique_ptr<Version> NewInitialVersion(const base::Comparer* cmp);

// One level or sub-level in its own order; nil or a corruption error.
[[nodiscard]] Error CheckOrdering(const base::Comparer& cmp, Layer layer, LevelIterator it);

// The narrowest bounds covering every table of the slices; unset bounds when there is none.
base::UserKeyBounds KeyRange(const base::Compare& cmp, const std::vector<LevelSlice>& slices);
base::UserKeyBounds ExtendKeyRange(const base::Compare& cmp, base::UserKeyBounds bounds,
                                   const std::vector<LevelSlice>& slices);

// The ring of live versions, oldest first. REQUIRES: the list's mutex for every operation.
class VersionList {
 public:
  VersionList() { root_.prev_ = root_.next_ = &root_; }
  VersionList(const VersionList&) = delete;
  VersionList& operator=(const VersionList&) = delete;

  void Init(platform::sync::Mutex* mu) {
    mu_ = mu;
    root_.prev_ = root_.next_ = &root_;
  }
  bool Empty() const { return root_.next_ == &root_; }
  Version* Front() { return root_.next_; }
  Version* Back() { return root_.prev_; }
  const Version* Root() const { return &root_; }
  // Panics "varnel: version list is inconsistent" when v is already linked.
  void PushBack(Version* v);
  // Panics for the root and for a version of another list.
  void Remove(Version* v);
  platform::sync::Mutex* mu() const { return mu_; }

 private:
  platform::sync::Mutex* mu_ = nullptr;
  Version root_;
};

}  // namespace varnel::manifest
