// The backings that virtual tables of the latest version use: per backing the tables using it,
// the protections holding it and the tables' total size, plus the set of backings nothing uses
// any more (the version set drops them with its next edit).
//
// Thread-safety: none of its own; every caller holds the DB mutex. Misuse panics.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "varnel/internal/manifest/table_metadata.h"

namespace varnel::manifest {

class VirtualBackings {
 public:
  // Registers a backing with no users and takes one reference on it.
  void AddAndRef(const std::shared_ptr<TableBacking>& backing);
  // Unregisters an unused backing; the caller drops the reference AddAndRef took.
  void Remove(base::DiskFileNum n);
  void AddTable(const TableMetadata& t);
  void RemoveTable(const TableMetadata& t);
  void Protect(base::DiskFileNum n);
  void Unprotect(base::DiskFileNum n);

  std::pair<int, uint64_t> Stats() const { return {int(m_.size()), total_size_}; }
  // (use count, virtualized size).
  std::pair<int32_t, uint64_t> Usage(base::DiskFileNum n) const;
  // By disk file number.
  std::vector<std::shared_ptr<TableBacking>> Unused() const;
  std::shared_ptr<TableBacking> Get(base::DiskFileNum n) const;
  void ForEach(const std::function<void(const std::shared_ptr<TableBacking>&)>& fn) const;
  std::vector<base::DiskFileNum> DiskFileNums() const;
  std::vector<std::shared_ptr<TableBacking>> Backings() const;
  std::string String() const;

 private:
  struct BackingWithMetadata {
    std::shared_ptr<TableBacking> backing;
    int32_t use_count = 0;
    int32_t protection_count = 0;
    uint64_t virtualized_size = 0;
    bool InUse() const { return use_count > 0 || protection_count > 0; }
  };
  BackingWithMetadata& MustGet(base::DiskFileNum n);
  const BackingWithMetadata& MustGet(base::DiskFileNum n) const;
  // The backing of a virtual table; panics for a physical one.
  BackingWithMetadata& MustGetVirtual(const TableMetadata& t);

  std::unordered_map<uint64_t, BackingWithMetadata> m_;
  std::unordered_set<TableBacking*> unused_;
  uint64_t total_size_ = 0;
};

}  // namespace varnel::manifest
