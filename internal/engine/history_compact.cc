// History retention: the hour marks say which records changed in which hours, so a pass visits
// only records whose hours fell out of a tier. Fresh hours older than the retention are
// downsampled (runs of one writer's entries folded into one) or removed; downsampled hours
// older than the downsampled retention are removed.
//
// A damaged mark or entry is skipped with a warning, so that one bad key cannot stop retention
// for every record behind it; the first such error is still returned with the counts.
#include <algorithm>

#include "internal/engine/engine_impl.h"
#include "internal/engine/history_impl.h"
#include "platform/text/text.h"

namespace korvane::engine {

using platform::Unexpected;
using platform::errors::Newf;
using platform::errors::Wrap;
using platform::text::Hex;
using namespace hist;

namespace hist {

// CompactTier tests for this error with errors::Is to tell damage in one record, which it skips,
// from any other failure, which ends the pass.
const Error& ErrDamaged() {
  static const Error e = platform::errors::New("engine: damaged history");
  return e;
}

Error Damaged(const Error& err) { return platform::errors::Mark(err, ErrDamaged()); }

// The group g must be the older side. Versions 1 to 2 and 2 to 3 of one actor join; a version gap,
// another actor, an exact entry, a deleted group or a creation starts a new group.
bool CanMergeOld(const spb::StoredHistory& g, const spb::StoredHistory& i) {
  return !g.exact() && !i.exact() && !g.deleted() && i.existed_before() &&
         g.to_version() == i.from_version() && g.actor_id() == i.actor_id();
}

void MergeInto(spb::StoredHistory& g, const spb::StoredHistory& i) {
  // A field that g already lists keeps g's value, because g is older: a=0 in g and a=1 in i leave
  // a=0. Only fields g never touched are taken from i.
  for (const auto& [name, v] : i.before()) {
    if (g.before().contains(name) || InAbsent(g, name)) continue;
    (*g.mutable_before())[name] = v;
  }
  for (const std::string& name : i.absent_before()) {
    if (g.before().contains(name) || InAbsent(g, name)) continue;
    g.add_absent_before(name);
  }
  // Only the end of the span moves; first_ms, from_version and existed_before stay those of the
  // group's oldest entry.
  g.set_last_ms(i.last_ms());
  g.set_to_version(i.to_version());
  g.set_deleted(i.deleted());
  g.set_writes(g.writes() + i.writes());
}

}  // namespace hist

namespace {

constexpr int kMarkPage = 500;
constexpr int kRemovePage = 1000;

}  // namespace

struct RecordHistory::Pass {
  int64_t merged = 0;
  int64_t removed = 0;
  Error damaged;  // the first damaged key met; the pass went on
  Error err;      // what ended the pass
};

namespace {

// Evicts the record from the cache on every way out, so that no writer merges into an entry
// that was folded or removed.
struct EvictOnReturn {
  RecordCache* cache;
  std::string_view key;
  ~EvictOnReturn() {
    if (cache != nullptr) cache->Evict(key);
  }
};

}  // namespace

// Deletes every entry numbered up to n, not just those of the marked hour, and returns how many
// there were.
Result<int64_t> RecordHistory::RemoveThrough(const std::string& record_key, uint64_t n,
                                             std::string_view mark_key) {
  RecordLocks::Guard lock = deps_.locks->LockOne(record_key);
  // Declared after the lock, so it is destroyed first and the eviction happens while the record is
  // still locked.
  EvictOnReturn evict{deps_.cache, record_key};
  Result<keys::RecordParts> parts = keys::SplitRecord(record_key);
  if (!parts) return Unexpected(Damaged(parts.error()));
  std::string start = keys::HistoryPrefix(parts->ns, parts->coll, parts->suffix);
  // The end key is exclusive: n = 5 stops before entry 6. For the largest n the sum would wrap to
  // 0, so the end of the record's whole prefix is used instead.
  std::optional<std::string> end = n == UINT64_MAX
                                       ? keys::PrefixEnd(start)
                                       : std::optional<std::string>(keys::HistoryEntry(
                                             parts->ns, parts->coll, parts->suffix, n + 1));
  storage::Batch b = deps_.db->NewBatch();
  int64_t removed = 0;
  for (;;) {
    Result<std::vector<storage::KV>> page = deps_.db->Scan(start, end, kRemovePage);
    if (!page) {
      b.Discard();
      return Unexpected(page.error());
    }
    for (const storage::KV& kv : *page) b.Delete(kv.key);
    removed += static_cast<int64_t>(page->size());
    if (page->size() < static_cast<size_t>(kRemovePage)) break;
    // The last key plus a zero byte is the smallest key after it, so the next page neither repeats
    // nor misses an entry.
    start = page->back().key;
    start.push_back('\0');
  }
  // The mark goes in the same batch as its entries; if the commit fails, the mark is still there
  // for a later pass to try again.
  b.Delete(mark_key);
  if (Error err = b.Commit(); err) return Unexpected(Wrap(err, "engine: remove old history"));
  return removed;
}

// Collects the hour's entries up to n, folds neighbours that CanMergeOld accepts, and moves the
// mark to the downsampled tier, all in one batch. Returns the number of entries folded away.
Result<int64_t> RecordHistory::DownsampleHour(const std::string& record_key, int64_t hour,
                                              uint64_t n, std::string_view mark_key) {
  RecordLocks::Guard lock = deps_.locks->LockOne(record_key);
  EvictOnReturn evict{deps_.cache, record_key};
  Result<keys::RecordParts> parts = keys::SplitRecord(record_key);
  if (!parts) return Unexpected(Damaged(parts.error()));
  Result<RecordPtr> rec = deps_.load(record_key);
  if (!rec) return Unexpected(rec.error());
  struct Numbered {
    spb::StoredHistory e;
    uint64_t n;
  };
  std::vector<Numbered> list;
  uint64_t below = n == UINT64_MAX ? 0 : n + 1;
  Error err = Below(*parts, below, rec->get(), [&](spb::StoredHistory& e, uint64_t i) {
    // Entries arrive newest first, so the first one that began before the hour ends the walk.
    if (e.first_ms() < hour) return false;
    list.push_back(Numbered{std::move(e), i});
    return true;
  });
  if (err) return Unexpected(err);
  // Folding runs oldest first, since MergeInto keeps the group's prior values and the group keeps
  // its first entry's number.
  std::reverse(list.begin(), list.end());

  storage::Batch b = deps_.db->NewBatch();
  int64_t merged = 0;
  // Points into list, which must not grow or be reordered from here on.
  Numbered* group = nullptr;
  auto close = [&]() -> Error {
    // Exact entries stay as stored. Any other group is rewritten under its own key and flagged,
    // even if nothing was folded into it.
    if (group == nullptr || group->e.exact()) return Error();
    group->e.set_downsampled(true);
    return SetHistory(b, keys::HistoryEntry(parts->ns, parts->coll, parts->suffix, group->n),
                      group->e);
  };
  for (Numbered& item : list) {
    if (group == nullptr || !CanMergeOld(group->e, item.e)) {
      if (Error e = close(); e) {
        b.Discard();
        return Unexpected(e);
      }
      group = &item;
      continue;
    }
    MergeInto(group->e, item.e);
    b.Delete(keys::HistoryEntry(parts->ns, parts->coll, parts->suffix, item.n));
    merged++;
  }
  if (Error e = close(); e) {
    b.Discard();
    return Unexpected(e);
  }
  b.Delete(mark_key);
  // The last group has the highest number left in the hour, which RemoveThrough later needs as its
  // bound: groups 2, 5, 7 and 8 give a mark of 8. If the walk found no entries, the old mark just
  // goes.
  if (group != nullptr) {
    Result<std::string> mark = keys::HistoryHour(keys::kTierDownsampled, hour, record_key);
    if (!mark) {
      b.Discard();
      return Unexpected(mark.error());
    }
    b.Set(*mark, U64(group->n));
  }
  if (Error e = b.Commit(); e) return Unexpected(Wrap(e, "engine: downsample history"));
  return merged;
}

void RecordHistory::NoteDamage(std::string_view key, const Error& err) {
  // The limit, counted in seconds, holds back only log lines; the caller has already kept the
  // first error.
  if (deps_.log == nullptr || !damage_limit_.Allow(Now() / 1000)) return;
  namespace logging = platform::logging;
  deps_.log->Warn(
      "damaged history skipped",
      {logging::Str("key", Hex(key)), logging::Bool("corruption", true), logging::Err(err)});
}

RecordHistory::Pass RecordHistory::CompactTier(uint8_t tier, int64_t through, bool downsample,
                                               const platform::sync::Context& stop) {
  Pass p;
  std::string start = keys::HistoryHours(tier, 0);
  // A retention longer than the clock's own value gives a negative hour; clamping it to 0 makes
  // the range empty.
  std::string end = keys::HistoryHours(tier, std::max<int64_t>(through, 0));
  auto note_damage = [&](std::string_view key, const Error& err) {
    if (!p.damaged) p.damaged = err;
    NoteDamage(key, err);
  };
  // Checked between records, so a step that has begun runs to its end; stopping is not an error.
  auto stopped = [&] { return stop.Done() || deps_.stopping->load(std::memory_order_acquire); };
  while (!stopped()) {
    Result<std::vector<storage::KV>> page = deps_.db->Scan(start, end, kMarkPage);
    if (!page) {
      p.err = page.error();
      return p;
    }
    for (const storage::KV& kv : *page) {
      if (stopped()) return p;
      Result<keys::HourParts> mark = keys::ParseHistoryHour(kv.key);
      if (!mark) {
        // The bad mark is not deleted, so later passes meet and report it again.
        note_damage(kv.key, Damaged(mark.error()));
        continue;
      }
      if (kv.value.size() != 8) {
        note_damage(kv.key,
                    Damaged(Newf("engine: corrupt history hour mark %s", Hex(kv.key).c_str())));
        continue;
      }
      uint64_t n = keys::Uint64At(kv.value, 0);
      Result<int64_t> done = downsample ? DownsampleHour(mark->record_key, mark->hour_ms, n, kv.key)
                                        : RemoveThrough(mark->record_key, n, kv.key);
      if (!done) {
        if (platform::errors::Is(done.error(), ErrDamaged())) {
          note_damage(kv.key, done.error());
          continue;
        }
        p.err = done.error();
        return p;
      }
      (downsample ? p.merged : p.removed) += *done;
    }
    if (page->size() < static_cast<size_t>(kMarkPage)) return p;
    start = page->back().key;
    start.push_back('\0');
  }
  return p;
}

CompactCounts Engine::CompactHistory(const platform::sync::Context& stop) {
  return impl_->history.Compact(stop);
}

CompactCounts RecordHistory::Compact(const platform::sync::Context& stop) {
  CompactCounts out;
  int64_t now = Now();
  const HistoryPolicy& pol = policy_;
  bool downsample = pol.retention < pol.downsampled;
  // Runs before the downsampled tier, so an hour already past both retentions is folded and then
  // removed in the same call.
  Pass fresh = CompactTier(keys::kTierFresh, HourOf(now - pol.retention.count()), downsample, stop);
  out.merged = fresh.merged;
  out.removed = fresh.removed;
  // An error that ended the pass outranks skipped damage, and damage alone does not keep the
  // second tier from running.
  out.err = fresh.err ? fresh.err : fresh.damaged;
  if (fresh.err || !downsample) return out;
  Pass old =
      CompactTier(keys::kTierDownsampled, HourOf(now - pol.downsampled.count()), false, stop);
  out.removed += old.removed;
  if (!out.err) out.err = old.err ? old.err : old.damaged;
  return out;
}

}  // namespace korvane::engine
