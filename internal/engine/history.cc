// History recording: every write of a record adds its history to the write's own batch, so the
// entry, the record and the change-log entry become durable together or not at all.
//
// Stored values:
//   entry      09 ns coll len(suffix):u16 suffix n:u64 -> 01 StoredHistory
//   hour mark  0A tier hour:u64 <record key without 02> -> u64: newest entry made that hour
//   head key   0B <record key without 02>               -> u64 n, u64 time of the deletion
//   meta       history/since -> u64 ms; history/heads -> empty (every deletion has a head key)
// All numbers big-endian. A record's head (its newest entry and merge window) lives in the
// stored record itself, so a merge usually reads nothing.
#include <algorithm>

#include "internal/dberr/dberr.h"
#include "internal/engine/engine_impl.h"
#include "internal/engine/history_impl.h"
#include "platform/text/text.h"

namespace korvane::engine {

using platform::Unexpected;
using platform::errors::Newf;
using platform::errors::Wrap;
using platform::text::Hex;

namespace hist {

// Eight big-endian bytes, read back with keys::Uint64At; 258 becomes six zero bytes, then 01 02.
std::string U64(uint64_t v) {
  std::string s;
  keys::PutUint64(s, v);
  return s;
}

// Built on first use and kept for the life of the process, so the returned reference stays valid.
const std::string& SinceKey() {
  static const std::string k = keys::Meta("history/since");
  return k;
}

// Only the presence of this key counts; Open never looks at its value.
const std::string& HeadsKey() {
  static const std::string k = keys::Meta("history/heads");
  return k;
}

// Encodes before touching the batch, so a failure adds nothing to it. Nothing is durable until the
// caller commits.
Error SetHistory(storage::Batch& b, std::string_view entry_key, const spb::StoredHistory& e) {
  Result<std::string> v = storage::EncodeHistory(e);
  if (!v) return Wrap(v.error(), "engine: encode history");
  b.Set(entry_key, *v);
  return Error();
}

// Checks the key's length and first byte before it decodes the value, then returns the entry
// number from the key's last eight bytes, since the number is not taken from the value.
Result<uint64_t> DecodeHistory(std::string_view key, std::string_view value,
                               spb::StoredHistory& out) {
  if (key.size() <= 18 || key[0] != keys::kHistory) {
    return Unexpected(Damaged(platform::errors::New("keys: not a history key")));
  }
  if (Error err = storage::Decode(value, out); err) {
    return Unexpected(Damaged(platform::errors::WrapWithMessage(
        err, "engine: history entry " + Hex(key) + ": " + err.Message())));
  }
  return keys::Uint64At(key, key.size() - 8);
}

// A captured field is either in before, with its old value, or in this list if the record didn't
// have it. A merge has to check both before it captures a field.
bool InAbsent(const spb::StoredHistory& e, std::string_view name) {
  for (const std::string& a : e.absent_before()) {
    if (a == name) return true;
  }
  return false;
}

}  // namespace hist

using namespace hist;

// The base may be shared with the record cache, so it is cloned and never changed. With an
// overlay, the clone takes the newer time, version and count that only the record holds.
std::shared_ptr<spb::StoredHistory> HeadEntryView::Copy() const {
  auto c = std::make_shared<spb::StoredHistory>(*base);
  if (overlay) {
    c->set_last_ms(last_ms);
    c->set_to_version(to_version);
    c->set_writes(writes);
  }
  return c;
}

// ---- start of history

Result<int64_t> Engine::HistoryAvailableSince() { return impl_->history.AvailableSince(); }

RecordHistory::RecordHistory(Deps deps, const HistoryPolicy& policy)
    : deps_(std::move(deps)), policy_(policy) {}

// On a new store both marks go into one batch, and the members are set only after it commits. On
// an existing store a missing heads mark leaves heads_ false, which keeps HeadOf's slower scan in
// use.
Error RecordHistory::Open() {
  Result<std::optional<std::string>> v = deps_.db->Get(SinceKey());
  if (!v) return v.error();
  if (!v->has_value()) {
    int64_t now = Now();
    storage::Batch b = deps_.db->NewBatch();
    b.Set(SinceKey(), U64(static_cast<uint64_t>(now)));
    b.Set(HeadsKey(), "");
    if (Error err = b.Commit(); err) return err;
    since_ms_ = now;
    heads_ = true;
    return Error();
  }
  if ((*v)->size() != 8) return Newf("engine: corrupt history start %s", Hex(**v).c_str());
  since_ms_ = static_cast<int64_t>(keys::Uint64At(**v, 0));
  Result<std::optional<std::string>> heads = deps_.db->Get(HeadsKey());
  if (!heads) return heads.error();
  heads_ = heads->has_value();
  std::string start = keys::HistoryHeadPrefix();
  std::optional<std::string> end = keys::PrefixEnd(start);
  // One key is enough to know that some deletion left a head key. Without any, HeadOf can answer
  // for a missing record without reading the store.
  Result<std::vector<storage::KV>> any = deps_.db->Scan(start, end, 1);
  if (!any) return any.error();
  if (!any->empty()) any_head_keys_.store(true, std::memory_order_relaxed);
  return Error();
}

// The later of two bounds: when recording began and how far back the policy reaches. With a start
// of 1000, a limit of 3000 and the clock at 5000, the result is 2000.
Result<int64_t> RecordHistory::AvailableSince() {
  int64_t limit = Now() - policy_.Limit().count();
  return std::max(since_ms_, limit);
}

// A time equal to the start is still accepted.
Error RecordHistory::CheckTime(int64_t t_ms) {
  Result<int64_t> avail = AvailableSince();
  if (!avail) return avail.error();
  if (t_ms >= *avail) return Error();
  // Seconds precision: the start rounded down to its second.
  int64_t s = *avail - ((*avail % 1000) + 1000) % 1000;
  // The double remainder rounds down for negative times as well: 1700 gives 1000 and -1500 gives
  // -2000.
  std::string when = platform::text::FormatRFC3339MillisTrimmed(s);
  return dberr::New(dberr::Kind::FailedPrecondition, "HISTORY_UNAVAILABLE",
                    "history only goes back to %s", when.c_str());
}

// ---- recording one write

Result<HistoryHead> RecordHistory::HeadOf(const keys::RecordParts& parts, std::string_view key,
                                          const spb::StoredRecord* current) {
  // Tries the cheapest source first: the record's own fields, then the head key of a deleted
  // record, then a scan for the newest entry. A head whose n is 0 means no history was found.
  HistoryHead head;
  if (current != nullptr && current->history_entry() != 0) {
    head.n = current->history_entry();
    head.last_ms = current->history_last_ms();
    head.merge_until_ms = current->history_merge_until_ms();
    head.actor = current->history_actor();
    return head;
  }
  // A deleted record has no fields to carry its head, so the head key does. Numbering must go on
  // from there: if the deletion was entry 4, the next write must become 5 and not overwrite entry
  // 1.
  if (current == nullptr) {
    // Relaxed: the only head key that matters here is this record's own, and its deletion
    // ran under the record lock that this write holds now.
    if (heads_ && !any_head_keys_.load(std::memory_order_relaxed)) return head;
    Result<std::string> hk = keys::HistoryHead(key);
    if (!hk) return Unexpected(hk.error());
    reads_.fetch_add(1, std::memory_order_relaxed);
    Result<std::optional<std::string>> v = deps_.db->Get(*hk);
    if (!v) return Unexpected(v.error());
    if (v->has_value()) {
      if ((*v)->size() != 16) {
        return Unexpected(Newf("engine: corrupt history head %s", Hex(**v).c_str()));
      }
      head.n = keys::Uint64At(**v, 0);
      head.last_ms = static_cast<int64_t>(keys::Uint64At(**v, 8));
      // Tells Record to remove the head key in the batch that brings the record back.
      head.from_head_key = true;
      return head;
    }
    // Here every deletion is known to have left a head key, so a missing one settles it and the
    // scan can be skipped.
    if (heads_) return head;
  }
  // A store from before head keys, or a record written before history: its newest entry.
  std::string prefix = keys::HistoryPrefix(parts.ns, parts.coll, parts.suffix);
  // Entry numbers end the key in big-endian order, so the last key under the prefix is the newest
  // entry.
  reads_.fetch_add(1, std::memory_order_relaxed);
  Result<std::vector<storage::KV>> last = deps_.db->ScanReverse(prefix, keys::PrefixEnd(prefix), 1);
  if (!last) return Unexpected(last.error());
  if (last->empty()) return head;
  spb::StoredHistory newest;
  Result<uint64_t> n = DecodeHistory((*last)[0].key, (*last)[0].value, newest);
  if (!n) return Unexpected(n.error());
  head.n = *n;
  head.last_ms = newest.last_ms();
  int64_t gran = policy_.granularity.count();
  // The merge window is rebuilt only if the entry ends at the record's present version and is of a
  // kind that may grow. Otherwise it stays unset and Record starts a new entry.
  if (current != nullptr && gran >= 1 && !newest.exact() && !newest.downsampled() &&
      !newest.deleted() && newest.to_version() == current->version()) {
    head.merge_until_ms = WindowEnd(newest.first_ms(), gran);
    head.actor = newest.actor_id();
  }
  return head;
}

Result<std::optional<HeadEntryView>> RecordHistory::HeadEntry(const keys::RecordParts& parts,
                                                              std::string_view key, uint64_t n,
                                                              const spb::StoredRecord* current,
                                                              const CachedPtr& cached) {
  // The caller's cached item counts only if it holds this very record object; otherwise the cache
  // is asked again.
  CachedPtr c = cached;
  if ((c == nullptr || c->rec.get() != current) && deps_.cache != nullptr) {
    c = deps_.cache->Get(key);
  }
  HeadEntryView view;
  // The cached entry must also be number n, since the cache could hold an entry that is no longer
  // the head.
  if (c != nullptr && c->hist != nullptr && c->hist_n == n) {
    view.base = c->hist;
  } else {
    std::string ek = keys::HistoryEntry(parts.ns, parts.coll, parts.suffix, n);
    reads_.fetch_add(1, std::memory_order_relaxed);
    Result<std::optional<std::string>> v = deps_.db->Get(ek);
    if (!v) return Unexpected(v.error());
    // A missing entry is no error: Merge then declines, and Record starts a new entry.
    if (!v->has_value()) return std::optional<HeadEntryView>();
    auto e = std::make_shared<spb::StoredHistory>();
    Result<uint64_t> got = DecodeHistory(ek, **v, *e);
    if (!got) return Unexpected(got.error());
    view.base = std::move(e);
  }
  // Merges may have updated only the record. If the stored entry says 2 writes and the record says
  // 4, the view reports 4 while the base stays as stored.
  if (current != nullptr && current->history_dirty() && current->history_entry() == n) {
    view.overlay = true;
    view.last_ms = current->history_last_ms();
    view.to_version = current->version();
    view.writes = current->history_writes();
  }
  return std::optional<HeadEntryView>(std::move(view));
}

Result<HistoryPtr> RecordHistory::Merge(storage::Batch& b, const keys::RecordParts& parts,
                                        std::string_view key, const HistoryHead& head,
                                        const spb::StoredRecord& current, spb::StoredRecord& next,
                                        std::span<const std::string> touched, int64_t h,
                                        const CachedPtr& cached) {
  // An empty pointer means that this write can't be merged, not that something failed; nothing has
  // been added to the batch in that case.
  Result<std::optional<HeadEntryView>> he = HeadEntry(parts, key, head.n, &current, cached);
  if (!he) return Unexpected(he.error());
  if (!he->has_value()) return HistoryPtr();
  const HeadEntryView& v = **he;
  const spb::StoredHistory& base = *v.base;
  // Compared through the view, so merges that are still only in the record count. Any other
  // difference means the entry doesn't lead up to the current record.
  if (v.ToVersion() != current.version() || base.exact() || base.downsampled() || base.deleted()) {
    return HistoryPtr();
  }
  // The shared entry may be the record cache's: captures go into a private copy.
  std::shared_ptr<spb::StoredHistory> copy;
  // Only the first change of a field within an entry is captured, because before must describe the
  // state ahead of the whole entry. If coins goes 1, 5, 9, the entry keeps 1.
  for (const std::string& name : touched) {
    if (base.before().contains(name) || InAbsent(base, name)) continue;
    if (copy == nullptr) copy = v.Copy();
    auto it = current.fields().find(name);
    if (it != current.fields().end()) {
      (*copy->mutable_before())[name] = it->second;
    } else {
      copy->add_absent_before(name);
    }
  }
  uint32_t writes = v.Writes() + 1;
  next.set_history_writes(writes);
  // This path adds no history to the batch. A stored count of 0 means that the record doesn't
  // carry the entry's state yet, so then the entry is written in full below.
  if (copy == nullptr && current.history_writes() != 0) {
    // Nothing new to keep: the entry's new last time, version and count live in the record.
    next.set_history_dirty(true);
    return v.base;
  }
  // Copying through the view brings in merges that were pending, so the entry and the record agree
  // again and the dirty flag can be cleared.
  if (copy == nullptr) copy = v.Copy();
  copy->set_last_ms(h);
  copy->set_to_version(next.version());
  copy->set_writes(writes);
  next.set_history_dirty(false);
  std::string ek = keys::HistoryEntry(parts.ns, parts.coll, parts.suffix, head.n);
  if (Error err = SetHistory(b, ek, *copy); err) return Unexpected(err);
  return HistoryPtr(std::move(copy));
}

// Merges the write into the head entry if it can, and otherwise adds a new one. A null current is
// a creation, a null next a deletion. It fills history fields on next, so the caller must encode
// next afterwards and store it in the same batch.
Result<HistoryEntry> RecordHistory::Record(storage::Batch& b, const Collection& col,
                                           std::string_view key, const spb::StoredRecord* current,
                                           spb::StoredRecord* next, bool exact,
                                           const HistoryOptions& opts, const CachedPtr& cached) {
#ifdef KORVANE_BENCH_NO_HISTORY
  // The write-cost baseline of the history benchmark only: the write without its history.
  return HistoryEntry{};
#endif
  Result<keys::RecordParts> parts = keys::SplitRecord(key);
  if (!parts) return Unexpected(parts.error());
  static const Actor kNobody;
  const Actor& actor = opts.actor != nullptr ? *opts.actor : kNobody;

  HistoryHead head;
  // Without the lookup the head stays empty and the entry becomes number 1, so it may be skipped
  // only for a record that has no earlier entries.
  if (opts.lookup_head) {
    Result<HistoryHead> hh = HeadOf(*parts, key, current);
    if (!hh) return Unexpected(hh.error());
    head = std::move(*hh);
  }
  // Times never run backwards within a record, whatever the clock does.
  int64_t h = std::max(Now(), head.last_ms);
  // Exact entries stand alone. Deletions are always exact, and one touched transactional field is
  // enough to make the whole write so.
  bool is_exact = next == nullptr || exact;
  if (!is_exact) {
    for (const std::string& name : opts.touched) {
      const pb::FieldSchema* f = col.Field(name);
      if (f != nullptr && f->transactional()) {
        is_exact = true;
        break;
      }
    }
  }

  // The window's end is exclusive: with an end of 10000, a write at 9999 by the same actor merges
  // and one at 10000 starts a new entry.
  if (!is_exact && current != nullptr && head.n != 0 && h < head.merge_until_ms &&
      head.actor == actor.id) {
    Result<HistoryPtr> merged =
        Merge(b, *parts, key, head, *current, *next, opts.touched, h, cached);
    if (!merged) return Unexpected(merged.error());
    // The number and the window's end stay as they were, so a steady stream of writes can't hold
    // one entry open forever.
    if (*merged != nullptr) {
      next->set_history_entry(head.n);
      next->set_history_last_ms(h);
      next->set_history_merge_until_ms(head.merge_until_ms);
      next->set_history_actor(actor.id);
      return HistoryEntry{std::move(*merged), head.n};
    }
  }

  // The record's history fields are about to describe entry n + 1, or to vanish with the record,
  // and the pending time, version and count exist nowhere else.
  if (current != nullptr && current->history_dirty() && current->history_entry() == head.n &&
      head.n != 0) {
    // The stored head entry lags behind its record: write it out before it stops being the head.
    Result<std::optional<HeadEntryView>> he = HeadEntry(*parts, key, head.n, current, cached);
    if (!he) return Unexpected(he.error());
    if (he->has_value()) {
      std::string ek = keys::HistoryEntry(parts->ns, parts->coll, parts->suffix, head.n);
      if (Error err = SetHistory(b, ek, *(*he)->Copy()); err) return Unexpected(err);
    }
  }

  uint64_t n = head.n + 1;
  auto entry = std::make_shared<spb::StoredHistory>();
  entry->set_first_ms(h);
  entry->set_last_ms(h);
  entry->set_from_version(current != nullptr ? current->version() : 0);
  entry->set_existed_before(current != nullptr);
  entry->set_exact(is_exact);
  entry->set_writes(1);
  entry->set_actor_id(actor.id);
  entry->set_actor_name(actor.name);
  entry->set_transaction_id(std::string(opts.transaction_id));
  // A deletion takes away every field, so all of them are kept, whatever opts.touched says.
  if (next == nullptr) {
    entry->set_deleted(true);
    if (current != nullptr) *entry->mutable_before() = current->fields();
  } else if (current != nullptr) {
    // Only touched fields are kept. A field that was missing goes to absent_before, which tells
    // "not there" apart from an old value.
    entry->set_to_version(next->version());
    for (const std::string& name : opts.touched) {
      auto it = current->fields().find(name);
      if (it != current->fields().end()) {
        (*entry->mutable_before())[name] = it->second;
      } else {
        entry->add_absent_before(name);
      }
    }
  } else {
    entry->set_to_version(next->version());
    for (const std::string& name : opts.touched) entry->add_absent_before(name);
  }
  std::string ek = keys::HistoryEntry(parts->ns, parts->coll, parts->suffix, n);
  if (Error err = SetHistory(b, ek, *entry); err) return Unexpected(err);
  // The mark's key holds the hour and the record but no entry number, so entries 5 and 6 made in
  // one hour leave a single mark with 6.
  Result<std::string> mark = keys::HistoryHour(keys::kTierFresh, HourOf(h), key);
  if (!mark) return Unexpected(mark.error());
  b.Set(*mark, U64(n));

  if (next != nullptr) {
    int64_t gran = policy_.granularity.count();
    // An end of 0 keeps later writes from merging, since no present-day time is below it.
    int64_t until = (is_exact || gran < 1) ? 0 : WindowEnd(h, gran);
    next->set_history_entry(n);
    next->set_history_last_ms(h);
    next->set_history_merge_until_ms(until);
    next->set_history_actor(actor.id);
    next->set_history_writes(1);
    next->set_history_dirty(false);
    // Goes into the same batch as the record, so the head is never in both places or in neither.
    if (head.from_head_key) {
      Result<std::string> hk = keys::HistoryHead(key);
      if (!hk) return Unexpected(hk.error());
      b.Delete(*hk);
    }
  } else {
    // Raised before the batch commits. If the commit fails, the flag costs later creations a
    // needless read, whereas raising it late could make one miss the head key and reuse entry
    // numbers.
    any_head_keys_.store(true, std::memory_order_relaxed);
    Result<std::string> hk = keys::HistoryHead(key);
    if (!hk) return Unexpected(hk.error());
    // Sixteen bytes, the number first and then the time, as HeadOf reads them.
    b.Set(*hk, U64(n) + U64(static_cast<uint64_t>(h)));
  }
  return HistoryEntry{std::move(entry), n};
}

}  // namespace korvane::engine
