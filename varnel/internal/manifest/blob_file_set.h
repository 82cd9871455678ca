// The blob files of a version (BlobFileSet, a copy-on-write B-tree by file ID) and of the latest
// version only (CurrentBlobFileSet: the tables referencing each file, running totals, and the
// heuristic that proposes the next blob file to rewrite).
//
// Thread-safety: a BlobFileSet is immutable once its version is published. CurrentBlobFileSet
// has no lock: its users hold the version set's MANIFEST-writer role.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/manifest/btree.h"
#include "varnel/internal/manifest/table_metadata.h"

namespace varnel::manifest {

struct VersionEdit;
class BulkVersionEdit;

class BlobFileSet {
 public:
  BlobFileSet() : tree_(BTreeCmpBlobFileID()) {}
  // Takes one reference on each file.
  static BlobFileSet Make(const std::vector<BlobFileMetadata>& files);

  int64_t Count() const { return tree_.Count(); }
  template <class Fn>
  void All(const Fn& fn) const {
    tree_.All(fn);
  }
  std::shared_ptr<PhysicalBlobFile> LookupPhysical(base::BlobFileID id) const;
  std::optional<base::DiskFileNum> Lookup(base::BlobFileID id) const;

  // While a new version is built. Insert takes a reference; Delete drops one into obsolete.
  Error Insert(const BlobFileMetadata& m) { return tree_.Insert(m); }
  void Delete(base::BlobFileID id, ObsoleteFilesSet& obsolete) {
    tree_.Delete(BlobFileMetadata{id, nullptr}, obsolete);
  }
  BlobFileSet Clone() const {
    BlobFileSet s;
    s.tree_ = tree_.Clone();
    return s;
  }
  void Release(ObsoleteFilesSet& obsolete) { tree_.Release(obsolete); }
  const BTree<BlobFileMetadata>& tree() const { return tree_; }

 private:
  BTree<BlobFileMetadata> tree_;
};

struct AggregateBlobFileStats {
  uint64_t count = 0;
  uint64_t physical_size = 0;
  uint64_t value_size = 0;
  uint64_t referenced_value_size = 0;
  uint64_t references_count = 0;
  std::string String() const;
};

struct BlobRewriteHeuristic {
  std::function<std::chrono::system_clock::time_point()> current_time = [] {
    return std::chrono::system_clock::now();
  };
  std::chrono::nanoseconds minimum_age{0};
};

struct BlobRewriteHeuristicStats {
  int64_t count_files_fully_referenced = 0;
  int64_t count_files_too_recent = 0;
  int64_t count_files_eligible = 0;
  BlobFileMetadata next_eligible;
  double next_eligible_live_pct = 0;
  BlobFileMetadata next_rewrite;
  double next_rewrite_live_pct = 0;
  std::string String() const;
};

class CurrentBlobFileSet {
 public:
  CurrentBlobFileSet() = default;
  CurrentBlobFileSet(const CurrentBlobFileSet&) = delete;
  CurrentBlobFileSet& operator=(const CurrentBlobFileSet&) = delete;

  // From the edits folded at replay, or empty for a new store (bve == nullptr).
  void Init(const BulkVersionEdit* bve, BlobRewriteHeuristic heuristic);
  // Brings the set up to date with an edit about to be written, adding to its deleted blob
  // files every file that loses its last table. Stops at the first failure (assertion errors).
  [[nodiscard]] Error ApplyAndUpdateVersionEdit(VersionEdit* ve);
  AggregateBlobFileStats Stats(BlobRewriteHeuristicStats* out) const;
  std::vector<BlobFileMetadata> Metadatas() const;
  // Sorted by table number.
  std::vector<const TableMetadata*> ReferencingTables(base::BlobFileID id) const;
  std::optional<BlobFileMetadata> ReplacementCandidate();
  std::string String() const;

 private:
  enum class HeapKind : uint8_t { kNone, kCandidates, kRecentlyCreated };
  struct File {
    BlobFileMetadata metadata;
    std::unordered_set<const TableMetadata*> references;
    uint64_t referenced_value_size = 0;
    HeapKind heap = HeapKind::kNone;
    int heap_index = -1;
  };
  // A min-heap that keeps every item's position current.
  struct Heap {
    HeapKind kind;
    std::vector<File*> items;
    bool Less(const File* a, const File* b) const;
    void Swap(int i, int j);
    void Up(int i);
    bool Down(int i);
    void Push(File* f);
    void Remove(File* f);
    void Fix(File* f);
    void Heapify();
  };

  bool FullyReferenced(const File& f) const {
    return f.referenced_value_size >= f.metadata.physical->value_size;
  }
  // Registers a file and counts it in the totals.
  File* AddFile(const BlobFileMetadata& m);
  // Counts t's reference to its blob file; nullptr when the set has no such file.
  File* AddReference(const TableMetadata* t, const BlobReference& r);
  bool OldEnough(const File& f, std::chrono::system_clock::time_point now) const;
  void TakeOutOfHeap(File* f);
  void MoveAgedFiles(std::chrono::system_clock::time_point now);

  std::unordered_map<uint64_t, std::unique_ptr<File>> files_;
  AggregateBlobFileStats stats_;
  BlobRewriteHeuristic heuristic_;
  Heap candidates_{HeapKind::kCandidates, {}};
  Heap recently_created_{HeapKind::kRecentlyCreated, {}};
};

}  // namespace varnel::manifest
