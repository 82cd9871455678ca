// Batched writes: each write is judged on its own, and all accepted writes commit together in
// one synced batch with one change-log value, under the record locks of all their records.
#include <algorithm>
#include <thread>

#include "internal/dberr/dberr.h"
#include "internal/engine/engine_impl.h"
#include "internal/engine/hash.h"
#include "internal/keys/keys.h"
#include "platform/defer/defer.h"

namespace korvane::engine {

using dberr::Kind;
using platform::Unexpected;
using platform::errors::Wrap;

namespace {

// Duplicate detection within one call: one hash lookup per write, whole keys compared only on
// a hash collision.
class SeenKeys {
 public:
  // The seed goes into each hash, so hashes are comparable only within one SeenKeys.
  explicit SeenKeys(uint64_t seed) : seed_(seed) {}
  // The index of an earlier write of the same key, or -1.
  int Add(const std::string& key, int index) {
    uint64_t h = SeededHash(seed_, key);
    int found = -1;
    auto it = first_.find(h);
    if (it != first_.end()) {
      if (keys_[it->second] == key) {
        found = it->second;
      } else {
        // Same hash, different key: first_ remembers only the first index for a hash, so a third
        // write that repeats the second, colliding key can be found only by comparing all stored
        // keys.
        for (const auto& [i, k] : keys_) {
          if (k == key) {
            found = i;
            break;
          }
        }
      }
    } else {
      first_.emplace(h, index);
    }
    // Only the first write of a key is stored, so later duplicates all report that earliest index.
    if (found < 0) keys_.emplace(index, key);
    return found;
  }

 private:
  uint64_t seed_;
  std::unordered_map<uint64_t, int> first_;
  std::map<int, std::string> keys_;
};

}  // namespace

// Refuses an oversized call before any write is looked at. The writes are taken by value because
// the shared path resolves their references in place and keeps pointers to them until it returns.
Result<std::vector<ApplyOutcome>> Engine::ApplyMany(const Actor& actor,
                                                    std::vector<ApplyWrite> writes) {
  AssertNotInWatcher();
  if (writes.size() > kMaxWrites) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "LIMIT_EXCEEDED",
                                 "at most %zu writes per call", kMaxWrites));
  }
  return impl_->ApplyManyAs(actor, writes, false, nullptr);
}

Result<std::vector<ApplyOutcome>> Engine::Import(const Actor& actor,
                                                 std::vector<ApplyWrite> writes) {
  AssertNotInWatcher();
  if (writes.size() > kMaxImport) {
    return Unexpected(dberr::New(Kind::InvalidArgument, "LIMIT_EXCEEDED",
                                 "at most %zu records per import", kMaxImport));
  }
  for (size_t i = 0; i < writes.size(); i++) {
    writes[i].epoch = 0;
    // Each reference is compared with the first one as the caller gave it, before anything is
    // resolved, and one stray write refuses the whole import.
    if (i > 0 && (writes[i].ref.namespace_() != writes[0].ref.namespace_() ||
                  writes[i].ref.collection() != writes[0].ref.collection())) {
      return Unexpected(dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                                   "an import is for one collection"));
    }
  }
  return impl_->ApplyManyAs(actor, writes, true, nullptr);
}

// Judges the writes in two rounds. Here each one is checked without record locks, and a refusal
// goes to its own outcome; the survivors go on to ApplyManyLocked, which checks them against the
// stored records. An error returned from here fails the whole call, while a refused write leaves
// the others standing.
Result<std::vector<ApplyOutcome>> Engine::Impl::ApplyManyAs(const Actor& actor,
                                                            std::vector<ApplyWrite>& writes,
                                                            bool imported,
                                                            const ImportSession* own) {
  // Sized once and never grown, because every accepted write keeps a pointer to its element.
  std::vector<ApplyOutcome> outs(writes.size());
  auto gate = Writing();
  SeenKeys seen(seed);
  std::vector<ManyWrite> accepted;
  for (size_t i = 0; i < writes.size(); i++) {
    ApplyWrite& w = writes[i];
    Result<Resolved> r = Resolve(&w.ref);
    if (r) {
      // The key is recorded before the other checks, so a later write of the same record is
      // refused even when the earlier one is refused too. A write whose reference does not resolve
      // has no key and is not recorded.
      int j = seen.Add(r->key, static_cast<int>(i));
      if (j >= 0) {
        outs[i].err = dberr::New(Kind::InvalidArgument, "INVALID_OPERATION",
                                 "the record is also written by write %d; put all changes to "
                                 "one record in one write",
                                 j);
        continue;
      }
    }
    // A fault in the operations is reported ahead of an unresolved reference. The checks below
    // read r->col, which is sound only because a failed r has set err by then.
    Error err = record::ValidateOperations(w.ops);
    if (!err && !r) err = r.error();
    if (!err) err = imports.Blocks(*r->col, own);
    if (!err) err = CheckSchema(*r->col, w.ops);
    if (err) {
      outs[i].err = err;
      continue;
    }
    ManyWrite m;
    m.w = &w;
    m.p.col = r->col;
    m.p.key = std::move(r->key);
    m.out = &outs[i];
    // Preparation checks the epoch itself unless the lease guard below takes that over.
    m.check_fence = true;
    accepted.push_back(std::move(m));
  }
  if (accepted.empty()) return outs;
  std::vector<lease::Fence> fences;
  if (leases != nullptr) {
    for (ManyWrite& m : accepted) {
      if (!m.p.col->IsPlayer()) continue;
      // Position of this write's fence in fences, which skips writes that are not for players: for
      // a world, a player and a player write the two players get 0 and 1.
      m.fence = static_cast<int>(fences.size());
      m.check_fence = false;
      fences.push_back(lease::Fence{lease::Player::From(m.w->ref.player()), m.w->epoch});
    }
  }
  TimingPtr t = Timing();
  Error err;
  if (fences.empty()) {
    Mark(t, kGuarded);
    err = ApplyManyLocked(actor, accepted, imported, t);
  } else {
    // The guard hands back one slot per fence, and the locked part runs inside the callback. A
    // write whose slot holds an error is refused alone, and the others continue.
    lease::Guarded g = leases->GuardEach(fences, [&](std::span<const Error> slots) -> Error {
      Mark(t, kGuarded);
      std::vector<ManyWrite> admitted;
      admitted.reserve(accepted.size());
      for (ManyWrite& m : accepted) {
        if (m.fence >= 0 && slots[m.fence]) {
          m.out->err = slots[m.fence];
          continue;
        }
        // Moving an entry is fine because it refers to its write and outcome by pointer, and
        // neither of those vectors changes.
        admitted.push_back(std::move(m));
      }
      accepted = std::move(admitted);
      if (accepted.empty()) return Error();
      return ApplyManyLocked(actor, accepted, imported, t);
    });
    // A non-negative Index fails the whole call with g.Err, so the outcomes filled in so far are
    // not returned.
    if (g.Index >= 0) {
      ReportSlow(t, "apply-many");
      return Unexpected(g.Err);
    }
    err = g.Err;
  }
  ReportSlow(t, "apply-many");
  if (err) {
    for (ManyWrite& m : accepted) m.out->result.reset();
    return Unexpected(err);
  }
  return outs;
}

// Locks all records, prepares the writes into one batch, adds the change entries and commits.
// Refusals found during preparation stay with their write and give no error here; a returned error
// means none of the writes gets a result.
Error Engine::Impl::ApplyManyLocked(const Actor& actor, std::vector<ManyWrite>& writes,
                                    bool imported, const TimingPtr& t) {
  std::vector<std::string> keys;
  keys.reserve(writes.size());
  // Keys are copied, not moved, since loading and the change entries still need them.
  for (const ManyWrite& m : writes) keys.push_back(m.p.key);
  RecordLocks::Guard lock = locks.LockAll(std::move(keys));
  Mark(t, kLocked);

  storage::Batch main = db->NewBatch();
  const size_t n = writes.size();
  size_t parts = 1;
  // Up to 63 writes stay in one part. Above that, the parts are bounded by free slots, procs and
  // 32 writes each: 1000 writes with 8 free slots and 16 procs give min(8, 16, 31) = 8.
  if (n > 63) {
    int64_t free_slots = preparing.Available();
    parts = std::min<size_t>({static_cast<size_t>(std::max<int64_t>(free_slots, 1)),
                              static_cast<size_t>(procs), n / 32});
    parts = std::max<size_t>(parts, 1);
  }
  std::vector<ManyWrite*> prepared;
  if (parts == 1) {
    Result<std::vector<ManyWrite*>> p = PrepareRange(main, writes, actor);
    if (!p) {
      main.Discard();
      return p.error();
    }
    prepared = std::move(*p);
  } else {
    struct Part {
      storage::Batch batch;
      Result<std::vector<ManyWrite*>> result;
    };
    std::vector<Part> ps;
    ps.reserve(parts);
    // All parts exist before the first thread starts, because the threads write into elements of
    // ps and a reallocation would move them.
    for (size_t j = 0; j < parts; j++) ps.push_back(Part{db->NewBatch(), {}});
    {
      // The parts run on threads of their own: a caller holding record locks must never wait
      // for a pool it runs on itself.
      std::vector<std::jthread> threads;
      for (size_t j = 1; j < parts; j++) {
        threads.emplace_back([&, j] {
          // Multiplying before dividing makes neighbouring ranges meet without gaps: 100 writes in
          // 3 parts give 0-33, 33-66 and 66-100, ends excluded.
          std::span<ManyWrite> range(writes.data() + j * n / parts,
                                     (j + 1) * n / parts - j * n / parts);
          ps[j].result = PrepareRange(ps[j].batch, range, actor);
        });
      }
      // The first part runs on the calling thread. Leaving the block joins the others, so the
      // results are read only after every part has finished.
      ps[0].result =
          PrepareRange(ps[0].batch, std::span<ManyWrite>(writes.data(), n / parts), actor);
    }
    Error joined;
    for (Part& p : ps) {
      if (!p.result && !joined) joined = p.result.error();
    }
    if (joined) {
      for (Part& p : ps) p.batch.Discard();
      main.Discard();
      return joined;
    }
    // Appending in part order keeps prepared in the order of the call, so change entries follow
    // that order as well.
    for (size_t j = 0; j < parts; j++) {
      if (Error err = main.Append(ps[j].batch); err) {
        for (size_t k = j + 1; k < parts; k++) ps[k].batch.Discard();
        main.Discard();
        return err;
      }
      prepared.insert(prepared.end(), ps[j].result->begin(), ps[j].result->end());
    }
  }
  // Every write was refused, so return before a change number is reserved.
  if (prepared.empty()) {
    main.Discard();
    return Error();
  }

  Result<Reservation> res;
  if (imported) {
    // An import logs a single entry with the number of records instead of one entry per record. It
    // can take the collection from the first write because Import admits only one.
    res = LogChangesFrom(main, 1, [&](size_t, std::string& out) {
      spb::StoredChange c;
      c.set_namespace_(prepared[0]->p.col->Namespace);
      c.set_collection(prepared[0]->p.col->Name);
      c.set_time_ms(now_ms());
      c.set_imported(static_cast<uint32_t>(prepared.size()));
      Result<std::string> v = storage::EncodeChange(c);
      if (!v) return v.error();
      out = std::move(*v);
      return Error();
    });
  } else {
    res = LogChangesFrom(main, prepared.size(), [&](size_t i, std::string& out) {
      const PendingWrite& p = prepared[i]->p;
      return AppendChange(out, *p.col, p.key, p.next.get(), p.touched, false);
    });
  }
  if (!res) {
    main.Discard();
    return res.error();
  }
  // Declared after the lock, so it is destroyed first and the reservation is settled while the
  // records are still locked.
  SettleOnReturn settle{this, *res};

  Error err = CommitStaged(main, t);
  std::vector<PendingWrite*> staged;
  staged.reserve(prepared.size());
  for (ManyWrite* m : prepared) staged.push_back(&m->p);
  // Runs after a failed commit too and is given the error, so it must come before the early
  // return.
  AfterCommit(staged, err, CacheAfter::kStoredForm);
  if (err) return Wrap(err, "engine: write records");
  for (ManyWrite* m : prepared) {
    const spb::StoredRecord& published = *m->p.next;
    ApplyResult r;
    r.version = published.version();
    if (!m->w->omit_fields) {
      // A touched field that is absent from the new record, such as a removed one, is left out of
      // the result.
      for (const std::string& name : m->p.touched) {
        auto it = published.fields().find(name);
        if (it != published.fields().end()) r.fields[name] = it->second;
      }
    }
    m->out->result = std::move(r);
  }
  return Error();
}

// Prepares one range under one preparation slot and returns the writes that passed. The pointers
// lead into the caller's vector, which must not be resized while they are in use.
Result<std::vector<ManyWrite*>> Engine::Impl::PrepareRange(storage::Batch& b,
                                                           std::span<ManyWrite> writes,
                                                           const Actor& actor) {
  if (Error err = preparing.Acquire(nullptr); err) return Unexpected(err);
  platform::Defer slot([&] { preparing.Release(); });
  std::string buf;
  std::vector<ManyWrite*> out;
  for (ManyWrite& w : writes) {
    Result<bool> ok = PrepareMany(b, w, actor, buf);
    if (!ok) return Unexpected(ok.error());
    if (*ok) out.push_back(&w);
  }
  return out;
}

// Has three ends: true when the write is staged, false when it is refused with the reason in its
// outcome, and an error when loading or staging fails, which ends the whole call.
Result<bool> Engine::Impl::PrepareMany(storage::Batch& b, ManyWrite& w, const Actor& actor,
                                       std::string& buf) {
  PendingWrite& p = w.p;
  Result<Loaded> cur = LoadEncoded(p.key);
  if (!cur) return Unexpected(cur.error());
  if (Error err =
          CheckPreconditions(cur->rec.get(), w.w->epoch, w.w->expected_version, w.check_fence);
      err) {
    w.out->err = err;
    return false;
  }
  static const spb::StoredRecord kEmpty;
  // A record that does not exist yet is changed from an empty one, with 1 as its current size.
  Result<Changed> ch = ChangeRecord(cur->exists() ? *cur->rec : kEmpty,
                                    cur->exists() ? cur->stored().size : 1, w.w->ops, w.w->epoch);
  if (!ch) {
    w.out->err = ch.error();
    return false;
  }
  // Moved only now, because ChangeRecord reads the loaded record.
  p.cur = std::move(*cur);
  p.next = std::move(ch->next);
  p.touched = std::move(ch->touched);
  HistoryOptions hopts{{}, &actor, {}, true};
  if (Error err = Stage(b, p, StageOptions{.history = &hopts}, buf); err) return Unexpected(err);
  return true;
}

}  // namespace korvane::engine
