// Player purge. The mark is committed first, in a batch of its own: every later step (each
// record's erasure, the directory entry, the change-log scrub) is its own commit, and a crash
// or error between them must still leave the player on the purge list, or restoring an older
// backup would bring the erased data back. A purge that stopped part-way can simply run again.
#include "internal/engine/purge.h"

#include <set>

#include "internal/dberr/dberr.h"
#include "internal/engine/engine_impl.h"
#include "internal/engine/history_impl.h"
#include "internal/players/players.h"
#include "internal/record/value.h"
#include "platform/text/text.h"

namespace korvane::engine {

using platform::Unexpected;
using platform::errors::Wrap;

namespace {

constexpr int kPurgePage = 1000;
constexpr std::string_view kPurgedMeta = "purged/";

struct RecordPurged {
  uint64_t history = 0;
  bool existed = false;
  uint64_t deletion = 0;  // the number of the deletion's change-log entry when it existed
};

// The next scan start after a page that ended with last.
std::string After(std::string last) {
  last.push_back('\0');
  return last;
}

// Erases one record with its large fields, index entries and whole history in one synced
// commit, leaving a change-log entry for the deletion when the record existed.
Result<RecordPurged> PurgeRecord(Engine::Impl& impl, const CollectionPtr& col,
                                 const std::string& key) {
  RecordLocks::Guard lock = impl.locks.LockOne(key);
  Result<Loaded> cur = impl.LoadEncoded(key);
  if (!cur) return Unexpected(cur.error());
  Result<keys::RecordParts> parts = keys::SplitRecord(key);
  if (!parts) return Unexpected(parts.error());

  RecordPurged out;
  storage::Batch b = impl.db->NewBatch();
  const std::string prefix = keys::HistoryPrefix(parts->ns, parts->coll, parts->suffix);
  const std::optional<std::string> end = keys::PrefixEnd(prefix);
  std::set<int64_t> hours;
  std::string start = prefix;
  for (;;) {
    Result<std::vector<storage::KV>> page = impl.db->Scan(start, end, kPurgePage);
    if (!page) return Unexpected(page.error());
    for (const storage::KV& kv : *page) {
      spb::StoredHistory e;
      if (Result<uint64_t> n = hist::DecodeHistory(kv.key, kv.value, e); !n) {
        return Unexpected(n.error());
      }
      hours.insert(hist::HourOf(e.first_ms()));
      b.Delete(kv.key);
      out.history++;
    }
    if (page->size() < static_cast<size_t>(kPurgePage)) break;
    start = After(std::move(page->back().key));
  }
  for (int64_t h : hours) {
    for (uint8_t tier : {keys::kTierFresh, keys::kTierDownsampled}) {
      Result<std::string> mark = keys::HistoryHour(tier, h, key);
      if (!mark) return Unexpected(mark.error());
      b.Delete(*mark);
    }
  }
  Result<std::string> head = keys::HistoryHead(key);
  if (!head) return Unexpected(head.error());
  b.Delete(*head);

  PendingWrite w;
  w.col = col;
  w.key = key;
  w.cur = std::move(*cur);
  w.erase = true;
  std::string buf;
  if (Error err = impl.Stage(b, w, StageOptions{}, buf); err) return Unexpected(err);
  Engine::Impl::Reservation res;
  if (w.Deletes()) {
    out.existed = true;
    Result<Engine::Impl::Reservation> r = impl.LogChangesFrom(b, 1, [&](size_t, std::string& v) {
      return impl.AppendChange(v, *col, key, nullptr, {}, true);
    });
    if (!r) return Unexpected(r.error());
    res = *r;
    out.deletion = res.first;
  }
  Engine::Impl::SettleOnReturn settle{&impl, res};

  Error err = impl.CommitStaged(b, nullptr);
  PendingWrite* one = &w;
  impl.AfterCommit({&one, 1}, err, CacheAfter::kForget);
  if (err) return Unexpected(Wrap(err, "engine: purge"));
  return out;
}

// Erases the player's records in every player collection, then the directory entry. keep_from
// becomes the first change number that the scrub must leave alone: the first deletion entry
// written, or the number after the newest change when no record existed.
Error PurgeRecords(Engine::Impl& impl, std::string_view player, PurgeResult& out,
                   uint64_t& keep_from) {
  {
    storage::Batch b = impl.db->NewBatch();
    b.Set(PurgedKey(player), hist::U64(static_cast<uint64_t>(impl.now_ms())));
    if (Error err = impl.Commit(b); err) return Wrap(err, "engine: purge");
  }
  keep_from = 0;
  for (const CollectionPtr& col : impl.e->Catalog()->List("")) {
    if (!col->IsPlayer()) continue;
    Result<RecordPurged> r =
        PurgeRecord(impl, col, keys::Record(col->NamespaceID, col->ID, player));
    if (!r) return r.error();
    out.history_entries += r->history;
    if (r->existed) {
      out.records++;
      if (keep_from == 0) keep_from = r->deletion;
    }
  }
  if (keep_from == 0) {
    Result<uint64_t> latest = impl.e->LatestChange();
    if (!latest) return latest.error();
    keep_from = *latest + 1;
  }
  storage::Batch b = impl.db->NewBatch();
  if (Error err = players::Delete(*impl.db, b, player); err) return err;
  if (b.Empty()) return Error();
  if (Error err = impl.Commit(b); err) return Wrap(err, "engine: purge");
  return Error();
}

// Removes the player's changes from every change-log value numbered below keep_from. A group
// keeps the numbers of the changes that remain: each one's step is counted from the remaining
// change before it.
Error ScrubChanges(Engine::Impl& impl, std::string_view player, uint64_t keep_from,
                   uint64_t& count) {
  const std::string end = keys::Change(keep_from);
  std::string start = keys::ChangePrefix();
  struct Kept {
    uint64_t off;
    std::string_view bytes;
  };
  std::vector<Kept> kept;
  std::string value;
  for (;;) {
    Result<std::vector<storage::KV>> page = impl.db->Scan(start, end, kPurgePage);
    if (!page) return page.error();
    if (page->empty()) return Error();
    storage::Batch b = impl.db->NewBatch();
    uint64_t dropped = 0;
    for (const storage::KV& kv : *page) {
      kept.clear();
      uint64_t here = 0;
      Error err = storage::ChangeEntries(kv.value, [&](uint64_t off, std::string_view entry) {
        Result<bool> about = storage::ChangeIsAbout(entry, player);
        if (!about) return about.error();
        if (*about) {
          here++;
        } else {
          kept.push_back(Kept{off, entry});
        }
        return Error();
      });
      if (err) {
        b.Discard();
        return err;
      }
      if (here == 0) continue;
      dropped += here;
      if (kept.empty()) {
        b.Delete(kv.key);
        continue;
      }
      value.clear();
      storage::StartChangeGroup(value, kept.size());
      uint64_t prev = 0;
      for (const Kept& k : kept) {
        storage::AppendGroupEntry(value, k.off - prev, k.bytes);
        prev = k.off;
      }
      b.Set(kv.key, value);
    }
    if (dropped > 0) {
      if (Error err = impl.Commit(b); err) return Wrap(err, "engine: purge changes");
      count += dropped;
    } else {
      b.Discard();
    }
    if (page->size() < static_cast<size_t>(kPurgePage)) return Error();
    start = After(std::move(page->back().key));
  }
}

}  // namespace

std::string PurgedKey(std::string_view player) {
  return keys::Meta(std::string(kPurgedMeta) + platform::text::Hex(player));
}

std::string PurgedPrefix() { return keys::Meta(kPurgedMeta); }

PurgeResult Engine::PurgePlayer(std::string_view player) {
  AssertNotInWatcher();
  PurgeResult out;
  if (Error err = record::ValidatePlayer(player); err) {
    out.err = err;
    return out;
  }
  auto gate = impl_->Writing();
  if (impl_->imports.Any()) {
    out.err = dberr::New(dberr::Kind::FailedPrecondition, "IMPORT_IN_PROGRESS",
                         "an import is running; purge once it ended");
    return out;
  }
  uint64_t keep_from = 0;
  auto records = [&] { return PurgeRecords(*impl_, player, out, keep_from); };
  // The stripe held exclusively keeps every lease and guarded write of the player out until
  // the records are gone. Nothing inside may take a guard of its own.
  Error err = leases_ != nullptr ? leases_->Fence(lease::Player::From(player), records) : records();
  if (err) {
    out.err = err;
    return out;
  }
  out.err = ScrubChanges(*impl_, player, keep_from, out.changes);
  // Followers must not be served the player's changes from memory once the log has lost them.
  impl_->recent.Clear();
  return out;
}

}  // namespace korvane::engine
