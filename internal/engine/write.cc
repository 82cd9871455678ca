/*
 * Applies operations to one record or deletes it. An apply has two halves: BeginApply locks,
 * checks, stages and makes the commit visible, and FinishApply waits for the sync and then updates
 * cache, indexes and watchers. ApplyBy runs both on the calling thread, while ApplyAsync leaves
 * the second to the completions. Writers of one record are chained by their in-flight states: each
 * starts from its predecessor's result and also takes over its failure. A delete does everything
 * under one lock, with a single commit step.
 */
#include "internal/dberr/dberr.h"
#include "internal/engine/engine_impl.h"
#include "internal/engine/hash.h"
#include "internal/keys/keys.h"

namespace korvane::engine {

using platform::Unexpected;
using platform::errors::Wrap;

namespace {

// Gives the values after the write. A touched field that the write removed is left out: with a and
// b touched and b removed, only a is returned.
FieldMap TouchedValues(const spb::StoredRecord& rec, std::span<const std::string> touched) {
  FieldMap out;
  for (const std::string& name : touched) {
    auto it = rec.fields().find(name);
    if (it != rec.fields().end()) out[name] = it->second;
  }
  return out;
}

}  // namespace

Result<ApplyResult> Engine::ApplyBy(const Actor& actor, const pb::RecordRef& ref,
                                    const record::Operations& ops, uint64_t epoch,
                                    std::optional<uint64_t> expected) {
  AssertNotInWatcher();
  if (Error err = record::ValidateOperations(ops); err) return Unexpected(err);
  Result<Impl::Resolved> r = impl_->Resolve(&ref);
  if (!r) return Unexpected(r.error());
  auto gate = impl_->Writing();
  if (Error err = impl_->imports.Blocks(*r->col, nullptr); err) return Unexpected(err);
  if (Error err = impl_->CheckSchema(*r->col, ops); err) return Unexpected(err);
  auto start = platform::sync::Clock::now();
  TimingPtr t = impl_->Timing();
  // Both halves run inside the fenced call, so it also covers the wait for the sync; ApplyAsync
  // leaves it after the first half.
  Result<ApplyResult> res = impl_->Fenced<ApplyResult>(*r->col, ref, epoch, [&](bool check_fence) {
    Mark(t, kGuarded);
    Result<std::unique_ptr<Impl::ApplyState>> s =
        impl_->BeginApply(actor, *r, ops, epoch, expected, check_fence, t, nullptr);
    if (!s) return Result<ApplyResult>(Unexpected(s.error()));
    (*s)->timing = std::move(t);
    Result<ApplyResult> out = impl_->FinishApply(**s);
    // The timing travels in the state so that FinishApply can mark it, and comes back before the
    // state is destroyed, for the report below.
    t = std::move((*s)->timing);
    return out;
  });
  impl_->ReportSlow(t, "apply");
  impl_->lat_apply.Record(platform::sync::Clock::now() - start);
  return res;
}

// Refusals call done on the calling thread before this returns, so the caller must not hold a lock
// that done needs.
void Engine::ApplyAsync(const Actor& actor, const pb::RecordRef& ref, const record::Operations& ops,
                        uint64_t epoch, std::optional<uint64_t> expected, ApplyDone done) {
  AssertNotInWatcher();
  if (Error err = record::ValidateOperations(ops); err) return done(Unexpected(err));
  Result<Impl::Resolved> r = impl_->Resolve(&ref);
  if (!r) return done(Unexpected(r.error()));
  const auto start = platform::sync::Clock::now();
  std::unique_ptr<Impl::ApplyState> s;
  Completions::Place* place = nullptr;
  {
    // The gate and the lease guard cover the write until it is visible: a drain or a handover
    // that follows is ordered after it in the log, so after its sync too.
    auto gate = impl_->Writing();
    if (Error err = impl_->imports.Blocks(*r->col, nullptr); err) return done(Unexpected(err));
    if (Error err = impl_->CheckSchema(*r->col, ops); err) return done(Unexpected(err));
    TimingPtr t = impl_->Timing();
    // Runs while the commit's place in the order is being fixed and before the record lock is
    // handed on. Writes of one key therefore reserve in commit order, under the same hash.
    const std::function<void()> reserve = [&] {
      place = impl_->completions.Reserve(SeededHash(impl_->seed, r->key));
    };
    Result<bool> begun = impl_->Fenced<bool>(*r->col, ref, epoch, [&](bool check_fence) {
      Mark(t, kGuarded);
      Result<std::unique_ptr<Impl::ApplyState>> b =
          impl_->BeginApply(actor, *r, ops, epoch, expected, check_fence, t, &reserve);
      if (!b) return Result<bool>(Unexpected(b.error()));
      s = std::move(*b);
      return Result<bool>(true);
    });
    if (!begun) {
      // Refused before its commit: no place was taken.
      impl_->ReportSlow(t, "apply");
      impl_->lat_apply.Record(platform::sync::Clock::now() - start);
      return done(Unexpected(begun.error()));
    }
    s->timing = std::move(t);
  }
  Impl* impl = impl_.get();
  // Owns the state, and with it the record's lock and the log reservation, until it runs.
  auto finish = [impl, start, s = std::move(s), done = std::move(done)]() mutable {
    Result<ApplyResult> res = impl->FinishApply(*s);
    impl->ReportSlow(s->timing, "apply");
    s.reset();  // the record's lock and the change-log place go before the answer
    impl->lat_apply.Record(platform::sync::Clock::now() - start);
    done(std::move(res));
  };
  // A commit refused before its place in the order was fixed completes here, without a wait.
  if (place == nullptr) return finish();
  impl_->completions.Fill(place, std::move(finish));
}

// An error means that nothing was committed, and dropping the state releases the lock. A returned
// state may still carry a failed commit in visible_err, so it must go to FinishApply either way. A
// null queued means that the caller needs no place among the completions.
Result<std::unique_ptr<Engine::Impl::ApplyState>> Engine::Impl::BeginApply(
    const Actor& actor, const Resolved& r, const record::Operations& ops, uint64_t epoch,
    std::optional<uint64_t> expected, bool check_fence, const TimingPtr& t,
    const std::function<void()>* queued) {
  auto s = std::make_unique<ApplyState>(this, r.key);
  Mark(t, kLocked);
  PendingWrite& w = s->w;
  w.col = r.col;
  w.key = r.key;
  // A write still in flight left the record as its state says; the cache and the store
  // catch up once it completes.
  const std::shared_ptr<InFlight>& prev = s->lock.Prev();
  if (prev != nullptr) {
    // The state is passed as the cached entry too, so that stored() gives the form the earlier
    // write produced rather than an empty one.
    w.cur = Loaded{prev->State()->rec, {}, prev->State()};
  } else {
    Result<Loaded> cur = LoadEncoded(r.key);
    if (!cur) return Unexpected(cur.error());
    w.cur = std::move(*cur);
  }
  // With a write in flight, this checks against its unsynced result, because that is what this
  // write will follow.
  if (Error err = CheckPreconditions(w.cur.rec.get(), epoch, expected, check_fence); err) {
    return Unexpected(err);
  }
  static const spb::StoredRecord kEmpty;
  // A missing record is changed as an empty one, so creation needs no path of its own.
  Result<Changed> ch = ChangeRecord(w.cur.exists() ? *w.cur.rec : kEmpty,
                                    w.cur.exists() ? w.cur.stored().size : 1, ops, epoch);
  if (!ch) return Unexpected(ch.error());
  w.next = std::move(ch->next);
  w.touched = std::move(ch->touched);

  storage::Batch b = db->NewBatch();
  HistoryOptions hopts{{}, &actor, {}, true};
  std::string buf;
  if (Error err = Stage(b, w, StageOptions{.history = &hopts}, buf); err) {
    b.Discard();
    return Unexpected(err);
  }
  // The reservation is kept in the state: its place in the change log must outlast this call,
  // until FinishApply is done.
  Result<Reservation> res = LogChangesFrom(b, 1, [&](size_t, std::string& out) {
    return AppendChange(out, *r.col, r.key, w.next.get(), w.touched, false);
  });
  if (!res) {
    b.Discard();
    return Unexpected(res.error());
  }
  s->reservation = *res;
  // The state the next writer of the record starts from once this commit's place is fixed;
  // it then commits behind this one, often in the same round, while this one waits.
  auto state = std::make_shared<CachedRecord>();
  state->key = w.key;
  state->rec = w.next;
  // Stage filled the history entry and the stored form, so this state cannot be built before it.
  state->hist = w.hist.entry;
  state->hist_n = w.hist.n;
  state->stored = w.stored_as;
  s->mine = std::make_shared<InFlight>(std::move(state));
  // The order matters: once the lock is handed on, the next writer can commit and reserve, and
  // would get a place ahead of this one.
  const std::function<void()> on_queued = [&] {
    if (queued != nullptr) (*queued)();
    s->lock.HandOn(s->mine);
  };
  Mark(t, kPrepared);
  s->start = platform::sync::Clock::now();
  Result<storage::SyncedCommit> commit = b.CommitVisible(&on_queued);
  if (commit) {
    s->commit = std::move(*commit);
  } else {
    // Kept instead of returned: the next writer may already hold this state and wait on it, and
    // only FinishApply reports the outcome to it.
    s->visible_err = commit.error();
  }
  return s;
}

// Must run once for every state BeginApply returns, since writers behind it wait for mine to
// finish.
Result<ApplyResult> Engine::Impl::FinishApply(ApplyState& s) {
  PendingWrite* one = &s.w;
  if (s.visible_err) {
    lat_commit.Record(platform::sync::Clock::now() - s.start);
    AfterCommit({&one, 1}, s.visible_err, CacheAfter::kStoredForm);
    s.mine->Finish(s.visible_err);  // for writers behind it, had it been queued
    return Unexpected(Wrap(s.visible_err, "engine: write record"));
  }
  Error err = s.commit.Wait();
  const std::shared_ptr<InFlight>& prev = s.lock.Prev();
  if (prev != nullptr) {
    // The wait also keeps publication in order: the writer of version 5 finishes only after
    // telling its watchers, so version 6 cannot reach them first. If version 5 failed, 6 was built
    // on a state that is not stored and fails as well. This write's own error takes precedence.
    if (Error before = prev->Wait(); before && !err) {
      err = Wrap(before, "an earlier write of the record failed");
    }
  }
  lat_commit.Record(platform::sync::Clock::now() - s.start);
  if (!err) Mark(s.timing, kCommitted);
  AfterCommit({&one, 1}, err, CacheAfter::kStoredForm);
  // Comes after AfterCommit, so the next writer updates the cache and calls watchers only when
  // this one is through.
  s.mine->Finish(err);
  if (err) return Unexpected(Wrap(err, "engine: write record"));
  // AfterCommit moved only stored_as out of the write; next is still set here.
  return ApplyResult{s.w.next->version(), TouchedValues(*s.w.next, s.w.touched)};
}

// Returns true when a record was deleted and false when there was none.
Result<bool> Engine::DeleteBy(const Actor& actor, const pb::RecordRef& ref, uint64_t epoch,
                              std::optional<uint64_t> expected) {
  AssertNotInWatcher();
  Result<Impl::Resolved> r = impl_->Resolve(&ref);
  if (!r) return Unexpected(r.error());
  auto gate = impl_->Writing();
  if (Error err = impl_->imports.Blocks(*r->col, nullptr); err) return Unexpected(err);
  return impl_->Fenced<bool>(*r->col, ref, epoch, [&](bool check_fence) {
    return impl_->DeleteLocked(actor, *r, epoch, expected, check_fence);
  });
}

// Keeps the record's lock through the commit and the publication instead of handing it on, so no
// writer starts from an unsynced deletion.
Result<bool> Engine::Impl::DeleteLocked(const Actor& actor, const Resolved& r, uint64_t epoch,
                                        std::optional<uint64_t> expected, bool check_fence) {
  RecordLocks::Guard lock = locks.LockOne(r.key);
  PendingWrite w;
  w.col = r.col;
  w.key = r.key;
  w.erase = true;
  Result<Loaded> cur = LoadEncoded(r.key);
  if (!cur) return Unexpected(cur.error());
  w.cur = std::move(*cur);
  if (Error err = CheckPreconditions(w.cur.rec.get(), epoch, expected, check_fence); err) {
    return Unexpected(err);
  }
  // Preconditions were checked first, so a failed one is an error even for a missing record. Past
  // them, deleting nothing leaves no history, log entry or event.
  if (!w.cur.exists()) return false;

  storage::Batch b = db->NewBatch();
  HistoryOptions hopts{{}, &actor, {}, true};
  std::string buf;
  if (Error err = Stage(b, w, StageOptions{.history = &hopts}, buf); err) {
    b.Discard();
    return Unexpected(err);
  }
  Result<Reservation> res = LogChangesFrom(b, 1, [&](size_t, std::string& out) {
    return AppendChange(out, *r.col, r.key, nullptr, {}, true);
  });
  if (!res) {
    b.Discard();
    return Unexpected(res.error());
  }
  // Declared after the lock, so it is destroyed first: the reservation settles after AfterCommit
  // but before the lock is released, whether the commit succeeded or not.
  SettleOnReturn settle{this, *res};
  Error err = CommitStaged(b, nullptr);
  PendingWrite* one = &w;
  AfterCommit({&one, 1}, err, CacheAfter::kStoredForm);
  if (err) return Unexpected(Wrap(err, "engine: delete record"));
  return true;
}

}  // namespace korvane::engine
