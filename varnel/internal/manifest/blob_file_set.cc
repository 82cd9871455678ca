/*
 * Looks up the physical file behind a blob file ID, and tracks for the latest version how much of
 * each blob file is still referenced, so that mostly dead files can be proposed for rewriting.
 * Init builds that state from folded edits, and ApplyAndUpdateVersionEdit then carries it forward
 * one edit at a time. A tracked file sits in at most one of two heaps: one for files too young to
 * rewrite, ordered by creation time, and one for candidates, ordered by live share. The heaps hold
 * raw pointers into files_, so a file must leave its heap before it is erased.
 */
#include "varnel/internal/manifest/blob_file_set.h"

#include <algorithm>

#include "varnel/internal/manifest/bulk_version_edit.h"
#include "varnel/internal/manifest/version_edit.h"

namespace varnel::manifest {

namespace errors = platform::errors;

BlobFileSet BlobFileSet::Make(const std::vector<BlobFileMetadata>& files) {
  BlobFileSet s;
  // Two entries with the same file ID make MakeBTree panic, because the tree reports equal keys as
  // a collision.
  s.tree_ = MakeBTree<BlobFileMetadata>(BTreeCmpBlobFileID(), files);
  return s;
}

std::shared_ptr<PhysicalBlobFile> BlobFileSet::LookupPhysical(base::BlobFileID id) const {
  BTreeIterator<BlobFileMetadata> it = tree_.Iter();
  // The probe needs no physical file, since the tree's comparison reads only file_id.
  if (!it.Find(BlobFileMetadata{id, nullptr})) return nullptr;
  return it.Cur().physical;
}

std::optional<base::DiskFileNum> BlobFileSet::Lookup(base::BlobFileID id) const {
  std::shared_ptr<PhysicalBlobFile> p = LookupPhysical(id);
  if (!p) return std::nullopt;
  return p->file_num;
}

std::string AggregateBlobFileStats::String() const {
  return errors::Format(
      "Files:{Count: %llu, Size: %llu, ValueSize: %llu}, References:{ValueSize: %llu, Count: "
      "%llu}",
      (unsigned long long)count, (unsigned long long)physical_size, (unsigned long long)value_size,
      (unsigned long long)referenced_value_size, (unsigned long long)references_count);
}

std::string BlobRewriteHeuristicStats::String() const {
  std::string s =
      errors::Format("Counts:{FullyReferenced: %lld, Eligible: %lld, TooRecent: %lld}",
                     (long long)count_files_fully_referenced, (long long)count_files_eligible,
                     (long long)count_files_too_recent);
  auto file = [&s](const char* label, const BlobFileMetadata& m, double live_pct) {
    // An entry with file ID 0 stands for an empty heap and is skipped before m.physical is read.
    if (uint64_t(m.file_id) == 0) return;
    s += errors::Format("\n%s: %s (%.1f%% live, created at %llu)", label, m.String().c_str(),
                        live_pct, (unsigned long long)m.physical->creation_time);
  };
  file("NextEligible", next_eligible, next_eligible_live_pct);
  file("NextRewrite", next_rewrite, next_rewrite_live_pct);
  return s;
}

// ---- the heap

bool CurrentBlobFileSet::Heap::Less(const File* a, const File* b) const {
  if (kind == HeapKind::kCandidates) {
    // The file with the smallest live share comes first: 30 of 100 bytes referenced (0.3) sorts
    // before 50 of 100 (0.5). A file with value_size 0 counts as fully referenced and so is kept
    // out of the heap, which keeps the divisor above zero.
    double ra = double(a->referenced_value_size) / double(a->metadata.physical->value_size);
    double rb = double(b->referenced_value_size) / double(b->metadata.physical->value_size);
    return ra < rb;
  }
  return a->metadata.physical->creation_time < b->metadata.physical->creation_time;
}

// Every move of an item goes through here so that heap_index stays true; Remove and Fix find a
// file by that index without searching.
void CurrentBlobFileSet::Heap::Swap(int i, int j) {
  std::swap(items[i], items[j]);
  items[i]->heap_index = i;
  items[j]->heap_index = j;
}

void CurrentBlobFileSet::Heap::Up(int j) {
  while (j > 0) {
    int i = (j - 1) / 2;
    if (!Less(items[j], items[i])) break;
    Swap(i, j);
    j = i;
  }
}

// Sinks the item below its smaller child until neither child is less. The result says whether it
// moved; if it did not, the callers try Up, since a changed item can be out of order in only one
// direction.
bool CurrentBlobFileSet::Heap::Down(int i0) {
  int n = int(items.size());
  int i = i0;
  for (;;) {
    int j1 = 2 * i + 1;
    if (j1 >= n) break;
    int j = j1;
    if (int j2 = j1 + 1; j2 < n && Less(items[j2], items[j1])) j = j2;
    if (!Less(items[j], items[i])) break;
    Swap(i, j);
    i = j;
  }
  return i > i0;
}

void CurrentBlobFileSet::Heap::Push(File* f) {
  f->heap = kind;
  f->heap_index = int(items.size());
  items.push_back(f);
  Up(f->heap_index);
}

void CurrentBlobFileSet::Heap::Remove(File* f) {
  int i = f->heap_index;
  int last = int(items.size()) - 1;
  if (i != last) {
    // The last item fills the gap. It may come from another branch of the heap, so it can belong
    // either lower or higher than position i.
    Swap(i, last);
    items.pop_back();
    if (!Down(i)) Up(i);
  } else {
    items.pop_back();
  }
  f->heap = HeapKind::kNone;
  f->heap_index = -1;
}

void CurrentBlobFileSet::Heap::Fix(File* f) {
  if (!Down(f->heap_index)) Up(f->heap_index);
}

void CurrentBlobFileSet::Heap::Heapify() {
  int n = int(items.size());
  // Swap corrects only the items it moves, so every index is set first. Sifting then starts at the
  // last parent: with 5 items that is index 1, and then the root.
  for (int i = 0; i < n; i++) items[i]->heap_index = i;
  for (int i = n / 2 - 1; i >= 0; i--) Down(i);
}

// ---- the set

bool CurrentBlobFileSet::OldEnough(const File& f, std::chrono::system_clock::time_point now) const {
  // The creation time is stored seconds of any size: compared in 128 bits, a time too far ahead
  // for the clock is simply not old enough yet.
  using Ns = std::chrono::nanoseconds;
  const __int128 now_ns = std::chrono::duration_cast<Ns>(now.time_since_epoch()).count();
  const __int128 created_ns =
      static_cast<__int128>(f.metadata.physical->creation_time) * 1'000'000'000;
  // The age limit is inclusive: with a minimum age of 30 s, a file created at second 100 qualifies
  // from second 130.
  return now_ns - created_ns >= static_cast<__int128>(heuristic_.minimum_age.count());
}

void CurrentBlobFileSet::TakeOutOfHeap(File* f) {
  if (f->heap == HeapKind::kCandidates) {
    candidates_.Remove(f);
  } else if (f->heap == HeapKind::kRecentlyCreated) {
    recently_created_.Remove(f);
  }
}

void CurrentBlobFileSet::MoveAgedFiles(std::chrono::system_clock::time_point now) {
  // The root is the oldest file in this heap, so once it is too young, all the others are too and
  // the loop can stop.
  while (!recently_created_.items.empty() && OldEnough(*recently_created_.items[0], now)) {
    File* f = recently_created_.items[0];
    recently_created_.Remove(f);
    candidates_.Push(f);
  }
}

CurrentBlobFileSet::File* CurrentBlobFileSet::AddFile(const BlobFileMetadata& m) {
  auto f = std::make_unique<File>();
  f->metadata = m;
  stats_.count++;
  stats_.physical_size += m.physical->size;
  stats_.value_size += m.physical->value_size;
  return files_.emplace(uint64_t(m.file_id), std::move(f)).first->second.get();
}

// A table already in the set is not inserted twice, but its size and count are added again. A
// moved table relies on this: a 40-byte reference goes from 40 to 80 here and back to 40 when the
// edit's deleted entry is handled.
CurrentBlobFileSet::File* CurrentBlobFileSet::AddReference(const TableMetadata* t,
                                                           const BlobReference& r) {
  auto it = files_.find(uint64_t(r.file_id));
  if (it == files_.end()) return nullptr;
  it->second->references.insert(t);
  it->second->referenced_value_size += r.value_size;
  stats_.referenced_value_size += r.value_size;
  stats_.references_count++;
  return it->second.get();
}

void CurrentBlobFileSet::Init(const BulkVersionEdit* bve, BlobRewriteHeuristic heuristic) {
  files_.clear();
  stats_ = {};
  candidates_.items.clear();
  recently_created_.items.clear();
  // Stored before the early return, because a new store also needs the clock and minimum age for
  // its later edits.
  heuristic_ = std::move(heuristic);
  if (bve == nullptr) return;
  // Files go in before tables, since a reference to an unregistered file panics below.
  for (const auto& [id, physical] : bve->blob_files.added) AddFile(BlobFileMetadata{id, physical});
  for (const auto& level : bve->added_tables) {
    for (const auto& [num, t] : level) {
      for (const BlobReference& r : t->blob_references) {
        if (AddReference(t.get(), r) == nullptr) {
          platform::Panicf("varnel: referenced blob file %llu not found",
                           (unsigned long long)r.file_id);
        }
      }
    }
  }
  auto now = heuristic_.current_time();
  candidates_.items.reserve(16);
  recently_created_.items.reserve(16);
  // Heaps are filled only after all references are counted, because both membership and the
  // candidates' order depend on the final referenced sizes. Items are appended unordered, and
  // Heapify then sets order and indexes.
  for (auto& [id, f] : files_) {
    if (FullyReferenced(*f)) continue;
    Heap& h = OldEnough(*f, now) ? candidates_ : recently_created_;
    f->heap = h.kind;
    h.items.push_back(f.get());
  }
  candidates_.Heapify();
  recently_created_.Heapify();
}

// The order of steps matters: blob files are registered before tables refer to them, and new
// references are added before old ones are dropped, so a file handed from one table to another
// never looks unreferenced in between. A returned error does not undo the steps already taken.
Error CurrentBlobFileSet::ApplyAndUpdateVersionEdit(VersionEdit* ve) {
  auto now = heuristic_.current_time();
  for (const BlobFileMetadata& m : ve->new_blob_files) {
    auto it = files_.find(uint64_t(m.file_id));
    if (it == files_.end()) {
      AddFile(m);
      continue;
    }
    File* f = it->second.get();
    // A known ID is accepted only as a replacement, meaning the same edit deletes the physical
    // file currently held under that ID.
    DeletedBlobFileEntry replaced{m.file_id, f->metadata.physical->file_num};
    if (!ve->deleted_blob_files.contains(replaced)) {
      return errors::AssertionFailedf("varnel: new blob file %llu already exists",
                                      (unsigned long long)m.file_id);
    }
    // The count stays as it is, and only the sizes are exchanged. The old ones must be subtracted
    // before the physical pointer is overwritten: a total of 500 with 100 replaced by 60 becomes
    // 460.
    stats_.physical_size -= f->metadata.physical->size;
    stats_.value_size -= f->metadata.physical->value_size;
    stats_.physical_size += m.physical->size;
    stats_.value_size += m.physical->value_size;
    f->metadata.physical = m.physical;
    // The new physical file changes both sort keys, so the file leaves its heap and starts again
    // among the recent ones. MoveAgedFiles at the end promotes it if it is already old enough.
    TakeOutOfHeap(f);
    if (f->referenced_value_size < m.physical->value_size) recently_created_.Push(f);
  }

  std::unordered_set<uint64_t> new_tables;
  for (const NewTableEntry& nt : ve->new_tables) {
    new_tables.insert(uint64_t(nt.meta->table_num));
    for (const BlobReference& r : nt.meta->blob_references) {
      if (AddReference(nt.meta.get(), r) == nullptr) {
        return errors::AssertionFailedf("varnel: referenced blob file %llu not found",
                                        (unsigned long long)r.file_id);
      }
    }
  }

  for (const auto& [entry, t] : ve->deleted_tables) {
    if (!t) continue;  // decoded edits never reach here
    for (const BlobReference& r : t->blob_references) {
      auto it = files_.find(uint64_t(r.file_id));
      if (it == files_.end()) {
        return errors::AssertionFailedf("varnel: referenced blob file %llu not found",
                                        (unsigned long long)r.file_id);
      }
      File* f = it->second.get();
      // This also runs for moved tables, cancelling the second addition made by AddReference.
      f->referenced_value_size -= r.value_size;
      stats_.referenced_value_size -= r.value_size;
      stats_.references_count--;
      if (new_tables.contains(uint64_t(t->table_num))) continue;  // moved, not gone
      f->references.erase(t.get());
      if (!f->references.empty()) {
        if (FullyReferenced(*f)) continue;
        if (OldEnough(*f, now)) {
          if (f->heap == HeapKind::kRecentlyCreated) {
            recently_created_.Remove(f);
            candidates_.Push(f);
          } else if (f->heap == HeapKind::kCandidates) {
            // The live share has shrunk, so the file may have to rise towards the root.
            candidates_.Fix(f);
          } else {
            candidates_.Push(f);
          }
        } else if (f->heap == HeapKind::kNone) {
          recently_created_.Push(f);
        }
        continue;
      }
      if (f->referenced_value_size != 0) {
        return errors::AssertionFailedf(
            "varnel: referenced value size %llu is non-zero for blob file %s with no refs",
            (unsigned long long)f->referenced_value_size,
            base::String(f->metadata.file_id).c_str());
      }
      // Must precede the erase below, which frees the File that the heap points to. The physical
      // file is handed to the edit and the totals are reduced while f can still be read.
      TakeOutOfHeap(f);
      ve->deleted_blob_files[DeletedBlobFileEntry{
          f->metadata.file_id, f->metadata.physical->file_num}] = f->metadata.physical;
      stats_.count--;
      stats_.physical_size -= f->metadata.physical->size;
      stats_.value_size -= f->metadata.physical->value_size;
      files_.erase(it);
    }
  }
  MoveAgedFiles(now);
  return {};
}

AggregateBlobFileStats CurrentBlobFileSet::Stats(BlobRewriteHeuristicStats* out) const {
  *out = {};
  out->count_files_eligible = int64_t(candidates_.items.size());
  // Stats moves nothing between the heaps, so a file that has aged since the last move is still
  // counted as too recent.
  out->count_files_too_recent = int64_t(recently_created_.items.size());
  // Counts whatever is in neither heap: 10 files with 3 candidates and 2 recent ones give 5.
  out->count_files_fully_referenced =
      int64_t(stats_.count) - out->count_files_eligible - out->count_files_too_recent;
  // Reports a heap's root with its live percentage, so 30 of 120 bytes gives 25. An empty heap
  // leaves the defaults, which String skips.
  auto top = [](const Heap& h, BlobFileMetadata* m, double* live_pct) {
    if (h.items.empty()) return;
    const File* f = h.items[0];
    *m = f->metadata;
    *live_pct = double(f->referenced_value_size) * 100 / double(f->metadata.physical->value_size);
  };
  top(candidates_, &out->next_rewrite, &out->next_rewrite_live_pct);
  top(recently_created_, &out->next_eligible, &out->next_eligible_live_pct);
  return stats_;
}

std::vector<BlobFileMetadata> CurrentBlobFileSet::Metadatas() const {
  std::vector<BlobFileMetadata> out;
  out.reserve(files_.size());
  for (const auto& [id, f] : files_) out.push_back(f->metadata);
  // The hash map has no stable order, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const BlobFileMetadata& a, const BlobFileMetadata& b) {
    return uint64_t(a.file_id) < uint64_t(b.file_id);
  });
  return out;
}

std::vector<const TableMetadata*> CurrentBlobFileSet::ReferencingTables(base::BlobFileID id) const {
  std::vector<const TableMetadata*> out;
  auto it = files_.find(uint64_t(id));
  if (it == files_.end()) return out;
  out.assign(it->second->references.begin(), it->second->references.end());
  // The set is keyed by pointer, so its own order says nothing about table numbers.
  std::sort(out.begin(), out.end(), [](const TableMetadata* a, const TableMetadata* b) {
    return uint64_t(a->table_num) < uint64_t(b->table_num);
  });
  return out;
}

std::optional<BlobFileMetadata> CurrentBlobFileSet::ReplacementCandidate() {
  // Files may have come of age since the last edit, so they are promoted before choosing. The
  // chosen file stays in the heap, and a repeated call can return it again.
  MoveAgedFiles(heuristic_.current_time());
  if (candidates_.items.empty()) return std::nullopt;
  return candidates_.items[0]->metadata;
}

std::string CurrentBlobFileSet::String() const {
  BlobRewriteHeuristicStats h;
  AggregateBlobFileStats a = Stats(&h);
  return "CurrentBlobFileSet:\n" + a.String() + "\n" + h.String();
}

}  // namespace varnel::manifest
