// Manual compaction of a key range: flush what the memtables hold of it, then compact it level by
// level through the manual queue, which the store's pick step serves after the score pick.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "varnel/db_impl.h"
#include "varnel/errors.h"
#include "varnel/internal/base/error.h"

namespace varnel {

namespace errors = platform::errors;

namespace {

std::string Fmt(const base::Comparer* c, std::string_view k) {
  return c->FormatKey ? c->FormatKey(k) : base::FormatBytes(k);
}

// Both ends are inclusive here, so a table that begins exactly at end counts as overlapping.
bool LevelOverlaps(const manifest::Version* v, int level, std::string_view start,
                   std::string_view end) {
  return !v->Overlaps(level, base::UserKeyBoundsInclusive(start, end)).Empty();
}

}  // namespace

// Blocks until the range has been worked through, the context ends or a step fails. Start must
// sort strictly before end; equal keys are refused.
Error DBImpl::Compact(base::Context* ctx, std::string_view start, std::string_view end,
                      bool parallelize) {
  CheckOpen();
  if (opts.read_only) return ErrReadOnly();
  const base::Comparer* c = opts.comparer.get();
  if (c->Compare(start, end) >= 0) {
    return errors::Newf("Compact start %s is not less than end %s", Fmt(c, start).c_str(),
                        Fmt(c, end).c_str());
  }

  // One past the deepest overlapping level: overlap at L0 and L3 gives 4, so the loop below visits
  // levels 0 to 3. It starts at 1 so that L0 is tried even if just the memtables hold the range,
  // as the flush may add tables there.
  int deepest = 1;
  std::shared_ptr<FlushableEntry> flush;
  Error rotate_err;
  {
    std::unique_lock l(mu.mutex);
    const manifest::Version* v = mu.versions->CurrentVersion();
    for (int level = 0; level < manifest::kNumLevels; level++) {
      if (LevelOverlaps(v, level, start, end)) deepest = level + 1;
    }
    const base::UserKeyBounds bounds[] = {base::UserKeyBoundsInclusive(start, end)};
    // Searches from the newest entry back and keeps the first overlap, so the wait below is for
    // the most recent memtable that may hold the range.
    for (auto it = mu.mem.queue.rbegin(); it != mu.mem.queue.rend() && !flush; ++it) {
      const std::shared_ptr<FlushableEntry>& e = *it;
      e->flushable->ComputePossibleOverlaps(
          [&](size_t) {
            flush = e;
            return false;
          },
          bounds);
    }
    if (flush) {
      std::unique_lock<CommitPipeline::Lock> commit_lock;
      if (flush == mu.mem.queue.back()) {
        // The pipeline's lock comes before the DB mutex.
        l.unlock();
        commit_lock = std::unique_lock(commit->mu());
        l.lock();
        // The DB mutex was dropped to take the locks in order, so another thread may have rotated
        // the memtable meanwhile. The second test avoids rotating a newer one for nothing.
        if (flush == mu.mem.queue.back()) rotate_err = MakeRoomForWrite(nullptr);
      }
      flush->flush_forced = true;
      MaybeScheduleFlush();
      l.unlock();
    }
  }
  if (rotate_err) return rotate_err;
  if (flush && !flush->flushed.Wait(ctx)) return ctx->Err();

  for (int level = 0; level < deepest && level < manifest::kNumLevels - 1; level++) {
    // A cancelled compaction is retried at the same level, where ManualCompact checks the overlap
    // again; other errors end the whole call.
    for (;;) {
      Error err = ManualCompact(ctx, start, end, level, parallelize);
      if (!err) break;
      if (!errors::Is(err, ErrCancelledCompaction())) return err;
    }
  }
  return {};
}

std::vector<std::shared_ptr<ManualCompactionRequest>> DBImpl::SplitManualCompactionLocked(
    std::string_view start, std::string_view end, int level) {
  mu.mutex.AssertHeld();
  int end_level = level + 1;
  if (level == 0) {
    CompactionPickerByScore* picker = mu.versions->picker();
    // L0 is paired with the base level, which can be deeper than L1: with a base level of 4, the
    // in-use ranges are computed for levels 0 to 4.
    end_level = picker != nullptr ? picker->GetBaseLevel() : 1;
  }
  end_level = std::min(end_level, manifest::kNumLevels - 1);
  const manifest::Version* v = mu.versions->CurrentVersion();
  std::vector<base::UserKeyBounds> ranges = manifest::CalculateInuseKeyRanges(
      v->levels, mu.versions->l0_organizer(), level, end_level, start, end, opts.comparer->Compare);
  std::vector<std::shared_ptr<ManualCompactionRequest>> out;
  for (const base::UserKeyBounds& r : ranges) {
    auto m = std::make_shared<ManualCompactionRequest>();
    m->pick.level = level;
    m->pick.start = std::string(r.start.value_or(std::string_view()));
    m->pick.end = std::string(r.end.key.value_or(std::string_view()));
    m->pick.split = true;
    out.push_back(std::move(m));
  }
  return out;
}

Error DBImpl::ManualCompact(base::Context* ctx, std::string_view start, std::string_view end,
                            int level, bool parallelize) {
  std::vector<std::shared_ptr<ManualCompactionRequest>> reqs;
  uint64_t first_id = 0, last_id = 0;
  {
    std::lock_guard g(mu.mutex);
    if (!LevelOverlaps(mu.versions->CurrentVersion(), level, start, end)) return {};
    if (parallelize) {
      reqs = SplitManualCompactionLocked(start, end, level);
    } else {
      auto m = std::make_shared<ManualCompactionRequest>();
      m->pick.level = level;
      m->pick.start = std::string(start);
      m->pick.end = std::string(end);
      reqs.push_back(std::move(m));
    }
    if (reqs.empty()) return {};
    // Numbers are handed out under the DB mutex, so one call's ids are consecutive: with manual_id
    // at 7, three pieces get 8, 9 and 10. withdraw relies on this to find them by range.
    for (const auto& m : reqs) {
      m->pick.id = ++mu.compact.manual_id;
      mu.compact.manual.push_back(m);
    }
    first_id = reqs.front()->pick.id;
    last_id = reqs.back()->pick.id;
    // manual_len mirrors the queue's size and must be stored again after a change to the queue.
    mu.compact.manual_len.store(int32_t(mu.compact.manual.size()), std::memory_order_relaxed);
    MaybeScheduleCompaction();
  }

  // Takes this call's pieces out of the queue and the pick cache. It locks the DB mutex itself, so
  // it must be called with the mutex free, and it doesn't touch pieces that have left both places.
  auto withdraw = [&] {
    std::lock_guard g(mu.mutex);
    std::erase_if(mu.compact.manual, [&](const std::shared_ptr<ManualCompactionRequest>& m) {
      return m->pick.id >= first_id && m->pick.id <= last_id;
    });
    mu.compact.manual_len.store(int32_t(mu.compact.manual.size()), std::memory_order_relaxed);
    // A piece picked while every compaction slot was taken waits in the cache for the
    // scheduler's grant; with its request gone it must not run (nobody waits for it any more),
    // so the scheduler picks afresh.
    VersionSet& vs = *mu.versions;
    vs.LogLock();
    if (const PickedCompaction* pc = vs.picked_compaction_cache.Peek();
        pc != nullptr && pc->ManualID() >= first_id && pc->ManualID() <= last_id) {
      vs.picked_compaction_cache.Invalidate();
    }
    vs.LogUnlock();
  };
  for (const auto& m : reqs) {
    // An ended context wins over an outcome already delivered, so that a caller who gave up
    // hears so whether or not the pieces happened to finish first.
    std::optional<Error> outcome;
    if (ctx == nullptr || !ctx->Done()) outcome = m->done->Wait(ctx);
    if (!outcome) {
      withdraw();
      return ctx->Err();
    }
    // The first failure ends the wait and withdraws the pieces still queued; those already done
    // stay done.
    if (*outcome) {
      withdraw();
      return *outcome;
    }
  }
  return {};
}

}  // namespace varnel
