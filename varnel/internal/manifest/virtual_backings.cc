/*
 * Tracks which backing files virtual tables still need. Each backing has a record under its disk
 * file number, with a count of tables, a count of protections and the summed size of those tables.
 * A backing enters through AddAndRef as unused, leaves the unused set on its first table or
 * protection, and returns when both counts are back at zero; only then can Remove drop it. Calls
 * that break this order panic.
 */
#include "varnel/internal/manifest/virtual_backings.h"

#include <algorithm>

#include "platform/errors/errors.h"

namespace varnel::manifest {

using platform::Panicf;
using platform::ThrowPanic;

namespace {
[[noreturn]] void AssertionFailed(const Error& err) { ThrowPanic(err.Message()); }
}  // namespace

VirtualBackings::BackingWithMetadata& VirtualBackings::MustGet(base::DiskFileNum n) {
  auto it = m_.find(uint64_t(n));
  if (it == m_.end()) Panicf("unknown backing %s", base::String(n).c_str());
  return it->second;
}

// The cast is sound because the lookup changes nothing and the result is const again.
const VirtualBackings::BackingWithMetadata& VirtualBackings::MustGet(base::DiskFileNum n) const {
  return const_cast<VirtualBackings*>(this)->MustGet(n);
}

void VirtualBackings::AddAndRef(const std::shared_ptr<TableBacking>& backing) {
  // The reference is taken before the duplicate test, as callers account for it either way.
  backing->Ref();
  uint64_t n = uint64_t(backing->disk_file_num);
  // A duplicate panics before the map, the total or the unused set is touched.
  if (m_.contains(n)) ThrowPanic("varnel: trying to add an existing file backing");
  m_.emplace(n, BackingWithMetadata{backing});
  total_size_ += backing->size;
  // A raw pointer is enough here, as the map entry's shared pointer keeps the backing alive until
  // Remove.
  unused_.insert(backing.get());
}

// Makes no Unref call, so the reference taken by AddAndRef is still the caller's to drop.
void VirtualBackings::Remove(base::DiskFileNum n) {
  BackingWithMetadata& v = MustGet(n);
  if (v.InUse()) {
    AssertionFailed(platform::errors::AssertionFailedf(
        "backing %s still in use (useCount=%d protectionCount=%d)", base::String(n).c_str(),
        v.use_count, v.protection_count));
  }
  // Comes before the map erase, which ends the life of v; a pointer left in the set would also
  // make Unused look up a missing entry.
  unused_.erase(v.backing.get());
  total_size_ -= v.backing->size;
  m_.erase(uint64_t(n));
}

VirtualBackings::BackingWithMetadata& VirtualBackings::MustGetVirtual(const TableMetadata& t) {
  if (!t.is_virtual) {
    AssertionFailed(platform::errors::AssertionFailedf("table %s not virtual",
                                                       base::String(t.table_num).c_str()));
  }
  return MustGet(t.table_backing->disk_file_num);
}

void VirtualBackings::AddTable(const TableMetadata& t) {
  BackingWithMetadata& v = MustGetVirtual(t);
  // Tested before the count goes up, since afterwards the backing would already look in use.
  if (!v.InUse()) unused_.erase(v.backing.get());
  v.use_count++;
  v.virtualized_size += t.size;
}

void VirtualBackings::RemoveTable(const TableMetadata& t) {
  BackingWithMetadata& v = MustGetVirtual(t);
  if (v.use_count <= 0) AssertionFailed(platform::errors::AssertionFailedf("invalid useCount"));
  v.use_count--;
  // The table's size must be the same as when it was added: the sum is unsigned and would wrap
  // below zero.
  v.virtualized_size -= t.size;
  if (!v.InUse()) unused_.insert(v.backing.get());
}

void VirtualBackings::Protect(base::DiskFileNum n) {
  BackingWithMetadata& v = MustGet(n);
  if (!v.InUse()) unused_.erase(v.backing.get());
  v.protection_count++;
}

void VirtualBackings::Unprotect(base::DiskFileNum n) {
  BackingWithMetadata& v = MustGet(n);
  if (v.protection_count <= 0) {
    AssertionFailed(platform::errors::AssertionFailedf("invalid protectionCount"));
  }
  v.protection_count--;
  // Becomes unused only if no table is left either, so protections and tables may end in any
  // order.
  if (!v.InUse()) unused_.insert(v.backing.get());
}

std::pair<int32_t, uint64_t> VirtualBackings::Usage(base::DiskFileNum n) const {
  const BackingWithMetadata& v = MustGet(n);
  return {v.use_count, v.virtualized_size};
}

// Sorts by file number, because the order of a set of pointers says nothing about it.
std::vector<std::shared_ptr<TableBacking>> VirtualBackings::Unused() const {
  std::vector<std::shared_ptr<TableBacking>> out;
  out.reserve(unused_.size());
  for (TableBacking* b : unused_) out.push_back(m_.at(uint64_t(b->disk_file_num)).backing);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return uint64_t(a->disk_file_num) < uint64_t(b->disk_file_num);
  });
  return out;
}

// Returns null for an unknown number, where MustGet panics.
std::shared_ptr<TableBacking> VirtualBackings::Get(base::DiskFileNum n) const {
  auto it = m_.find(uint64_t(n));
  return it == m_.end() ? nullptr : it->second.backing;
}

// fn must not remove backings, as erasing the current entry would break the iteration. Walk the
// copy from Backings for that.
void VirtualBackings::ForEach(
    const std::function<void(const std::shared_ptr<TableBacking>&)>& fn) const {
  for (const auto& [n, v] : m_) fn(v.backing);
}

std::vector<base::DiskFileNum> VirtualBackings::DiskFileNums() const {
  std::vector<base::DiskFileNum> out;
  out.reserve(m_.size());
  for (const auto& [n, v] : m_) out.push_back(base::DiskFileNum(n));
  std::sort(out.begin(), out.end());
  return out;
}

// Follows the map's own order; unlike DiskFileNums, the result isn't sorted.
std::vector<std::shared_ptr<TableBacking>> VirtualBackings::Backings() const {
  std::vector<std::shared_ptr<TableBacking>> out;
  out.reserve(m_.size());
  for (const auto& [n, v] : m_) out.push_back(v.backing);
  return out;
}

std::string VirtualBackings::String() const {
  std::string s;
  if (m_.empty()) {
    s = "no virtual backings\n";
  } else {
    s = platform::errors::Format("%d virtual backings, total size %llu:\n", int(m_.size()),
                                 (unsigned long long)total_size_);
    // Goes through the sorted numbers so that equal contents give equal text.
    for (base::DiskFileNum n : DiskFileNums()) {
      const BackingWithMetadata& v = m_.at(uint64_t(n));
      s += platform::errors::Format(
          "  %s:  size=%llu  useCount=%d  protectionCount=%d  virtualizedSize=%llu\n",
          base::String(n).c_str(), (unsigned long long)v.backing->size, v.use_count,
          v.protection_count, (unsigned long long)v.virtualized_size);
    }
  }
  std::vector<std::shared_ptr<TableBacking>> unused = Unused();
  if (!unused.empty()) {
    s += "unused virtual backings:";
    for (const auto& b : unused) s += " " + base::String(b->disk_file_num);
    s += "\n";
  }
  return s;
}

}  // namespace varnel::manifest
