// Downloads: making local the data of every table in some key spans whose backing is an
// external object. Each span becomes a task queued in the store; the compaction scheduling
// advances the queued tasks with download compactions (a copy of the backing or a rewrite of
// the table), and Download waits until every task has completed.
//
// The search for the next external table walks the levels from a cursor, so that a task
// resumes where it stopped instead of scanning its span again at every scheduling pass.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/event.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/key_bounds.h"
#include "varnel/internal/manifest/version.h"

namespace varnel {

class CompactionDone;
class DB;

// Makes the data of every external table overlapping the spans local. Returns when none is
// left, when a download compaction fails (its error), or when ctx (may be nullptr) ends (its
// error). Errors: ErrReadOnly() (no event). Panics on a closed store.
[[nodiscard]] platform::Error Download(DB* db, base::Context* ctx,
                                       const std::vector<DownloadSpan>& spans);

// A position in the walk over the levels, ordered by level, key, then sequence number.
struct DownloadCursor {
  int level = 0;  // 7: past every level
  std::string key;
  base::SeqNum seq_num = 0;

  // The table itself not yet passed.
  static DownloadCursor AtFile(const manifest::TableMetadata& t, int level);
  // The table passed.
  static DownloadCursor AfterFile(const manifest::TableMetadata& t, int level);
  static DownloadCursor End() { return DownloadCursor{manifest::kNumLevels, {}, 0}; }

  bool AtEnd() const { return level >= manifest::kNumLevels; }
  int Compare(const base::Compare& cmp, const DownloadCursor& o) const;
  bool FileIsAfterCursor(const base::Compare& cmp, const manifest::TableMetadata& t,
                         int level) const;
  std::string String() const;  // "level=%d key=%q seqNum=%d"
};

// Whether a table's backing is an external object.
using IsExternalBacking = std::function<bool(const manifest::TableMetadata& t)>;

// The first external table (virtual, on an external backing) of the cursor's level at or
// after the cursor whose smallest user key is within end_bound; for L0 the one whose cursor
// comes first over every sub-level. Null when none.
manifest::TablePtr NextExternalFileOnLevel(const DownloadCursor& cursor, const base::Compare& cmp,
                                           const IsExternalBacking& is_external,
                                           base::UserKeyBoundary end_bound,
                                           const manifest::Version& v);

// The next external table within bounds from the cursor on, level by level; {nullptr, 7}
// when none.
std::pair<manifest::TablePtr, int> NextExternalFile(DownloadCursor cursor, const base::Compare& cmp,
                                                    const IsExternalBacking& is_external,
                                                    const base::UserKeyBounds& bounds,
                                                    const manifest::Version& v);

// One external table being downloaded or waiting for its compaction.
struct DownloadBookmark {
  DownloadCursor start;                  // at the table, on its level
  std::string end_key;                   // the table's largest user key, included
  std::shared_ptr<CompactionDone> done;  // the running compaction's outcome; null when none
};

// The work of one span. Guarded by the DB mutex while queued.
struct DownloadSpanTask {
  DownloadSpan span;
  // The span, widened at its start to whole external tables; the end excluded.
  std::string start, end;
  std::shared_ptr<CompactionDone> completed;  // the task's outcome, once
  int64_t num_launched = 0;
  DownloadCursor cursor;
  std::vector<DownloadBookmark> bookmarks;

  base::UserKeyBounds Bounds() const { return base::UserKeyBoundsEndExclusive(start, end); }
};

}  // namespace varnel
