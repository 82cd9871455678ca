#include "internal/dberr/dberr.h"
#include "internal/engine/engine_impl.h"
#include "internal/keys/keys.h"

namespace korvane::engine {

using platform::Unexpected;
using platform::errors::Wrap;

namespace {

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
  Result<ApplyResult> res = impl_->Fenced<ApplyResult>(*r->col, ref, epoch, [&](bool check_fence) {
    Mark(t, kGuarded);
    return impl_->ApplyLocked(actor, *r, ops, epoch, expected, check_fence, t);
  });
  impl_->ReportSlow(t, "apply");
  impl_->lat_apply.Record(platform::sync::Clock::now() - start);
  return res;
}

Result<ApplyResult> Engine::Impl::ApplyLocked(const Actor& actor, const Resolved& r,
                                              const record::Operations& ops, uint64_t epoch,
                                              std::optional<uint64_t> expected, bool check_fence,
                                              const TimingPtr& t) {
  RecordLocks::Chained lock = locks.LockChained(r.key);
  Mark(t, kLocked);
  PendingWrite w;
  w.col = r.col;
  w.key = r.key;
  // A write still in flight left the record as its state says; the cache and the store
  // catch up once it completes.
  const std::shared_ptr<InFlight>& prev = lock.Prev();
  if (prev != nullptr) {
    w.cur = Loaded{prev->State()->rec, {}, prev->State()};
  } else {
    Result<Loaded> cur = LoadEncoded(r.key);
    if (!cur) return Unexpected(cur.error());
    w.cur = std::move(*cur);
  }
  if (Error err = CheckPreconditions(w.cur.rec.get(), epoch, expected, check_fence); err) {
    return Unexpected(err);
  }
  static const spb::StoredRecord kEmpty;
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
  Result<Reservation> res = LogChangesFrom(b, 1, [&](size_t, std::string& out) {
    return AppendChange(out, *r.col, r.key, w.next.get(), w.touched, false);
  });
  if (!res) {
    b.Discard();
    return Unexpected(res.error());
  }
  SettleOnReturn settle{this, *res};
  PendingWrite* one = &w;
  // The state the next writer of the record starts from once this commit's place is fixed;
  // it then commits behind this one, often in the same round, while this one waits.
  auto state = std::make_shared<CachedRecord>();
  state->key = w.key;
  state->rec = w.next;
  state->hist = w.hist.entry;
  state->hist_n = w.hist.n;
  state->stored = w.stored_as;
  auto mine = std::make_shared<InFlight>(std::move(state));
  const std::function<void()> queued = [&] { lock.HandOn(mine); };
  Mark(t, kPrepared);
  const auto start = platform::sync::Clock::now();
  Result<storage::SyncedCommit> commit = b.CommitVisible(&queued);
  if (!commit) {
    lat_commit.Record(platform::sync::Clock::now() - start);
    AfterCommit({&one, 1}, commit.error(), CacheAfter::kStoredForm);
    mine->Finish(commit.error());  // for writers behind it, had it been queued
    return Unexpected(Wrap(commit.error(), "engine: write record"));
  }
  Error err = commit->Wait();
  if (prev != nullptr) {
    if (Error before = prev->Wait(); before && !err) {
      err = Wrap(before, "an earlier write of the record failed");
    }
  }
  lat_commit.Record(platform::sync::Clock::now() - start);
  if (!err) Mark(t, kCommitted);
  AfterCommit({&one, 1}, err, CacheAfter::kStoredForm);
  mine->Finish(err);
  if (err) return Unexpected(Wrap(err, "engine: write record"));
  return ApplyResult{w.next->version(), TouchedValues(*w.next, w.touched)};
}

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
  SettleOnReturn settle{this, *res};
  Error err = CommitStaged(b, nullptr);
  PendingWrite* one = &w;
  AfterCommit({&one, 1}, err, CacheAfter::kStoredForm);
  if (err) return Unexpected(Wrap(err, "engine: delete record"));
  return true;
}

}  // namespace korvane::engine
