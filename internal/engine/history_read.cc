// Point-in-time reads and history pages: both start from the record's present state and undo
// its entries newest first, under the record lock so that no write interleaves.
#include <algorithm>

#include "internal/dberr/dberr.h"
#include "internal/engine/engine_impl.h"
#include "internal/engine/history_impl.h"

namespace korvane::engine {

using platform::Unexpected;

namespace hist {

// Copies the fields, so undoing entries does not touch the stored record. The exists flag keeps a
// record without fields apart from a missing one.
State State::Of(const spb::StoredRecord* rec) {
  State s;
  if (rec != nullptr) {
    s.exists = true;
    s.fields = rec->fields();
  }
  return s;
}

// Turns the state after an entry into the state before it, so entries must be undone newest first
// with none left out. From a=3, b=5, c=1, an entry with a=2, b=1 before it and c absent gives a=2,
// b=1.
void State::Undo(const spb::StoredHistory& e) {
  // A deletion keeps the whole record as it was, so its fields replace the state instead of being
  // laid over it.
  if (e.deleted()) {
    fields = e.before();
    exists = true;
  } else {
    for (const auto& [name, v] : e.before()) fields[name] = v;
    for (const std::string& name : e.absent_before()) fields.erase(name);
  }
  // The entry created the record, so nothing was there before it. This comes last to override what
  // the steps above have put in.
  if (!e.existed_before()) {
    exists = false;
    fields.clear();
  }
}

// Names of all fields the entry changed. Sorting gives a fixed order, which the map lacks, and
// brings equal names together, as std::unique removes only neighbours.
std::vector<std::string> EntryFields(const spb::StoredHistory& e) {
  std::vector<std::string> out;
  out.reserve(e.before().size() + e.absent_before().size());
  for (const auto& [name, v] : e.before()) out.push_back(name);
  for (const std::string& name : e.absent_before()) out.push_back(name);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace hist

using namespace hist;

namespace {

// Entries read from the store at a time; a walk that stops early does not load the rest of a long
// history.
constexpr int kWalkPage = 256;
constexpr int kDefaultHistoryPage = 50;
constexpr int kMaxHistoryPage = 1000;

// Null for a missing record as well as for a missing field.
const pb::Value* Find(const State& s, const std::string& name) {
  if (!s.exists) return nullptr;
  auto it = s.fields.find(name);
  return it == s.fields.end() ? nullptr : &it->second;
}

}  // namespace

// Visits the record's entries from newest to oldest until the visitor returns false. A nonzero
// below starts under that entry number, and 0 starts at the newest. The caller must hold the
// record lock, so that current and the stored entries fit together.
Error RecordHistory::Below(const keys::RecordParts& parts, uint64_t below,
                           const spb::StoredRecord* current,
                           const std::function<bool(spb::StoredHistory&, uint64_t)>& visit) {
  std::string start = keys::HistoryPrefix(parts.ns, parts.coll, parts.suffix);
  std::optional<std::string> end = below != 0 ? std::optional<std::string>(keys::HistoryEntry(
                                                    parts.ns, parts.coll, parts.suffix, below))
                                              : keys::PrefixEnd(start);
  bool dirty = current != nullptr && current->history_dirty();
  for (;;) {
    Result<std::vector<storage::KV>> page = deps_.db->ScanReverse(start, end, kWalkPage);
    if (!page) return page.error();
    for (const storage::KV& kv : *page) {
      spb::StoredHistory e;
      Result<uint64_t> n = DecodeHistory(kv.key, kv.value, e);
      if (!n) return n.error();
      // Merges that capture no new prior value update just the record, so the stored newest entry
      // can lag behind. Suppose it is stored as ending at second 0, with merged writes at seconds
      // 1 and 2. Without these values, a read at second 1 would take the entry as finished and
      // return the state of second 2.
      if (dirty && *n == current->history_entry()) {
        e.set_last_ms(current->history_last_ms());
        e.set_to_version(current->version());
        e.set_writes(current->history_writes());
      }
      if (!visit(e, *n)) return Error();
    }
    if (page->size() < static_cast<size_t>(kWalkPage)) return Error();
    // The end of a scan is exclusive, so the next page goes on with the entry just below the last
    // one visited.
    end = page->back().key;
  }
}

// Undoes entries on a copy of the present state until one ended by the wanted time, keeping
// version and update time in step. The answer carries its own as-of time, which is earlier than
// t_ms when that falls inside an entry.
Result<At> Engine::GetAt(const pb::RecordRef& ref, int64_t t_ms) {
  Result<Impl::Resolved> r = impl_->Resolve(&ref);
  if (!r) return Unexpected(r.error());
  if (Error err = impl_->history.CheckTime(t_ms); err) return Unexpected(err);
  Result<keys::RecordParts> parts = keys::SplitRecord(r->key);
  if (!parts) return Unexpected(parts.error());

  RecordLocks::Guard lock = impl_->locks.LockOne(r->key);
  Result<RecordPtr> cur = impl_->Load(r->key);
  if (!cur) return Unexpected(cur.error());
  const spb::StoredRecord* rec = cur->get();
  State s = State::Of(rec);
  uint64_t version = rec != nullptr ? rec->version() : 0;
  int64_t updated = rec != nullptr ? rec->updated_at_ms() : 0;
  int64_t as_of = t_ms;
  Error err = impl_->history.Below(*parts, 0, rec, [&](spb::StoredHistory& e, uint64_t) {
    // This entry was complete by then, so the state stands as it is and was last written at the
    // entry's end. A deletion leaves no record to carry that time.
    if (as_of >= e.last_ms()) {
      if (!e.deleted()) updated = e.last_ms();
      return false;
    }
    s.Undo(e);
    version = e.from_version();
    // The update time of the older state is not known until the next older entry gives its end; it
    // stays 0 when there is none.
    updated = 0;
    // Inside a merged entry: its inner writes are not kept, so only the moment before the
    // entry began is exact.
    if (as_of >= e.first_ms()) as_of = e.first_ms() == INT64_MIN ? INT64_MIN : e.first_ms() - 1;
    return true;
  });
  if (err) return Unexpected(err);
  At at;
  at.as_of = as_of;
  // Absence at that time is a normal answer: as_of is set and record stays empty.
  if (!s.exists) return at;
  pb::Record out;
  *out.mutable_ref() = RefFor(*r->col, parts->suffix);
  *out.mutable_fields() = std::move(s.fields);
  out.set_version(version);
  out.set_updated_at(updated);
  at.record = std::move(out);
  return at;
}

// The values after a change are not stored but worked out, so the walk starts at the newest entry
// for later pages too and undoes the entries above the page without listing them.
Result<HistoryPage> Engine::History(const pb::RecordRef& ref, uint64_t before, int64_t since_ms,
                                    int limit) {
  Result<Impl::Resolved> r = impl_->Resolve(&ref);
  if (!r) return Unexpected(r.error());
  // Zero or a negative limit means the default page, while one above the maximum is refused rather
  // than cut down.
  if (limit < 1) limit = kDefaultHistoryPage;
  if (limit > kMaxHistoryPage) {
    return Unexpected(dberr::New(dberr::Kind::InvalidArgument, "LIMIT_EXCEEDED",
                                 "at most %d history entries per page", kMaxHistoryPage));
  }
  Result<int64_t> avail = impl_->history.AvailableSince();
  if (!avail) return Unexpected(avail.error());
  Result<keys::RecordParts> parts = keys::SplitRecord(r->key);
  if (!parts) return Unexpected(parts.error());

  RecordLocks::Guard lock = impl_->locks.LockOne(r->key);
  Result<RecordPtr> cur = impl_->Load(r->key);
  if (!cur) return Unexpected(cur.error());
  State s = State::Of(cur->get());
  HistoryPage page;
  page.available_since = *avail;
  Error err = impl_->history.Below(*parts, 0, cur->get(), [&](spb::StoredHistory& e, uint64_t n) {
    // Entries come newest first, so the first one that ended at or before since_ms ends the
    // listing.
    if (e.last_ms() <= since_ms) return false;
    bool in_page = before == 0 || n < before;
    // The page counts as full only when one more entry turns up, so next_before stays 0 on the
    // last page. Since before is exclusive, n + 1 makes the next page start with n: after entries
    // 120 to 71, entry 70 sets it to 71.
    if (in_page && page.entries.size() >= static_cast<size_t>(limit)) {
      page.next_before = n + 1;
      return false;
    }
    if (!in_page) {
      s.Undo(e);
      return true;
    }
    // The copy keeps the state after the entry, and s becomes the state before it; the changes
    // below need both.
    State after = s;
    s.Undo(e);
    pb::HistoryEntry& h = page.entries.emplace_back();
    h.set_entry(n);
    h.set_first_time(e.first_ms());
    h.set_last_time(e.last_ms());
    h.set_writes(e.writes());
    h.set_exact(e.exact());
    h.set_actor(e.actor_name());
    h.set_actor_id(e.actor_id());
    h.set_transaction_id(e.transaction_id());
    h.set_created(!e.existed_before());
    h.set_deleted(e.deleted());
    h.set_version_before(e.from_version());
    h.set_version_after(e.to_version());
    h.set_downsampled(e.downsampled());
    for (const std::string& name : EntryFields(e)) {
      pb::FieldChange* c = h.add_changes();
      c->set_field(name);
      // A side without a value is left unset: a creation has no values before it and a deletion
      // none after it.
      if (const pb::Value* v = Find(after, name)) *c->mutable_after() = *v;
      if (const pb::Value* v = Find(s, name)) *c->mutable_before() = *v;
    }
    return true;
  });
  if (err) return Unexpected(err);
  return page;
}

}  // namespace korvane::engine
