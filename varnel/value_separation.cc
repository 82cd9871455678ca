/*
 * Chooses whether a job writes its values to new blob files or keeps the references its inputs
 * already hold, then carries out either policy one record at a time. The depth functions sum how
 * many layers of blob references the inputs stack up, and that sum picks the policy. Add is then
 * called for the keys of an output table and FinishOutput once at its end, returning the table's
 * blob metadata. FinishOutput also resets the per-table state, so one policy object can serve
 * several output tables in turn.
 */
#include "varnel/value_separation.h"

#include <algorithm>
#include <ctime>

#include "platform/errors/errors.h"
#include "varnel/sstable/blob/handle.h"

namespace varnel {

namespace {

int64_t MaxDepth(const manifest::LevelSlice& s) {
  int64_t d = 0;
  s.All([&](manifest::TableMetadata* t) {
    d = std::max(d, t->blob_reference_depth);
    return true;
  });
  return d;
}

// size × physical size / value size, in 64-bit integers; 0 for a file without values.
uint64_t EstimatedPhysicalSize(uint64_t value_size, const manifest::PhysicalBlobFile& f) {
  if (f.value_size == 0) return 0;
  // Multiplying first keeps precision: 200 × 500 / 1000 gives 100, while 500 / 1000 first would
  // give 0.
  return value_size * f.size / f.value_size;
}

}  // namespace

int64_t CompactionBlobReferenceDepth(const std::vector<CompactionLevel>& inputs) {
  int64_t depth = 0;
  for (const CompactionLevel& l : inputs) {
    if (l.level == 0 && !l.l0_sublevel_info.empty()) {
      // Sub-levels can overlap in keys, so each counts as a level of its own: two of depth 1 give
      // 2. Without sub-level information L0 adds just its largest depth, like other levels.
      for (const SublevelInfo& s : l.l0_sublevel_info) depth += MaxDepth(s.slice);
    } else {
      depth += MaxDepth(l.files);
    }
  }
  return depth;
}

BlobFilesChoice ShouldWriteBlobFiles(bool is_flush, const std::vector<CompactionLevel>& inputs,
                                     int64_t max_depth) {
  if (is_flush) return {true, 0};
  const int64_t d = CompactionBlobReferenceDepth(inputs);
  // A depth of 0 leaves no references to preserve. The limit is inclusive: depth 3 is preserved
  // with max_depth 3 and rewritten with 2.
  if (d == 0 || d > max_depth) return {true, 0};
  return {false, d};
}

std::map<base::BlobFileID, std::shared_ptr<manifest::PhysicalBlobFile>> UniqueInputBlobFiles(
    const manifest::BlobFileSet& blob_files, const std::vector<CompactionLevel>& inputs) {
  std::map<base::BlobFileID, std::shared_ptr<manifest::PhysicalBlobFile>> out;
  for (const CompactionLevel& l : inputs) {
    l.files.All([&](manifest::TableMetadata* t) {
      for (const manifest::BlobReference& r : t->blob_references) {
        // Tables can share a blob file, so one lookup per file is enough.
        if (out.contains(r.file_id)) continue;
        auto p = blob_files.LookupPhysical(r.file_id);
        if (p == nullptr) {
          platform::Panicf("varnel: blob file %s not found", base::String(r.file_id).c_str());
        }
        out.emplace(r.file_id, std::move(p));
      }
      return true;
    });
  }
  return out;
}

Error WriteNewBlobFiles::Add(sstable::RawWriter* w, const base::InternalKV& kv,
                             bool force_obsolete) {
  auto v = kv.Value(&buf_);
  if (!v) return v.error();
  const std::string_view value = v->value;
  const base::InternalKeyKind kind = kv.Kind();
  // Merge operands and sized deletes stay in the table whatever their size. With a minimum of 4,
  // "abc" stays and "abcd" moves out.
  if (value.size() < minimum_size_ || kind == base::InternalKeyKind::kMerge ||
      kind == base::InternalKeyKind::kDeleteSized) {
    return w->Add(kv.k, value, force_obsolete);
  }
  base::ShortAttribute attr = 0;
  if (extractor_) {
    const std::string_view key = kv.k.user_key;
    // Without a Split function the whole key counts as the prefix.
    const size_t prefix = comparer_->Split ? comparer_->Split(key) : key.size();
    auto a = extractor_(key, prefix, value);
    if (!a) {
      // A value the extractor refuses does not fail the job: it is reported and stored in place.
      if (invalid_value_callback_) invalid_value_callback_(key, value, a.error());
      return w->Add(kv.k, value, force_obsolete);
    }
    attr = *a;
  }
  // The blob file is created at the first value that needs it, so a table without such values
  // creates none.
  if (!writer_) {
    auto obj = new_blob_object_();
    if (!obj) return obj.error();
    obj_meta_ = obj->meta;
    writer_ = std::make_unique<sstable::blob::FileWriter>(obj->meta.disk_file_num,
                                                          std::move(obj->writable), writer_opts_);
  }
  const sstable::blob::Handle h = writer_->AddValue(value);
  // A table written here references one blob file, so its reference id is 0, the index of the
  // single entry that FinishOutput returns.
  sstable::blob::InlineHandle ih{{0, h.value_len}, {h.block_id, h.value_id}};
  return w->AddWithBlobHandle(kv.k, ih, attr, force_obsolete);
}

Result<compact::ValueSeparationMetadata> WriteNewBlobFiles::FinishOutput() {
  if (!writer_) return compact::ValueSeparationMetadata{};
  auto stats = writer_->Close();
  // Dropped before the error check, so that a failed close also leaves no writer behind for the
  // next table.
  writer_.reset();
  if (!stats) return platform::Unexpected(stats.error());
  auto f = std::make_shared<manifest::PhysicalBlobFile>();
  f->file_num = obj_meta_.disk_file_num;
  f->size = stats->file_len;
  f->value_size = stats->uncompressed_value_bytes;
  f->creation_time = uint64_t(std::time(nullptr));
  compact::ValueSeparationMetadata m;
  m.blob_references.push_back(manifest::BlobReference{
      base::BlobFileID(uint64_t(obj_meta_.disk_file_num)), stats->uncompressed_value_bytes,
      EstimatedPhysicalSize(stats->uncompressed_value_bytes, *f)});
  m.blob_reference_size = stats->uncompressed_value_bytes;
  m.blob_reference_depth = 1;
  m.blob_file_stats = *stats;
  m.blob_file_object = obj_meta_;
  m.blob_file_metadata = std::move(f);
  return m;
}

Error PreserveBlobReferences::Add(sstable::RawWriter* w, const base::InternalKV& kv,
                                  bool force_obsolete) {
  if (!kv.v.IsBlobValueHandle()) {
    auto v = kv.Value(&buf_);
    if (!v) return v.error();
    return w->Add(kv.k, v->value, force_obsolete);
  }
  const base::LazyValue& lv = kv.v.LazyValue();
  const base::BlobFileID id = lv.fetcher->blob_file_id;
  // The position in refs_ becomes the reference id, given in order of first use: files 7, 8, 7 get
  // ids 0, 1, 0.
  size_t ref = 0;
  while (ref < refs_.size() && refs_[ref].file_id != id) ref++;
  if (ref == refs_.size()) refs_.push_back(Pending{id, 0});
  auto suffix = sstable::blob::DecodeHandleSuffix(lv.value_or_handle);
  if (!suffix) return suffix.error();
  // Length and attribute come from the fetcher, so the value itself is not read from its blob
  // file.
  const uint32_t len = lv.fetcher->attribute.value_len;
  sstable::blob::InlineHandle ih{{sstable::blob::ReferenceID(ref), len}, *suffix};
  if (Error err =
          w->AddWithBlobHandle(kv.k, ih, lv.fetcher->attribute.short_attribute, force_obsolete);
      err) {
    return err;
  }
  refs_[ref].value_size += len;
  total_value_size_ += len;
  return {};
}

Result<compact::ValueSeparationMetadata> PreserveBlobReferences::FinishOutput() {
  compact::ValueSeparationMetadata m;
  // The order of refs_ must carry over, because handles already written to the table index into
  // this list.
  for (const Pending& p : refs_) {
    auto it = input_blob_files_.find(p.file_id);
    if (it == input_blob_files_.end()) {
      // Cleared on failure too, or the next table would inherit these references.
      refs_.clear();
      total_value_size_ = 0;
      return platform::Unexpected(platform::errors::AssertionFailedf(
          "varnel: blob file %s not found among input sstables", base::String(p.file_id).c_str()));
    }
    m.blob_references.push_back(manifest::BlobReference{
        p.file_id, p.value_size, EstimatedPhysicalSize(p.value_size, *it->second)});
  }
  m.blob_reference_size = total_value_size_;
  // Depth cannot exceed the number of files referenced: two files with an output depth of 5 give
  // 2.
  m.blob_reference_depth = std::min<int64_t>(int64_t(refs_.size()), output_depth_);
  refs_.clear();
  total_value_size_ = 0;
  return m;
}

}  // namespace varnel
