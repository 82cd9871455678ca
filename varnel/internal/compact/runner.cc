/*
 * Turns the iterator's keys and spans into finished tables, carrying kv_ and the two pending spans
 * from one table to the next. WriteTable has WriteKeysToTable fill the writer, ends the
 * value-separation share, closes the writer, and keeps the metadata once ValidateWriterMeta
 * accepts it. TableSplitLimit and the caller's limit bound how far a table may reach. Errors
 * gather in err_ with the first as primary; once it is set no further table may be written, and
 * Finish hands over whatever was recorded.
 */
#include "varnel/internal/compact/runner.h"

#include <algorithm>
#include <ctime>

namespace varnel::compact {

using base::InternalKey;
using base::InternalKeyKind;

// Copying m copies only views of the user keys, so their bytes are gathered into one string. With
// points "b" and "d" and the other four keys empty, the offsets are 0, 1, 2, 2, 2, 2. Copies of
// this struct share the string through keys_, which keeps their views valid.
OwnedWriterMetadata::OwnedWriterMetadata(const sstable::WriterMetadata& m) : meta(m) {
  auto keys = std::make_shared<std::string>();
  InternalKey* ks[] = {&meta.smallest_point,    &meta.largest_point,      &meta.smallest_range_del,
                       &meta.largest_range_del, &meta.smallest_range_key, &meta.largest_range_key};
  size_t n = 0;
  for (InternalKey* k : ks) n += k->user_key.size();
  keys->reserve(n);
  std::vector<size_t> offsets;
  for (InternalKey* k : ks) {
    offsets.push_back(keys->size());
    keys->append(k->user_key);
  }
  for (size_t i = 0; i < 6; i++) {
    // The views are taken after the last append, since a growing string could move its bytes. The
    // old view still supplies the length.
    ks[i]->user_key = std::string_view(*keys).substr(offsets[i], ks[i]->user_key.size());
  }
  keys_ = std::move(keys);
}

platform::Error NeverSeparateValues::Add(sstable::RawWriter* w, const base::InternalKV& kv,
                                         bool force_obsolete) {
  auto v = kv.Value(&buf_);
  if (!v) return v.error();
  return w->Add(kv.k, v->value, force_obsolete);
}

Result& Result::WithError(const platform::Error& e) {
  if (!e) return *this;
  err = err ? platform::errors::WithSecondary(err, e) : e;
  return *this;
}

Runner::Runner(RunnerConfig cfg, Iter* iter)
    : cmp_(iter->comparer()->Compare), cfg_(std::move(cfg)), iter_(iter) {
  kv_ = iter_->First();
}

void Runner::SetError(const platform::Error& e) {
  if (!e) return;
  err_ = err_ ? platform::errors::WithSecondary(err_, e) : e;
}

bool Runner::MoreDataToWrite() const {
  // A span cut at a split key leaves its remainder pending, so another table may be due after the
  // iterator has run out.
  return kv_ != nullptr || !pending_range_del_.Empty() || !pending_range_key_.Empty();
}

std::optional<std::string_view> Runner::FirstKey() const {
  std::optional<std::string_view> k;
  // The smaller start of the two pending spans is taken. It wins over kv_ without a comparison,
  // because pending spans were read from the iterator ahead of kv_.
  for (const keyspan::Span* s : {&pending_range_del_, &pending_range_key_}) {
    if (s->Empty()) continue;
    if (!k || cmp_(*s->start, *k) < 0) k = *s->start;
  }
  if (k) return k;
  if (kv_ != nullptr) return kv_->k.user_key;
  return std::nullopt;
}

// Returns the earlier of two candidates: the start of the grandparent that lifts the overlap above
// max_overlap_bytes, and the next L0 limit. With a maximum of 20 and grandparents b-c, d-e and f-g
// of 10 each, a start of c counts 10, 20, 30 and yields f.
std::optional<std::string_view> Runner::TableSplitLimit(std::string_view start) const {
  std::optional<std::string_view> limit;
  manifest::LevelIterator it = cfg_.grandparents.Iter();
  uint64_t overlap = 0;
  manifest::TableMetadata* t = it.SeekGE(cmp_, start);
  if (t != nullptr && cmp_(t->UserKeyBounds().start.value_or(""), start) <= 0) {
    // A table holding the start key overlaps the output whatever it holds.
    overlap = t->size;
    // Steps past the table just counted, so the loop neither adds it twice nor offers its start,
    // which is not after the output's start, as a limit.
    t = it.Next();
  }
  for (; t != nullptr; t = it.Next()) {
    overlap += t->size;
    if (overlap > cfg_.max_overlap_bytes) {
      limit = t->UserKeyBounds().start.value_or("");
      break;
    }
  }
  if (!cfg_.l0_limits.empty()) {
    // Finds the first limit strictly after start; a table that begins on a limit would otherwise
    // have to end where it starts.
    auto l0 =
        std::upper_bound(cfg_.l0_limits.begin(), cfg_.l0_limits.end(), start,
                         [&](std::string_view a, const std::string& b) { return cmp_(a, b) < 0; });
    if (l0 != cfg_.l0_limits.end() && (!limit || cmp_(*l0, *limit) < 0)) {
      limit = std::string_view(*l0);
    }
  }
  return limit;
}

void Runner::ReportProgress(sstable::RawWriter* w, ValueSeparation* vs) {
  // written_bytes covers finished tables only, so the open table and blob file are added as
  // estimates. WriteTable raises it after a table's last report, which avoids counting the same
  // bytes twice.
  cfg_.grant_handle->CumulativeStats(base::CompactionGrantHandleStats{
      w->EstimatedSize() + stats_.written_bytes + vs->EstimatedFileSize()});
  cfg_.grant_handle->MeasureCPU(0);
}

void Runner::WriteTable(const objstorage::ObjectMetadata& obj_meta, sstable::RawWriter* w,
                        std::optional<std::string_view> limit, ValueSeparation* vs) {
  if (err_) platform::ThrowPanic("error already encountered");
  // Added before anything is written, so a table that fails still appears in the result, with its
  // object metadata but empty writer metadata.
  tables_.push_back(OutputTable{int64_t(std::time(nullptr)), obj_meta, {}, {}, 0});
  const size_t ti = tables_.size() - 1;
  // An error stays in split until FinishOutput and Close have run, so the policy and the writer
  // are ended after a failed write too.
  auto split = WriteKeysToTable(w, limit, vs);
  std::optional<ValueSeparationMetadata> vs_meta;
  if (auto m = vs->FinishOutput(); !m) {
    SetError(m.error());
  } else {
    tables_[ti].blob_references = m->blob_references;
    tables_[ti].blob_reference_depth = m->blob_reference_depth;
    if (m->blob_file_object.disk_file_num != base::DiskFileNum(0)) {
      blobs_.push_back(OutputBlob{m->blob_file_stats, m->blob_file_object, m->blob_file_metadata});
    }
    vs_meta = std::move(*m);
  }
  platform::Error close_err = w->Close();
  if (!split || close_err) {
    platform::Error e = !split ? split.error() : close_err;
    if (!split && close_err) e = platform::errors::WithSecondary(e, close_err);
    SetError(e);
    // Pending spans are left as they are, so the caller's loop must test Error() as well as
    // MoreDataToWrite().
    kv_ = nullptr;
    return;
  }
  if (err_) return;
  auto meta = w->Metadata();
  if (!meta) {
    SetError(meta.error());
    return;
  }
  if (platform::Error e = ValidateWriterMeta(**meta, *split); e) {
    SetError(e);
    return;
  }
  tables_[ti].writer_meta = OwnedWriterMetadata(**meta);
  // Only a table that passed validation is counted. A table of 100 bytes with a blob file of 40
  // adds 140 to written_bytes and 40 to blob_file_bytes.
  const uint64_t blob_len = vs_meta ? vs_meta->blob_file_stats.file_len : 0;
  stats_.written_bytes += (*meta)->size + blob_len;
  stats_.blob_reference_bytes += vs_meta ? vs_meta->blob_reference_size : 0;
  stats_.blob_file_bytes += blob_len;
}

platform::Result<std::optional<std::string>> Runner::WriteKeysToTable(
    sstable::RawWriter* w, std::optional<std::string_view> caller_limit, ValueSeparation* vs) {
  std::optional<std::string_view> first = FirstKey();
  if (!first) return platform::Unexpected(platform::errors::AssertionFailedf("no data to write"));
  // The start key may view the iterator's buffers, which move on below.
  const std::string start(*first);
  std::optional<std::string_view> limit = TableSplitLimit(start);
  if (caller_limit && (!limit || cmp_(*caller_limit, *limit) < 0)) limit = caller_limit;

  OutputSplitter splitter(cmp_, start, limit, cfg_.target_file_size, iter_->frontiers(),
                          cfg_.grandparents.Iter());
  auto same_user_key = [w](std::string_view key) { return w->ComparePrev(key) == 0; };
  uint64_t pinned_keys = 0, pinned_key_bytes = 0, pinned_value_bytes = 0;
  for (uint64_t n = 1; kv_ != nullptr; n++) {
    if (n % 128 == 0) ReportProgress(w, vs);
    // Asked before kv_ is written: on a split kv_ stays current and is left for the next table.
    if (splitter.ShouldSplitBefore(
            kv_->k.user_key, w->EstimatedSize() + vs->EstimatedReferenceSize(), same_user_key)) {
      break;
    }
    // Spans are held back because the split key that may cut them is not known yet. The arrival of
    // the next span of the same sort lets the held one be encoded whole.
    const InternalKeyKind kind = kv_->Kind();
    if (kind == InternalKeyKind::kRangeDelete || kind == InternalKeyKind::kRangeKeySet ||
        kind == InternalKeyKind::kRangeKeyUnset || kind == InternalKeyKind::kRangeKeyDelete) {
      keyspan::Span* pending =
          kind == InternalKeyKind::kRangeDelete ? &pending_range_del_ : &pending_range_key_;
      if (!pending->Empty()) {
        if (platform::Error e = w->EncodeSpan(*pending); e) return platform::Unexpected(e);
      }
      pending->CopyFrom(*iter_->Span());
    } else {
      if (platform::Error e = vs->Add(w, *kv_, iter_->ForceObsoleteDueToRangeDel()); e) {
        return platform::Unexpected(e);
      }
      if (iter_->SnapshotPinned()) {
        pinned_keys++;
        // Eight bytes account for the trailer, so a pinned key "b" with value "v" adds 9 key bytes
        // and 1 value byte.
        pinned_key_bytes += kv_->k.user_key.size() + 8;
        pinned_value_bytes += kv_->v.Len();
      }
    }
    kv_ = iter_->Next();
  }
  splitter.Deactivate();
  std::optional<std::string> split_key;
  if (auto k = splitter.SplitKey(); k) split_key.emplace(*k);
  // The part below the split key goes into this table and the rest stays pending: a-z cut at m
  // writes a-m and leaves m-z, whose start FirstKey then offers for the next table.
  if (platform::Error e =
          SplitAndEncodeSpan(cmp_, &pending_range_del_, split_key, w, &range_del_start_buf_);
      e) {
    return platform::Unexpected(e);
  }
  if (platform::Error e =
          SplitAndEncodeSpan(cmp_, &pending_range_key_, split_key, w, &range_key_start_buf_);
      e) {
    return platform::Unexpected(e);
  }
  w->SetSnapshotPinnedProperties(pinned_keys, pinned_key_bytes, pinned_value_bytes);
  stats_.pinned_keys += pinned_keys;
  stats_.pinned_bytes += pinned_key_bytes + pinned_value_bytes;
  ReportProgress(w, vs);
  return split_key;
}

platform::Error Runner::ValidateWriterMeta(const sstable::WriterMetadata& m,
                                           const std::optional<std::string>& split_key) const {
  if (!m.has_point_keys && !m.has_range_del_keys && !m.has_range_keys) {
    return platform::errors::AssertionFailedf("output table has no keys");
  }
  platform::Error err;
  // Whether keys ending at end lie below split.
  auto below_split = [&](std::string_view split, const base::UserKeyBoundary& end) {
    // The split key itself belongs to the next table. With a split at m, a range deletion ending
    // exclusively at m passes, while a point key m, being an inclusive end, does not.
    const int c = cmp_(split, *end.key);
    return c > 0 || (c == 0 && end.kind == base::BoundaryKind::kExclusive);
  };
  auto check = [&](const char* what, const InternalKey& smallest, const InternalKey& largest) {
    const base::UserKeyBounds b = base::UserKeyBoundsFromInternal(smallest, largest);
    platform::Error e;
    if (!cfg_.bounds.ContainsBounds(cmp_, b)) {
      e = platform::errors::AssertionFailedf(
          "output table %s bounds %s extend beyond compaction bounds %s", what, b.String().c_str(),
          cfg_.bounds.String().c_str());
    } else if (split_key && !below_split(*split_key, b.end)) {
      e = platform::errors::AssertionFailedf("output table %s bounds %s extend beyond split key %s",
                                             what, b.String().c_str(),
                                             base::FormatBytes(*split_key).c_str());
    }
    if (e) err = err ? platform::errors::WithSecondary(err, e) : e;
  };
  if (m.has_point_keys) check("point key", m.smallest_point, m.largest_point);
  if (m.has_range_del_keys) check("range del", m.smallest_range_del, m.largest_range_del);
  if (m.has_range_keys) check("range key", m.smallest_range_key, m.largest_range_key);
  return err;
}

Result Runner::Finish() {
  Result r;
  // Set first, so that an error from Close is attached to the runner's own error and does not
  // replace it.
  r.err = err_;
  r.WithError(iter_->Close());
  stats_.count_missized_dels = iter_->Stats().count_missized_dels;
  r.tables = std::move(tables_);
  r.blobs = std::move(blobs_);
  r.stats = stats_;
  return r;
}

}  // namespace varnel::compact
