// Rollback planning: the write that puts one record back to its state at a past time, worked
// out under the record lock from its present state and its history, and the search for the
// records of a collection that changed since a time.
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "internal/engine/engine_impl.h"
#include "internal/engine/history_impl.h"
#include "internal/record/value.h"

namespace korvane::engine {

using platform::Unexpected;
using namespace hist;

namespace {

// Marks read per scan. A page shorter than this also tells ChangedSince that a tier is finished.
constexpr int kChangedPage = 1000;

// The call to mutable_unset is made for its effect: it marks the unset part of the operation as
// present.
pb::Operation UnsetOp(const std::string& field) {
  pb::Operation op;
  op.set_field(field);
  op.mutable_unset();
  return op;
}

// Null stands both for a record that does not exist and for a field it lacks, so the plan treats
// the two alike. The pointer leads into s and lasts no longer than it.
const pb::Value* Find(const State& s, const std::string& name) {
  if (!s.exists) return nullptr;
  auto it = s.fields.find(name);
  return it == s.fields.end() ? nullptr : &it->second;
}

// Two missing values are the same, a missing and a present one are not; the messages are compared
// only when both exist.
bool SameValue(const pb::Value* a, const pb::Value* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return google::protobuf::util::MessageDifferencer::Equals(*a, *b);
}

// One undone entry of the walk.
struct Undone {
  // Sorted and free of duplicates, as EntryFields returns them.
  std::vector<std::string> fields;
  Actor actor;
};

}  // namespace

// Walks the history newest first, undoing entries on a copy of the present state until it reaches
// the wanted time. The undone entries and the filter then choose the fields, and the difference
// between present and past values gives the operations. Nothing is written here; the caller gets a
// plan.
Result<RollbackPlan> Engine::PlanRollback(const pb::RecordRef& ref, int64_t t_ms,
                                          const RollbackFilter& filter) {
  Result<Impl::Resolved> r = impl_->Resolve(&ref);
  if (!r) return Unexpected(r.error());
  if (Error err = impl_->history.CheckTime(t_ms); err) return Unexpected(err);
  for (const std::string& f : filter.fields) {
    if (Error err = record::ValidateField(f); err) return Unexpected(err);
  }
  Result<keys::RecordParts> parts = keys::SplitRecord(r->key);
  if (!parts) return Unexpected(parts.error());

  // Held until the return, so that the record, its version and the entries walked belong to one
  // moment.
  RecordLocks::Guard lock = impl_->locks.LockOne(r->key);
  Result<RecordPtr> cur = impl_->Load(r->key);
  if (!cur) return Unexpected(cur.error());
  const spb::StoredRecord* rec = cur->get();
  const State present = State::Of(rec);
  // A copy, since the present state is needed again below to compare values.
  State past = present;
  int64_t as_of = t_ms;
  std::vector<Undone> undone;  // newest first
  Error err = impl_->history.Below(*parts, 0, rec, [&](spb::StoredHistory& e, uint64_t) {
    // The test uses as_of, not t_ms, because as_of moves back when the time falls inside an entry.
    // With an entry from 100 to 200 and a wanted time of 150, the entry is undone and as_of
    // becomes 99; an older entry that ended at 99 then stops the walk.
    if (e.last_ms() <= as_of) return false;
    past.Undo(e);
    undone.push_back(Undone{EntryFields(e), Actor{e.actor_id(), e.actor_name()}});
    if (as_of >= e.first_ms()) as_of = e.first_ms() - 1;
    return true;
  });
  if (err) return Unexpected(err);

  RollbackPlan plan;
  plan.ref = ref;
  plan.as_of = as_of;
  // Version 0 stands for a record that is absent now.
  plan.version = rec != nullptr ? rec->version() : 0;

  std::set<std::string> touched;  // byte order
  std::unordered_set<std::string> wanted(filter.fields.begin(), filter.fields.end());
  for (const Undone& u : undone) {
    // With both filters set, a field is chosen when it is among the wanted ones and an undone
    // entry of that token changed it.
    if (!filter.token_id.empty() && u.actor.id != filter.token_id) continue;
    for (const std::string& f : u.fields) {
      if (wanted.empty() || wanted.contains(f)) touched.insert(f);
    }
  }
  // Restoring a field undoes every later change of it, by whomever.
  std::unordered_set<std::string> listed;
  // Lists each actor once, ordered by their newest undone entry that touches a chosen field. An
  // entry without such a field does not rule its actor out, since an older one may still have it.
  for (const Undone& u : undone) {
    if (listed.contains(u.actor.id)) continue;
    bool hit = std::any_of(u.fields.begin(), u.fields.end(),
                           [&](const std::string& f) { return touched.contains(f); });
    if (!hit) continue;
    listed.insert(u.actor.id);
    plan.actors.push_back(u.actor);
  }

  // Everything but the removal of a present record goes through here. A record both created and
  // deleted after the time comes here too: its fields are missing on both sides, so the plan stays
  // empty.
  if (!filter.Whole() || rec == nullptr || past.exists) {
    // A record deleted since the time is built anew, so every field it had then is taken in.
    if (filter.Whole() && rec == nullptr && past.exists) {
      plan.restored = true;
      for (const auto& [name, v] : past.fields) touched.insert(name);
    }
    for (const std::string& f : touched) {
      const pb::Value* now = Find(present, f);
      const pb::Value* then = Find(past, f);
      // A field changed and later changed back needs no operation, although its actors have been
      // listed above.
      if (SameValue(now, then)) continue;
      pb::FieldChange& c = plan.changes.emplace_back();
      c.set_field(f);
      if (now != nullptr) *c.mutable_before() = *now;
      // Both values cannot be missing at this point, since SameValue would have skipped the field.
      // So no past value means there is a present one, and the field is unset.
      if (then != nullptr) {
        *c.mutable_after() = *then;
        pb::Operation* op = plan.ops.Add();
        op->set_field(f);
        *op->mutable_set() = *then;
      } else if (rec != nullptr) {
        *plan.ops.Add() = UnsetOp(f);
      }
    }
    return plan;
  }

  // Whole rollback of a record that did not exist at the time: remove it. Player records are
  // emptied, not deleted, since their owner's server keeps using them.
  plan.removed = true;
  // All present fields are listed as changes, whichever entries touched them, and sorted because
  // the map has no fixed order.
  std::vector<std::string> names;
  for (const auto& [name, v] : present.fields) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    pb::FieldChange& c = plan.changes.emplace_back();
    c.set_field(name);
    *c.mutable_before() = present.fields.at(name);
    if (r->col->IsPlayer()) *plan.ops.Add() = UnsetOp(name);
  }
  if (!r->col->IsPlayer()) plan.deletes = true;
  return plan;
}

// Finds the collection and turns each key suffix from the history into a record reference for the
// visitor. An unknown collection is an error, not an empty result.
Error Engine::ChangedSince(std::string_view ns, std::string_view collection, int64_t t_ms,
                           const std::function<Error(const pb::RecordRef&)>& visit) {
  Result<CollectionPtr> c = impl_->CollectionFor(ns, collection);
  if (!c) return c.error();
  const Collection& col = **c;
  return impl_->history.ChangedSince(
      col, t_ms, [&](std::string_view suffix) { return visit(RefFor(col, suffix)); });
}

// Searches the hour marks, not the entries. A mark tells only the hour, so for a time of 10:30 a
// record changed at 10:05 can be visited too; the result may hold more records than really changed
// since t_ms.
Error RecordHistory::ChangedSince(const Collection& col, int64_t t_ms,
                                  const std::function<Error(std::string_view suffix)>& visit) {
  if (Error err = CheckTime(t_ms); err) return err;
  const std::string prefix = keys::RecordPrefix(col.NamespaceID, col.ID);
  // Shared by both tiers, because a record can have marks in several hours and in both tiers but
  // must be visited once.
  std::unordered_set<std::string> seen;
  for (uint8_t tier : {keys::kTierFresh, keys::kTierDownsampled}) {
    // Times before 1970 would give a negative hour, so the scan starts at hour 0 at the earliest.
    std::string start = keys::HistoryHours(tier, std::max<int64_t>(HourOf(t_ms), 0));
    // No time in 64-bit milliseconds reaches hour 2^62, so this bound leaves the range open
    // towards later hours.
    const std::string end = keys::HistoryHours(tier, int64_t{1} << 62);
    for (;;) {
      Result<std::vector<storage::KV>> page = deps_.db->Scan(start, end, kChangedPage);
      if (!page) return page.error();
      for (const storage::KV& kv : *page) {
        Result<keys::HourParts> mark = keys::ParseHistoryHour(kv.key);
        if (!mark) return mark.error();
        // Marks are ordered by hour before record, which puts those of other collections in
        // between; they have to be passed over one by one.
        if (!mark->record_key.starts_with(prefix)) continue;
        if (!seen.insert(mark->record_key).second) continue;
        // The suffix is a view that is valid only during the call. An error from the visitor ends
        // the search and is returned unchanged.
        if (Error err = visit(std::string_view(mark->record_key).substr(prefix.size())); err) {
          return err;
        }
      }
      if (page->size() < static_cast<size_t>(kChangedPage)) break;
      start = page->back().key;
      // The last key with a zero byte added is the next possible key in byte order, so the
      // following page neither repeats a mark nor skips one.
      start.push_back('\0');
    }
  }
  return Error();
}

}  // namespace korvane::engine
