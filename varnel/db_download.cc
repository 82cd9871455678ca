// Downloads of external tables: tasks made on the caller's thread, advanced by the compaction
// scheduling under the DB mutex, each external table downloaded by a compaction of its own.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "varnel/compaction.h"
#include "varnel/db_impl.h"
#include "varnel/download.h"
#include "varnel/errors.h"
#include "varnel/picked_compaction.h"

namespace varnel {

namespace errors = platform::errors;
using manifest::TableMetadata;
using manifest::TablePtr;

// ---- cursors and the search

DownloadCursor DownloadCursor::AtFile(const TableMetadata& t, int level) {
  // A search from this cursor still finds the table itself, because FileIsAfterCursor compares
  // with AfterFile. For a table whose largest sequence number is 7, the cursor holds 7 and the
  // test 7 < 8 succeeds.
  return DownloadCursor{level, std::string(t.Smallest().user_key), t.largest_seq_num};
}

DownloadCursor DownloadCursor::AfterFile(const TableMetadata& t, int level) {
  // One above the table's largest sequence number puts the table behind the cursor: with a largest
  // number of 7 the test becomes 8 < 8 and fails, so a search moves on to the next table.
  return DownloadCursor{level, std::string(t.Smallest().user_key), t.largest_seq_num + 1};
}

// Orders by level, then key under the store's comparer, then sequence number. The sequence number
// separates L0 tables that begin at the same user key.
int DownloadCursor::Compare(const base::Compare& cmp, const DownloadCursor& o) const {
  if (level != o.level) return level < o.level ? -1 : 1;
  if (int c = cmp(key, o.key); c != 0) return c;
  if (seq_num != o.seq_num) return seq_num < o.seq_num ? -1 : 1;
  return 0;
}

bool DownloadCursor::FileIsAfterCursor(const base::Compare& cmp, const TableMetadata& t,
                                       int level) const {
  return Compare(cmp, AfterFile(t, level)) < 0;
}

std::string DownloadCursor::String() const {
  return errors::Format("level=%d key=%s seqNum=%llu", level, platform::text::Quote(key).c_str(),
                        (unsigned long long)seq_num);
}

namespace {

TablePtr FirstExternalFileInLevelIter(const base::Compare& cmp,
                                      const IsExternalBacking& is_external,
                                      const DownloadCursor& cursor, manifest::LevelIterator it,
                                      const base::UserKeyBoundary& end_bound) {
  // The seek can land on a table that begins before the cursor key and only reaches it. The next
  // loop steps over such tables, since the cursor orders tables by where they begin.
  TableMetadata* f = it.SeekGE(cmp, cursor.key);
  while (f != nullptr && !cursor.FileIsAfterCursor(cmp, *f, cursor.level)) f = it.Next();
  // Only the table's smallest key is held against the end bound, so a table that begins inside the
  // range and runs past its end is still returned.
  for (; f != nullptr && end_bound.IsUpperBoundFor(cmp, f->Smallest().user_key); f = it.Next()) {
    if (f->is_virtual && is_external(*f)) return it.tree_iter().Cur();
  }
  return nullptr;
}

}  // namespace

// Finds the first external table at or after the cursor on the cursor's own level, or null. Levels
// below L0 are one sorted run and need one search, while L0 needs one per sub-level.
TablePtr NextExternalFileOnLevel(const DownloadCursor& cursor, const base::Compare& cmp,
                                 const IsExternalBacking& is_external,
                                 base::UserKeyBoundary end_bound, const manifest::Version& v) {
  if (cursor.level > 0) {
    return FirstExternalFileInLevelIter(cmp, is_external, cursor,
                                        v.levels[cursor.level].Slice().Iter(), end_bound);
  }
  // Every sub-level may hold the first; each one found ends the search of the later ones at
  // its start, which leaves the answer unchanged.
  TablePtr best;
  DownloadCursor best_at;
  std::string end_key;
  for (const manifest::LevelSlice& s : v.l0_sublevel_files) {
    TablePtr f = FirstExternalFileInLevelIter(cmp, is_external, cursor, s.Iter(), end_bound);
    if (!f) continue;
    DownloadCursor at = DownloadCursor::AtFile(*f, 0);
    // The smallest start key wins, and among equal start keys the lower largest sequence number.
    // This is the order the cursor moves in, so no table of the level is passed over.
    if (!best || at.Compare(cmp, best_at) < 0) {
      best = f;
      best_at = std::move(at);
    }
    // The string is declared outside the loop so that the bound made from it holds for the later
    // sub-levels. The bound is inclusive because a later table with the same start key can still
    // win by its sequence number.
    end_key = std::string(f->Smallest().user_key);
    end_bound = base::UserKeyBoundary{end_key, base::BoundaryKind::kInclusive};
  }
  return best;
}

// Searches the cursor's level from the cursor, then each further level from the start of the
// bounds. When nothing is left it returns null with kNumLevels as the level.
std::pair<TablePtr, int> NextExternalFile(DownloadCursor cursor, const base::Compare& cmp,
                                          const IsExternalBacking& is_external,
                                          const base::UserKeyBounds& bounds,
                                          const manifest::Version& v) {
  for (int level = cursor.level; level < manifest::kNumLevels; level++) {
    if (level != cursor.level) {
      // The key reached on the previous level means nothing here, so the search begins again at
      // the start of the bounds. Sequence number 0 sorts before any table that begins at that key.
      cursor = DownloadCursor{level, std::string(bounds.start.value_or(std::string_view())), 0};
    }
    if (TablePtr f = NextExternalFileOnLevel(cursor, cmp, is_external, bounds.end, v); f) {
      return {f, level};
    }
  }
  return {nullptr, manifest::kNumLevels};
}

// ---- the store's side

IsExternalBacking DBImpl::IsExternalBackingFn() {
  // The returned function keeps a raw pointer to the provider, so it must not be used after the
  // provider is gone.
  objstorage::Provider* p = obj_provider.get();
  return [p](const TableMetadata& t) {
    return objstorage::IsExternalTable(*p, t.table_backing->disk_file_num);
  };
}

// Starts at most one download for the task. Bookmarked ranges come first, then the cursor moves on
// to new tables. It returns right after a launch so that the caller can refresh the environment
// before the next one.
DBImpl::DownloadLaunch DBImpl::TryLaunchDownloadCompactionLocked(DownloadSpanTask* task,
                                                                 const manifest::Version* v,
                                                                 const CompactionEnv& env,
                                                                 int64_t max_concurrent) {
  const base::Compare& cmp = opts.comparer->Compare;
  const IsExternalBacking is_external = IsExternalBackingFn();
  for (size_t i = 0; i < task->bookmarks.size();) {
    DownloadBookmark& b = task->bookmarks[i];
    if (b.done) {
      // An empty result means that the compaction is still running, so its bookmark is left alone.
      std::optional<Error> r = b.done->TryGet();
      if (!r) {
        i++;
        continue;
      }
      // A real failure ends the whole task and goes to the waiting caller. A cancelled compaction
      // does not count as a failure, and its range is tried again below.
      if (*r && !errors::Is(*r, ErrCancelledCompaction())) {
        task->completed->Send(*r);
        return DownloadLaunch::kTaskCompleted;
      }
      // Done, or cancelled: the range is searched again, since the table may have been split
      // or replaced meanwhile.
      b.done.reset();
    }
    // The end is the largest key of the table first bookmarked, inclusive, so the pieces that a
    // split left behind still fall within the range.
    const base::UserKeyBoundary end{b.end_key, base::BoundaryKind::kInclusive};
    TablePtr f = NextExternalFileOnLevel(b.start, cmp, is_external, end, *v);
    if (!f) {
      // The range holds no external table any more. The index stays, since the next bookmark has
      // moved into this slot.
      task->bookmarks.erase(task->bookmarks.begin() + ptrdiff_t(i));
      continue;
    }
    // Later searches of this range start at the table just found. The level stays the same, as a
    // bookmark covers one level only.
    b.start = DownloadCursor::AtFile(*f, b.start.level);
    if (auto done = TryLaunchDownloadForFileLocked(v, env, task, b.start.level, f); done) {
      b.done = std::move(done);
      return DownloadLaunch::kLaunched;
    }
    // The table could not be started now. Its bookmark stays without a result to wait for, so the
    // next call tries it again.
    i++;
  }
  // Running and waiting bookmarks both count against the limit. With a limit of 4 and 3 bookmarks,
  // one more table can be taken on, whether or not its download starts.
  while (int64_t(task->bookmarks.size()) < max_concurrent) {
    auto [f, level] = NextExternalFile(task->cursor, cmp, is_external, task->Bounds(), *v);
    if (!f) {
      task->cursor = DownloadCursor::End();
      // The cursor being at its end is not enough: the task completes only when its last bookmark
      // is gone too.
      if (task->bookmarks.empty()) {
        task->completed->Send({});
        return DownloadLaunch::kTaskCompleted;
      }
      return DownloadLaunch::kLaunchedNone;
    }
    // The cursor passes the table before the launch is tried. From here the bookmark alone answers
    // for that table, so a failed launch does not lose it.
    task->cursor = DownloadCursor::AfterFile(*f, level);
    task->bookmarks.push_back(DownloadBookmark{
        DownloadCursor::AtFile(*f, level), std::string(f->Largest().user_key), {}});
    if (auto done = TryLaunchDownloadForFileLocked(v, env, task, level, f); done) {
      task->bookmarks.back().done = std::move(done);
      return DownloadLaunch::kLaunched;
    }
  }
  return DownloadLaunch::kLaunchedNone;
}

// Serves the tasks in queue order. After a launch the index stays, so the oldest task gets further
// slots before a younger one is looked at.
bool DBImpl::TryScheduleDownloadCompactionsLocked(CompactionEnv* env, int64_t max_concurrent) {
  mu.mutex.AssertHeld();
  std::vector<std::shared_ptr<DownloadSpanTask>>& q = mu.compact.downloads;
  const manifest::Version* v = mu.versions->CurrentVersion();
  bool launched = false;
  for (size_t i = 0; i < q.size() && mu.compact.downloading_count < max_concurrent;) {
    switch (TryLaunchDownloadCompactionLocked(q[i].get(), v, *env, max_concurrent)) {
      case DownloadLaunch::kLaunched:
        launched = true;
        // The next pick must see the compaction just started, so the list of running ones is
        // rebuilt.
        env->in_progress_compactions = GetInProgressCompactionInfoLocked(nullptr);
        break;
      case DownloadLaunch::kLaunchedNone:
        i++;
        break;
      case DownloadLaunch::kTaskCompleted:
        q.erase(q.begin() + ptrdiff_t(i));
        break;
    }
  }
  return launched;
}

namespace {

// Returns null when the span holds no external table, so a task in the queue had something to
// download when it was made.
std::shared_ptr<DownloadSpanTask> NewDownloadSpanTask(DBImpl* d, const manifest::Version& v,
                                                      const IsExternalBacking& is_external,
                                                      const DownloadSpan& span) {
  const base::Compare& cmp = d->opts.comparer->Compare;
  auto task = std::make_shared<DownloadSpanTask>();
  task->span = span;
  task->start = span.start_key;
  task->end = span.end_key;
  // An external table that begins before the span and reaches into it is downloaded whole.
  auto widen = [&](const manifest::LevelSlice& s) {
    manifest::LevelIterator it = s.Iter();
    const TableMetadata* t = it.SeekGE(cmp, span.start_key);
    // The start only ever moves down, so the order of the levels does not matter. For a span from
    // m to z and an external table from d to p, the start becomes d, and external tables that
    // begin between d and m are then covered as well.
    if (t != nullptr && is_external(*t) && cmp(t->Smallest().user_key, task->start) < 0) {
      task->start = std::string(t->Smallest().user_key);
    }
  };
  for (size_t i = v.l0_sublevel_files.size(); i-- > 0;) widen(v.l0_sublevel_files[i]);
  for (int level = 1; level < manifest::kNumLevels; level++) widen(v.levels[level].Slice());
  auto [f, level] =
      NextExternalFile(DownloadCursor{0, task->start, 0}, cmp, is_external, task->Bounds(), v);
  if (!f) return nullptr;
  task->completed = std::make_shared<CompactionDone>();
  // The cursor sits at the first table found, not after it, so the first launch attempt finds it
  // again.
  task->cursor = DownloadCursor::AtFile(*f, level);
  return task;
}

std::vector<std::shared_ptr<DownloadSpanTask>> CreateDownloadTasks(
    DBImpl* d, const std::vector<DownloadSpan>& spans) {
  manifest::Version* v;
  {
    std::lock_guard g(d->mu.mutex);
    v = d->mu.versions->CurrentVersion();
    // The reference keeps the version alive while it is searched without the DB mutex.
    v->Ref();
  }
  const IsExternalBacking is_external = d->IsExternalBackingFn();
  std::vector<std::shared_ptr<DownloadSpanTask>> tasks;
  for (const DownloadSpan& s : spans) {
    if (auto t = NewDownloadSpanTask(d, *v, is_external, s); t) tasks.push_back(std::move(t));
  }
  v->Unref();
  // The reference just dropped may have been the last one to a replaced version, whose objects can
  // then be deleted.
  d->MaybeScheduleObsoleteObjectDeletion();
  return tasks;
}

// Stops further launches for these tasks. Nothing here cancels a compaction that already runs, and
// tasks that completed have already left the queue.
void RemoveDownloadTasks(DBImpl* d, const std::vector<std::shared_ptr<DownloadSpanTask>>& tasks) {
  std::lock_guard g(d->mu.mutex);
  std::erase_if(d->mu.compact.downloads, [&](const std::shared_ptr<DownloadSpanTask>& t) {
    return std::find(tasks.begin(), tasks.end(), t) != tasks.end();
  });
}

// Waits for the tasks in order, so the error of a later task is seen only once the earlier ones
// have ended. The first error, or the end of the context, takes all tasks of the call off the
// queue.
Error WaitForDownloadTasks(DBImpl* d, base::Context* ctx,
                           const std::vector<std::shared_ptr<DownloadSpanTask>>& tasks) {
  for (const std::shared_ptr<DownloadSpanTask>& t : tasks) {
    std::optional<Error> r = t->completed->Wait(ctx);
    if (!r) {
      RemoveDownloadTasks(d, tasks);
      return ctx->Err();
    }
    if (*r) {
      RemoveDownloadTasks(d, tasks);
      return *r;
    }
  }
  return {};
}

}  // namespace

// Works in rounds until a fresh search of the spans finds no external table. A task's cursor only
// moves forward, so a table that appears behind it is picked up by the next round.
Error Download(DB* db, base::Context* ctx, const std::vector<DownloadSpan>& spans) {
  auto* d = static_cast<DBImpl*>(db);
  d->CheckOpen();
  if (d->opts.read_only) return ErrReadOnly();
  const EventListener* l = d->opts.event_listener.get();
  DownloadInfo info;
  {
    std::lock_guard g(d->mu.mutex);
    info.job_id = d->NewJobIDLocked();
  }
  info.spans = spans;
  const auto start = std::chrono::steady_clock::now();
  auto since_start = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start);
  };
  if (l && l->download_begin) l->download_begin(info);
  for (int64_t restart = 0;; restart++) {
    info.restart_count = restart;
    // An ended context ends the call before more work starts, even work that would finish
    // before the wait below looks at the context.
    if (Error err = ctx != nullptr ? ctx->Err() : Error(); err) {
      info.err = err;
      info.duration = since_start();
      if (l && l->download_end) l->download_end(info);
      return err;
    }
    std::vector<std::shared_ptr<DownloadSpanTask>> tasks = CreateDownloadTasks(d, spans);
    info.duration = since_start();
    // The only successful way out: a round that finds nothing proves the previous rounds complete.
    if (tasks.empty()) {
      info.done = true;
      if (l && l->download_end) l->download_end(info);
      return {};
    }
    // The first begin event was sent before the loop. Each later round with work sends another,
    // but the end event comes once, when the call returns.
    if (restart > 0 && l && l->download_begin) l->download_begin(info);
    {
      std::lock_guard g(d->mu.mutex);
      d->mu.compact.downloads.insert(d->mu.compact.downloads.end(), tasks.begin(), tasks.end());
      d->MaybeScheduleCompaction();
    }
    Error err = WaitForDownloadTasks(d, ctx, tasks);
    {
      // The scheduler changes a task's count only while it is queued.
      std::lock_guard g(d->mu.mutex);
      // Each round makes new tasks, so adding their counts up over the rounds counts no launch
      // twice.
      for (const auto& t : tasks) info.download_compactions_launched += t->num_launched;
    }
    if (err) {
      info.err = err;
      info.duration = since_start();
      if (l && l->download_end) l->download_end(info);
      return err;
    }
  }
}

}  // namespace varnel
