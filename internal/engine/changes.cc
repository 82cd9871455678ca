// The change log in the store: one value per write under the number of its first change,
// a single change or a group, read back by followers up to the durable number.
#include <algorithm>
#include <limits>

#include "internal/engine/engine_impl.h"
#include "internal/keys/keys.h"
#include "platform/text/text.h"

namespace korvane::engine {

using platform::Unexpected;
using platform::errors::Newf;
using platform::errors::Wrap;

namespace {

// How far a restore moves the numbering above the last number it finds.
constexpr uint64_t kRestoreGap = uint64_t{1} << 40;
// Holds 16 bytes, the start and then the end of the gap, and is absent until a restore writes it.
constexpr std::string_view kGapKey = "changes/restore-gap";
// The log hands out numbers far below the top of their space (each restore adds 2^40): a number
// above this can only come from damage, and counting on from it would wrap to numbers in use.
constexpr uint64_t kLastUsable = std::numeric_limits<uint64_t>::max() - kRestoreGap;

Error CheckRoom(uint64_t last) {
  if (last <= kLastUsable) return Error();
  return Newf("engine: corrupt change log: number %llu leaves no room for more",
              static_cast<unsigned long long>(last));
}

// First and last number of one change-log value.
Result<std::pair<uint64_t, uint64_t>> ChangeRange(std::string_view key, std::string_view value) {
  // The key carries the first number and entries carry offsets from it: key 100 with offsets 0, 1
  // and 2 gives 100 to 102. The entries themselves are not decoded.
  Result<uint64_t> seq = keys::ChangeSeq(key);
  if (!seq) return Unexpected(seq.error());
  uint64_t last = 0;
  bool any = false;
  Error err = storage::ChangeEntries(value, [&](uint64_t off, std::string_view) {
    last = std::max(last, off);
    // Tells a group without entries from a single change at offset 0, as last is 0 for both.
    any = true;
    return Error();
  });
  if (err) return Unexpected(Wrap(err, "engine: change " + std::to_string(*seq)));
  if (!any)
    return Unexpected(
        Newf("engine: change %llu: an empty group", static_cast<unsigned long long>(*seq)));
  return std::pair<uint64_t, uint64_t>{*seq, *seq + last};
}

// Calls fn with each change of one value and its number.
Error ChangesIn(std::string_view key, std::string_view value,
                const std::function<Error(uint64_t, const spb::StoredChange&)>& fn) {
  // Unlike ChangeRange this decodes each entry, so a damaged one is an error here even where only
  // its number would be needed.
  Result<uint64_t> seq = keys::ChangeSeq(key);
  if (!seq) return seq.error();
  bool any = false;
  Error err = storage::ChangeEntries(value, [&](uint64_t off, std::string_view entry) {
    any = true;
    spb::StoredChange c;
    if (Error e = storage::Decode(entry, c); e) {
      return Wrap(e, "engine: change " + std::to_string(*seq + off));
    }
    return fn(*seq + off, c);
  });
  if (err) return err;
  if (!any)
    return Newf("engine: change %llu: an empty group", static_cast<unsigned long long>(*seq));
  return Error();
}

// The highest number in the store, or 0 for an empty log. The last key alone is not enough: it
// names only the first number of its value, and a group reaches beyond it.
Result<uint64_t> LastChange(storage::DB* db) {
  std::string prefix = keys::ChangePrefix();
  Result<std::optional<std::string>> k = db->Last(prefix, keys::PrefixEnd(prefix));
  if (!k) return Unexpected(k.error());
  if (!k->has_value()) return uint64_t{0};
  Result<std::optional<std::string>> v = db->Get(**k);
  if (!v) return Unexpected(v.error());
  if (!v->has_value()) return uint64_t{0};
  Result<std::pair<uint64_t, uint64_t>> r = ChangeRange(**k, **v);
  if (!r) return Unexpected(r.error());
  return r->second;
}

Result<std::pair<uint64_t, uint64_t>> LoadGap(storage::DB* db) {
  Result<std::optional<std::string>> v = db->Get(keys::Meta(kGapKey));
  if (!v) return Unexpected(v.error());
  if (!v->has_value()) return std::pair<uint64_t, uint64_t>{0, 0};
  // Two 8-byte numbers, as ChangeLogAfterRestore writes them; another size is reported as damage
  // rather than read as no gap, which could hand out numbers again.
  if ((*v)->size() != 16) {
    return Unexpected(Newf("engine: corrupt change log gap %s", platform::text::Hex(**v).c_str()));
  }
  return std::pair<uint64_t, uint64_t>{keys::Uint64At(**v, 0), keys::Uint64At(**v, 8)};
}

pb::ChangeEvent ToEvent(uint64_t seq, const spb::StoredChange& c) {
  pb::ChangeEvent ev;
  ev.set_sequence(seq);
  pb::RecordRef* ref = ev.mutable_ref();
  ref->set_namespace_(c.namespace_());
  ref->set_collection(c.collection());
  ev.set_time(c.time_ms());
  // An import's entry stands for no single record, so its event names just the collection and the
  // time, with no key, version or fields.
  if (c.imported() > 0) {
    ev.set_missed(true);
    return ev;
  }
  if (c.player_key()) {
    ref->set_player(c.key());
  } else {
    ref->set_id(c.key());
  }
  ev.set_version(c.version());
  ev.set_deleted(c.deleted());
  *ev.mutable_fields() = c.fields();
  *ev.mutable_removed() = c.removed();
  ev.set_transaction_id(c.transaction_id());
  return ev;
}

}  // namespace

// Has to succeed before numbers are reserved or waited for, since the log would otherwise count
// from 1. It runs once per engine and the outcome is kept: after a failure each later call returns
// the same error without reading the store again.
Error Engine::Impl::ChangesReady() {
  std::call_once(changes_once, [this] {
    Result<uint64_t> last = LastChange(db);
    if (!last) {
      changes_err = last.error();
      return;
    }
    Result<std::pair<uint64_t, uint64_t>> gap = LoadGap(db);
    if (!gap) {
      changes_err = gap.error();
      return;
    }
    // Checks the same maximum that Init starts from.
    if (Error err = CheckRoom(std::max(*last, gap->second)); err) {
      changes_err = err;
      return;
    }
    changes.Init(*last, gap->first, gap->second);
  });
  return changes_err;
}

// Reserves n numbers and puts their changes into b as one value, without committing it. On success
// the caller must settle r.first once b is committed or dropped. On an error that is already done,
// and for n == 0 there is nothing to settle.
Result<Engine::Impl::Reservation> Engine::Impl::LogChangesFrom(storage::Batch& b, size_t n,
                                                               const EncodeChangeFn& encode) {
  if (n == 0) return Reservation{};
  if (Error err = ChangesReady(); err) return Unexpected(err);
  Reservation r{changes.Reserve(n), true};
  std::string value;
  std::string entry;
  if (n > 1) storage::StartChangeGroup(value, n);
  for (size_t i = 0; i < n; i++) {
    // A single change is encoded straight into the value. In a group, entry is a buffer used again
    // for each change, so the clear below never touches the group's header in value.
    std::string& out = n == 1 ? value : entry;
    out.clear();
    if (Error err = encode(i, out); err) {
      // Without this the abandoned numbers would stay pending, and Durable could never pass
      // r.first - 1.
      changes.Settle(r.first);
      return Unexpected(Wrap(err, "engine: encode change"));
    }
    // The step from the entry before: 0 for the first and 1 for the rest, so three changes from
    // 100 are numbered 100, 101 and 102.
    if (n > 1) storage::AppendGroupEntry(value, i == 0 ? 0 : 1, entry);
  }
  b.Set(keys::Change(r.first), value);
  return r;
}

Error Engine::Impl::AppendChange(std::string& buf, const Collection& col, std::string_view key,
                                 const spb::StoredRecord* after,
                                 std::span<const std::string> touched, bool deleted,
                                 std::string_view transaction_id) {
  Result<keys::RecordParts> parts = keys::SplitRecord(key);
  if (!parts) return parts.error();
  storage::RecordChange c;
  c.ns = col.Namespace;
  c.collection = col.Name;
  c.key = parts->suffix;
  c.player_key = col.IsPlayer();
  c.deleted = deleted;
  // Without a record after the write, the change carries version 0 and no fields.
  c.version = after != nullptr ? after->version() : 0;
  c.time_ms = now_ms();
  // Borrowed from the record, which has to live until the append below returns.
  c.fields = after != nullptr ? &after->fields() : nullptr;
  c.touched = touched;
  c.transaction_id = transaction_id;
  return storage::AppendRecordChange(buf, c);
}

// The durable number, not the last one reserved: writes still under way are left out.
Result<uint64_t> Engine::LatestChange() {
  if (Error err = impl_->ChangesReady(); err) return Unexpected(err);
  return impl_->changes.Durable();
}

// The first number still stored, or 0 when the log is empty.
Result<uint64_t> Engine::OldestChange() {
  std::string prefix = keys::ChangePrefix();
  Result<std::vector<storage::KV>> kvs = db_->Scan(prefix, keys::PrefixEnd(prefix), 1);
  if (!kvs) return Unexpected(kvs.error());
  if (kvs->empty()) return uint64_t{0};
  Result<std::pair<uint64_t, uint64_t>> r = ChangeRange((*kvs)[0].key, (*kvs)[0].value);
  if (!r) return Unexpected(r.error());
  return r->first;
}

Result<std::vector<pb::ChangeEvent>> Engine::ChangesAfter(uint64_t after, int max) {
  Result<uint64_t> latest = LatestChange();
  if (!latest) return Unexpected(latest.error());
  // The upper bound was read once above, so changes that settle during the call are left to the
  // next one.
  std::vector<pb::ChangeEvent> out;
  if (after >= *latest || max <= 0) return out;
  Impl* m = impl_.get();
  const RecentChanges::Reader read = [m](uint64_t from, uint64_t upto, int n) {
    return m->StoredChanges(from, upto, n);
  };
  // When memory cannot answer, the whole range is read from the store into a new list.
  if (impl_->recent.Get(after, *latest, max, read, &out)) return out;
  return impl_->StoredChanges(after, *latest, max);
}

// Returns the changes numbered above after and up to upto, in order and at most max of them. It
// reads only the store, and also serves as the reader that fills the changes held in memory.
Result<std::vector<pb::ChangeEvent>> Engine::Impl::StoredChanges(uint64_t after, uint64_t upto,
                                                                 int max) {
  std::vector<pb::ChangeEvent> out;
  if (after >= upto || max <= 0) return out;
  std::string prefix = keys::ChangePrefix();
  std::string start = keys::Change(after + 1);
  // A group that began before after + 1 may hold numbers past it.
  Result<std::vector<storage::KV>> before = db->ScanReverse(prefix, start, 1);
  if (!before) return Unexpected(before.error());
  if (!before->empty()) {
    Result<std::pair<uint64_t, uint64_t>> r = ChangeRange((*before)[0].key, (*before)[0].value);
    if (!r) return Unexpected(r.error());
    // With after = 104 and a group holding 100 to 109, the key for 105 lies past the group's own
    // key 100, so the scan has to start at 100. A group ending at 104 or below is skipped.
    if (r->second > after) start = (*before)[0].key;
  }
  // Values are read a few at a time, and only the entries in range are decoded: one group
  // of a batched write holds up to a thousand changes.
  const std::string end = keys::Change(upto + 1);
  int values = 0;
  for (;;) {
    // Each value read holds at least one number in range, so max values are always enough: for max
    // = 20 the scans ask for 16 and then 4.
    int chunk = std::min(max - values, 16);
    Result<std::vector<storage::KV>> kvs = db->Scan(start, end, chunk);
    if (!kvs) return Unexpected(kvs.error());
    for (const storage::KV& kv : *kvs) {
      Result<uint64_t> seq = keys::ChangeSeq(kv.key);
      if (!seq) return Unexpected(seq.error());
      bool any = false;
      Error err = storage::ChangeEntries(kv.value, [&](uint64_t off, std::string_view entry) {
        any = true;
        uint64_t n = *seq + off;
        // Entries outside the range, or beyond max, are passed over before the costly decoding.
        // Returning no error lets the walk go on.
        if (n <= after || n > upto || out.size() >= static_cast<size_t>(max)) return Error();
        spb::StoredChange c;
        if (Error e = storage::Decode(entry, c); e) {
          return Wrap(e, "engine: change " + std::to_string(n));
        }
        out.push_back(ToEvent(n, c));
        return Error();
      });
      if (err) return Unexpected(err);
      if (!any) {
        return Unexpected(
            Newf("engine: change %llu: an empty group", static_cast<unsigned long long>(*seq)));
      }
    }
    values += static_cast<int>(kvs->size());
    if (out.size() >= static_cast<size_t>(max) || values >= max ||
        kvs->size() < static_cast<size_t>(chunk)) {
      break;
    }
    // The key with a zero byte added is the smallest one after it, so the next scan neither
    // repeats nor skips a value.
    start = kvs->back().key;
    start.push_back('\0');
  }
  return out;
}

Error Engine::WaitForChanges(const platform::sync::Context& ctx, uint64_t after) {
  if (Error err = impl_->ChangesReady(); err) return err;
  Impl* m = impl_.get();
  // The first follower woken reads the new changes into memory before the others wake to them.
  return impl_->changes.Wait(ctx, after, [m](uint64_t from, uint64_t durable) {
    m->recent.Warm(from, durable,
                   [m](uint64_t a, uint64_t upto, int n) { return m->StoredChanges(a, upto, n); });
  });
}

// Gives the number to follow from, and a flag that is true when the follower cannot simply carry
// on from its own position. A position above the latest number is one this log never reached, so
// it is moved back to the latest with the flag set.
Result<ChangesStartResult> Engine::ChangesStart(uint64_t from, bool from_now) {
  Result<uint64_t> latest = LatestChange();
  if (!latest) return Unexpected(latest.error());
  if (from_now) return ChangesStartResult{*latest, false};
  if (from > *latest) return ChangesStartResult{*latest, true};
  uint64_t gap_from = impl_->changes.GapFrom(), gap_to = impl_->changes.GapTo();
  // No number in [gap_from, gap_to) carries a change, so a follower there resumes at the gap's
  // end; one that stood inside it followed numbers this store never had, and starts over.
  if (gap_to != 0 && gap_from <= from && from < gap_to) {
    // A follower exactly at gap_from had seen all there was before the restore and loses nothing,
    // so only positions beyond it set the flag.
    return ChangesStartResult{gap_to, from > gap_from};
  }
  Result<uint64_t> oldest = OldestChange();
  if (!oldest) return Unexpected(oldest.error());
  // With 50 as the oldest, a follower at 49 goes on, since its next change is still there. One at
  // 48 has lost 49, so it is set to 49 and flagged. Position 0 means reading whatever is left and
  // is never flagged.
  if (from != 0 && from + 1 < *oldest) return ChangesStartResult{*oldest - 1, true};
  return ChangesStartResult{from, false};
}

// Deletes from the oldest value up and returns the number of changes removed, not of values. Each
// page is committed by itself, so after an error the pages before it stay deleted.
Result<uint64_t> Engine::ExpireChanges(std::chrono::milliseconds max_age) {
  int64_t cutoff = impl_->now_ms() - max_age.count();
  std::string prefix = keys::ChangePrefix();
  std::optional<std::string> end = keys::PrefixEnd(prefix);
  // The newest value stays whatever its age: the numbering after a restart continues above it.
  Result<std::optional<std::string>> newest = db_->Last(prefix, end);
  if (!newest) return Unexpected(newest.error());
  if (!newest->has_value()) return uint64_t{0};
  uint64_t count = 0;
  std::string start = prefix;
  constexpr int kPage = 1000;
  for (;;) {
    // The end of the scan is exclusive, which is what keeps the newest value out of it.
    Result<std::vector<storage::KV>> kvs = db_->Scan(start, **newest, kPage);
    if (!kvs) return Unexpected(kvs.error());
    storage::Batch b = db_->NewBatch();
    uint64_t page_count = 0;
    bool stopped = false;
    for (const storage::KV& kv : *kvs) {
      bool old = true;
      uint64_t n = 0;
      Error err = ChangesIn(kv.key, kv.value, [&](uint64_t, const spb::StoredChange& c) {
        n++;
        // A value goes or stays as a whole: one change at or after the cutoff keeps its entire
        // group.
        if (c.time_ms() >= cutoff) old = false;
        return Error();
      });
      if (err) {
        b.Discard();
        return Unexpected(err);
      }
      // Stops at the first value to keep, even if older times follow, so that the log never gets a
      // hole in the middle.
      if (!old) {
        stopped = true;
        break;
      }
      b.Delete(kv.key);
      page_count += n;
    }
    if (page_count > 0) {
      if (Error err = b.Commit(); err) return Unexpected(Wrap(err, "engine: expire changes"));
      count += page_count;
    } else {
      b.Discard();
    }
    if (stopped || kvs->size() < static_cast<size_t>(kPage)) return count;
    start = kvs->back().key;
    start.push_back('\0');
  }
}

// Records a gap above all numbers found, so that new writes cannot reuse numbers handed out after
// the backup was taken. With a last number of 500 the gap is 500 to 500 + 2^40, and the next write
// gets 501 + 2^40. Must run before an engine on this store first uses its log, as the gap is
// loaded only once.
Error ChangeLogAfterRestore(storage::DB* db) {
  Result<uint64_t> last = LastChange(db);
  if (!last) return last.error();
  Result<std::pair<uint64_t, uint64_t>> gap = LoadGap(db);
  if (!gap) return gap.error();
  // Counts from the end of an earlier gap if that is higher, so a second restore without writes in
  // between still moves the numbers up.
  uint64_t from = std::max(*last, gap->second);
  if (Error err = CheckRoom(from); err) return err;
  // The new end must pass the check in ChangesReady too, or the log could not start after the
  // restore.
  if (Error err = CheckRoom(from + kRestoreGap); err) return err;
  std::string v;
  keys::PutUint64(v, from);
  keys::PutUint64(v, from + kRestoreGap);
  storage::Batch b = db->NewBatch();
  b.Set(keys::Meta(kGapKey), v);
  return b.Commit();
}

}  // namespace korvane::engine
