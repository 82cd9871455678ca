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
  if (Error err = impl_->ImportBlocks(*r->col, nullptr); err) return Unexpected(err);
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
  RecordLocks::Guard lock = locks.LockOne(r.key);
  Mark(t, kLocked);
  Result<Loaded> cur = LoadEncoded(r.key);
  if (!cur) return Unexpected(cur.error());
  static const spb::StoredRecord kEmpty;
  const spb::StoredRecord& current = cur->exists() ? *cur->rec : kEmpty;
  int64_t size = cur->exists() ? cur->stored().size : 1;
  if (Error err = CheckPreconditions(cur->rec.get(), epoch, expected, check_fence); err) {
    return Unexpected(err);
  }
  Result<Changed> ch = ChangeRecord(current, size, ops, epoch);
  if (!ch) return Unexpected(ch.error());
  spb::StoredRecord& next = *ch->next;
  std::vector<index::Change> changes =
      IndexChanges(*r.col, r.key, cur->exists() ? &cur->rec->fields() : nullptr, &next.fields());

  storage::Batch b = db->NewBatch();
  for (const index::Change& c : changes) c.AddToBatch(b);
  HistoryOptions hopts{ch->touched, &actor, {}, true};
  Result<HistoryEntry> hist =
      RecordHistoryFrom(b, *r.col, r.key, cur->rec.get(), &next, false, hopts, cur->cached);
  if (!hist) {
    b.Discard();
    return Unexpected(hist.error());
  }
  std::string buf;
  storage::Stored stored;
  if (Error err =
          StoreRecord(b, r.key, cur->rec.get(), next, buf, cur->stored(), ch->touched, &stored);
      err) {
    b.Discard();
    return Unexpected(err);
  }
  Result<Reservation> res = LogChangesFrom(b, 1, [&](size_t, std::string& out) {
    return AppendChange(out, *r.col, r.key, &next, ch->touched, false);
  });
  if (!res) {
    b.Discard();
    return Unexpected(res.error());
  }
  SettleOnReturn settle{this, *res};

  Mark(t, kPrepared);
  auto commit_start = platform::sync::Clock::now();
  Error err = Commit(b);
  lat_commit.Record(platform::sync::Clock::now() - commit_start);
  if (err) {
    if (cache) cache->Evict(r.key);
    return Unexpected(Wrap(err, "engine: write record"));
  }
  Mark(t, kCommitted);
  RecordPtr published = ch->next;
  if (cache) {
    cache->PutSized(cur->cached, r.key, published, hist->entry, hist->n, std::move(stored));
  }
  for (const index::Change& c : changes) c.ApplyInMemory();
  Publish(r.col, r.key, cur->rec.get(), published.get());
  return ApplyResult{published->version(), TouchedValues(*published, ch->touched)};
}

Result<bool> Engine::DeleteBy(const Actor& actor, const pb::RecordRef& ref, uint64_t epoch,
                              std::optional<uint64_t> expected) {
  AssertNotInWatcher();
  Result<Impl::Resolved> r = impl_->Resolve(&ref);
  if (!r) return Unexpected(r.error());
  auto gate = impl_->Writing();
  if (Error err = impl_->ImportBlocks(*r->col, nullptr); err) return Unexpected(err);
  return impl_->Fenced<bool>(*r->col, ref, epoch, [&](bool check_fence) {
    return impl_->DeleteLocked(actor, *r, epoch, expected, check_fence);
  });
}

Result<bool> Engine::Impl::DeleteLocked(const Actor& actor, const Resolved& r, uint64_t epoch,
                                        std::optional<uint64_t> expected, bool check_fence) {
  RecordLocks::Guard lock = locks.LockOne(r.key);
  Result<Loaded> cur = LoadEncoded(r.key);
  if (!cur) return Unexpected(cur.error());
  if (Error err = CheckPreconditions(cur->rec.get(), epoch, expected, check_fence); err) {
    return Unexpected(err);
  }
  if (!cur->exists()) return false;
  const spb::StoredRecord& before = *cur->rec;

  std::vector<index::Change> changes = IndexChanges(*r.col, r.key, &before.fields(), nullptr);
  storage::Batch b = db->NewBatch();
  b.Delete(r.key);
  if (Error err = DeleteExternal(b, r.key, before); err) {
    b.Discard();
    return Unexpected(err);
  }
  for (const index::Change& c : changes) c.AddToBatch(b);
  HistoryOptions hopts{{}, &actor, {}, true};
  Result<HistoryEntry> hist =
      RecordHistoryFrom(b, *r.col, r.key, &before, nullptr, false, hopts, nullptr);
  if (!hist) {
    b.Discard();
    return Unexpected(hist.error());
  }
  Result<Reservation> res = LogChangesFrom(b, 1, [&](size_t, std::string& out) {
    return AppendChange(out, *r.col, r.key, nullptr, {}, true);
  });
  if (!res) {
    b.Discard();
    return Unexpected(res.error());
  }
  SettleOnReturn settle{this, *res};
  if (Error err = Commit(b); err) {
    if (cache) cache->Evict(r.key);
    return Unexpected(Wrap(err, "engine: delete record"));
  }
  if (cache) cache->Put(r.key, nullptr, hist->entry, hist->n);
  for (const index::Change& c : changes) c.ApplyInMemory();
  Publish(r.col, r.key, &before, nullptr);
  return true;
}

}  // namespace korvane::engine
