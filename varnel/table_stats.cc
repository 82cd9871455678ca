/*
 * Estimates how many bytes compacting a table's tombstones would free, and runs the passes that
 * load such statistics. LoadNewFileStats and ScanTableStats pick tables without statistics and
 * load each through LoadTableStats, which reads properties and deletion spans through a
 * TableStatsReader and measures the levels beneath. A pass does not write to the tables' metadata;
 * ApplyCollectedStats stores its results afterwards. MaybeSetStatsFromProperties is a shortcut
 * that fills a table at once from its own properties. TableStatsState decides when a pass may
 * start and paces scans after failures, and SanityCheckStats keeps one rate limit for the whole
 * process.
 */
#include "varnel/table_stats.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "varnel/sstable/block/compressor.h"

namespace varnel {

using manifest::TableMetadata;
using manifest::TableStats;

std::string String(DeleteCompactionHintType t) {
  switch (t) {
    case DeleteCompactionHintType::kUnknown:
      return "unknown";
    case DeleteCompactionHintType::kPointKeyOnly:
      return "point-key-only";
    case DeleteCompactionHintType::kRangeKeyOnly:
      return "range-key-only";
    case DeleteCompactionHintType::kPointAndRangeKey:
      return "point-and-range-key";
  }
  // Reached only by a value cast from an integer outside the four enumerators.
  platform::Panicf("unknown hint type: %d", int(t));
}

// Inside this member the name String finds the member itself, so the free function for the hint
// type has to be called with its namespace. A hint without a tombstone file prints "?" in place of
// the table number.
std::string DeleteCompactionHint::String() const {
  const std::string file =
      tombstone_file != nullptr ? base::String(tombstone_file->table_num) : std::string("?");
  return platform::errors::Format(
      "L%d.%s %s-%s seqnums(tombstone=%llu-%llu, file-smallest=%llu, type=%s)", tombstone_level,
      file.c_str(), start.c_str(), end.c_str(),
      static_cast<unsigned long long>(tombstone_smallest_seq_num),
      static_cast<unsigned long long>(tombstone_largest_seq_num),
      static_cast<unsigned long long>(file_smallest_seq_num), varnel::String(hint_type).c_str());
}

// The bits are the enumerators' own values, so the cast needs no table: a range deletion gives 1,
// a range-key deletion 2, and both together 3, which is kPointAndRangeKey. An empty list gives
// kUnknown, on which EstimateReclaimedSizeBeneath panics, so callers skip spans without keys
// first.
DeleteCompactionHintType CompactionHintFromKeys(const std::vector<base::InternalKeyTrailer>& keys) {
  int bits = 0;
  for (base::InternalKeyTrailer k : keys) {
    switch (base::TrailerKind(k)) {
      case base::InternalKeyKind::kRangeDelete:
        bits |= 1;
        break;
      case base::InternalKeyKind::kRangeKeyDelete:
        bits |= 2;
        break;
      default:
        platform::Panicf("unsupported key kind: %s",
                         base::KindString(base::TrailerKind(k)).c_str());
    }
  }
  return DeleteCompactionHintType(bits);
}

namespace {

// Truncation toward zero over the whole unsigned range; beyond it, the largest value.
uint64_t ToUint64(double v) {
  // Written as a negation so that NaN, which fails every comparison, also ends here; converting it
  // to an integer would be undefined.
  if (!(v > 0)) return 0;
  // The constant is 2^64, the first double that no longer fits. UINT64_MAX itself has no exact
  // double and would round up to this value.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(v);
}

}  // namespace

// Adds the bytes of the tombstones themselves to the bytes they shadow, then scales the logical
// sum to physical bytes. With 100 entries, 1000 key bytes, 10 point deletions, no recorded
// tombstone sizes, an average value of 50 and a ratio of 0.5, the tombstone keys come to 1000 * 10
// / 100 = 100, the shadowed data to 10 * 10 + 10 * 50 = 600, and the result to 700 * 0.5 = 350.
uint64_t PointDeletionsBytesEstimate(const sstable::CommonProperties& p,
                                     double avg_value_logical_size, double compression_ratio) {
  if (p.num_entries == 0) return 0;
  const uint64_t points = p.NumPointDeletions();
  if (points == 0) return 0;
  // Without a recorded tombstone key size, the table's average key size stands in; the integer
  // division comes before the float, as the figure has always been computed.
  const double tombstone_keys = p.raw_point_tombstone_key_size > 0
                                    ? double(p.raw_point_tombstone_key_size)
                                    : double((p.raw_key_size * points) / p.num_entries);
  // Sized deletions are covered by raw_point_tombstone_value_size; each of the others is charged
  // one average tombstone key and one average value. The comparison keeps the unsigned subtraction
  // from wrapping when the sized count is the larger.
  const uint64_t unsized = points > p.num_sized_deletions ? points - p.num_sized_deletions : 0;
  const double shadowed = double(p.raw_point_tombstone_value_size) +
                          double(unsized) * (tombstone_keys / double(points)) +
                          double(unsized) * avg_value_logical_size;
  return ToUint64((tombstone_keys + shadowed) * compression_ratio);
}

// Sums start with the table's own properties, so even a table with nothing beneath it gets
// averages from its own data. The first table whose properties cannot be read ends the walk, and
// the partial sums are discarded.
Result<SizesBeneath> EstimateSizesBeneath(const manifest::Version& v, int level,
                                          const TableMetadata& t,
                                          const sstable::CommonProperties& props,
                                          TableStatsReader& reader) {
  uint64_t entries = props.num_entries, keys = props.raw_key_size, values = props.raw_value_size;
  uint64_t file_bytes = t.size + t.EstimatedReferenceSize();
  Error err;
  for (int l = level + 1; l < manifest::kNumLevels && !err; l++) {
    v.Overlaps(l, t.UserKeyBounds()).All([&](TableMetadata* b) {
      file_bytes += b->size + b->EstimatedReferenceSize();
      // Valid statistics hold the same three figures that FillCommon copied from the properties,
      // so the reader is asked only for tables not loaded yet.
      if (b->StatsValid()) {
        entries += b->stats.num_entries;
        keys += b->stats.raw_key_size;
        values += b->stats.raw_value_size;
        return true;
      }
      Result<sstable::CommonProperties> bp = reader.Properties(*b);
      if (!bp) {
        err = bp.error();
        // Returning false ends the walk of this level, and the loop condition on err then ends the
        // walk over levels.
        return false;
      }
      entries += bp->num_entries;
      keys += bp->raw_key_size;
      values += bp->raw_value_size;
      return true;
    });
  }
  if (err) return std::unexpected(err);
  // No entries at all would make the average 0 / 0, so both results stay 0.
  if (entries == 0) return SizesBeneath{};
  SizesBeneath s;
  s.avg_value_logical_size = double(values) / double(entries);
  // Physical bytes over logical bytes: 400 file bytes for 1000 bytes of keys and values give 0.4.
  // The cap at 1 keeps file overhead in small tables from inflating estimates, and also covers a
  // zero divisor, where the quotient is infinite.
  s.compression_ratio = std::min(1.0, double(file_bytes) / double(keys + values));
  return s;
}

// Tables wholly inside the span count with their full size, partly covered ones with an estimate
// from the reader. Separately, the smallest sequence number among tables that the hint could act
// on is kept as hint_seq_num. The two predicates set below decide which tables take part in each.
Result<ReclaimedBeneath> EstimateReclaimedSizeBeneath(const manifest::Version& v, int level,
                                                      std::string_view start, std::string_view end,
                                                      DeleteCompactionHintType hint_type,
                                                      TableStatsReader& reader,
                                                      uint64_t format_major_version) {
  const base::Compare& cmp = v.cmp->Compare;
  std::function<bool(const TableMetadata&)> counted, lowers;
  switch (hint_type) {
    case DeleteCompactionHintType::kPointKeyOnly:
      // A table with both kinds of keys still frees its point data, so it is counted, but
      // tombstones for point keys alone cannot remove it whole, so it does not lower the hint's
      // sequence number.
      counted = [](const TableMetadata& t) { return t.HasPointKeys(); };
      lowers = [](const TableMetadata& t) { return !t.HasRangeKeys(); };
      break;
    case DeleteCompactionHintType::kRangeKeyOnly:
      // Range-key deletions add nothing to the byte estimate; they can only yield a hint, and only
      // through tables that hold no point keys.
      counted = [](const TableMetadata&) { return false; };
      lowers = [](const TableMetadata& t) { return !t.HasPointKeys(); };
      break;
    case DeleteCompactionHintType::kPointAndRangeKey:
      counted = lowers = [](const TableMetadata&) { return true; };
      break;
    default:
      platform::Panicf("varnel: unknown hint type %s", String(hint_type).c_str());
  }
  ReclaimedBeneath r;
  Error err;
  const base::UserKeyBounds span = base::UserKeyBoundsEndExclusive(start, end);
  for (int l = level + 1; l < manifest::kNumLevels && !err; l++) {
    v.Overlaps(l, span).All([&](TableMetadata* t) {
      // A table may end exactly at the exclusive end of the span only if its largest key is a
      // sentinel. For the span [a, f), a table ending in a sentinel at f is contained, while one
      // holding a real key f is not.
      const base::InternalKey smallest = t->Smallest(), largest = t->Largest();
      const int c = cmp(largest.user_key, end);
      if (cmp(start, smallest.user_key) <= 0 &&
          (c < 0 || (c == 0 && largest.IsExclusiveSentinel()))) {
        if (counted(*t)) r.estimate += t->size;
        if (lowers(*t)) r.hint_seq_num = std::min(r.hint_seq_num, t->smallest_seq_num);
        return true;
      }
      if (cmp(smallest.user_key, end) > 0 || cmp(start, largest.user_key) > 0) return true;
      // Nothing is counted for this type, and a partly covered table does not bound its hint
      // either, so the disk usage lookup is spared.
      if (hint_type == DeleteCompactionHintType::kRangeKeyOnly) return true;
      Result<uint64_t> usage = reader.EstimateDiskUsage(*t, start, end);
      if (!usage) {
        err = usage.error();
        return false;
      }
      r.estimate += *usage;
      // Older formats cannot excise a partly covered table, so it bounds no hint.
      if (lowers(*t) && format_major_version >= 16) {
        r.hint_seq_num = std::min(r.hint_seq_num, t->smallest_seq_num);
      }
      return true;
    });
  }
  if (err) return std::unexpected(err);
  return r;
}

namespace {

// Adds to the range deletion estimate in stats span by span and returns a hint for each span that
// has a qualifying table beneath it. An error leaves stats partly summed, so the caller must drop
// it.
Result<std::vector<DeleteCompactionHint>> LoadTableRangeDelStats(const manifest::Version& v,
                                                                 int level, const TableMetadata& t,
                                                                 TableStats* stats,
                                                                 TableStatsReader& reader,
                                                                 uint64_t fmv) {
  Result<std::vector<DeletionSpan>> spans = reader.DeletionSpans(t);
  if (!spans) return std::unexpected(spans.error());
  std::vector<DeleteCompactionHint> hints;
  for (const DeletionSpan& s : *spans) {
    if (s.keys.empty()) continue;
    base::SeqNum max_rangedel = 0;
    // Trailers come in descending order, so the first range deletion found with a nonzero sequence
    // number is the newest one.
    for (base::InternalKeyTrailer k : s.keys) {
      if (base::TrailerKind(k) == base::InternalKeyKind::kRangeDelete &&
          base::TrailerSeqNum(k) > 0) {
        max_rangedel = base::TrailerSeqNum(k);
        break;
      }
    }
    if (level == manifest::kNumLevels - 1) {
      // Nothing lies beneath the bottom level: the span deletes data of the table itself.
      if (t.smallest_seq_num < max_rangedel) {
        Result<uint64_t> usage = reader.EstimateDiskUsage(t, s.start, s.end);
        if (!usage) return std::unexpected(usage.error());
        stats->range_deletions_bytes_estimate += *usage;
      }
      continue;
    }
    const DeleteCompactionHintType type = CompactionHintFromKeys(s.keys);
    Result<ReclaimedBeneath> r =
        EstimateReclaimedSizeBeneath(v, level, s.start, s.end, type, reader, fmv);
    if (!r) return std::unexpected(r.error());
    stats->range_deletions_bytes_estimate += r->estimate;
    // No table beneath can be acted on, so a hint would be useless; the byte estimate above is
    // kept all the same.
    if (r->hint_seq_num == UINT64_MAX) continue;
    DeleteCompactionHint h;
    h.hint_type = type;
    h.start = s.start;
    h.end = s.end;
    h.tombstone_level = level;
    h.tombstone_file = &t;
    // Descending order puts the newest trailer at the front and the oldest at the back.
    h.tombstone_largest_seq_num = base::TrailerSeqNum(s.keys.front());
    h.tombstone_smallest_seq_num = base::TrailerSeqNum(s.keys.back());
    h.file_smallest_seq_num = r->hint_seq_num;
    hints.push_back(std::move(h));
  }
  return hints;
}

// The lookup is made in lower case, and an unknown name yields an empty string rather than an
// error. The lambda takes unsigned char because std::tolower is undefined for negative values.
std::string CompressionProfileNameOf(const std::string& property) {
  std::string lower = property;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  const sstable::block::CompressionProfile* p = sstable::block::CompressionProfileByName(lower);
  return p != nullptr ? p->name : std::string();
}

// The fields both ways of loading fill alike.
void FillCommon(const sstable::CommonProperties& p, TableStats* s) {
  s->num_entries = p.num_entries;
  s->num_deletions = p.num_deletions;
  s->num_range_key_sets = p.num_range_key_sets;
  s->value_blocks_size = p.value_blocks_size;
  s->raw_key_size = p.raw_key_size;
  s->raw_value_size = p.raw_value_size;
  s->compression_type = CompressionProfileNameOf(p.compression_name);
}

}  // namespace

Result<LoadedTableStats> LoadTableStats(const manifest::Version& v, int level,
                                        const TableMetadata& t, TableStatsReader& reader,
                                        uint64_t format_major_version) {
  Result<sstable::CommonProperties> props = reader.Properties(t);
  if (!props) return std::unexpected(props.error());
  LoadedTableStats out;
  FillCommon(*props, &out.stats);
  out.stats.tombstone_dense_blocks_ratio =
      props->num_data_blocks > 0
          ? double(props->num_tombstone_dense_blocks) / double(props->num_data_blocks)
          : 0;
  // num_deletions includes range deletions, so a surplus means there are point deletions. Without
  // one, the walk over the levels beneath, which may read many tables' properties, is skipped.
  if (props->num_deletions > props->num_range_deletions) {
    Result<SizesBeneath> s = EstimateSizesBeneath(v, level, t, *props, reader);
    if (!s) return std::unexpected(s.error());
    out.stats.point_deletions_bytes_estimate =
        PointDeletionsBytesEstimate(*props, s->avg_value_logical_size, s->compression_ratio);
  }
  Result<bool> has_spans = reader.HasDeletionSpans(t);
  if (!has_spans) return std::unexpected(has_spans.error());
  if (*has_spans) {
    auto hints = LoadTableRangeDelStats(v, level, t, &out.stats, reader, format_major_version);
    if (!hints) return std::unexpected(hints.error());
    out.hints = std::move(*hints);
  }
  return out;
}

bool MaybeSetStatsFromProperties(TableMetadata* t, const sstable::CommonProperties& p,
                                 base::Logger* logger) {
  // Range deletions and range-key deletions have to be measured against the tables beneath, which
  // properties alone cannot tell.
  if (p.num_range_deletions != 0 || p.num_range_key_dels != 0) return false;
  const uint64_t unsized = p.num_deletions - p.num_sized_deletions;
  // Unsized deletions are priced with this table's own average value instead of that of the data
  // beneath, so only a small share is accepted. The division is integral: 105 entries allow 10
  // unsized deletions, and fewer than 10 entries allow none.
  if (unsized > p.num_entries / 10) return false;
  uint64_t point_estimate = 0;
  if (p.num_entries > 0) {
    const double avg_value = double(p.raw_value_size) / double(p.num_entries);
    const double ratio = std::min(1.0, double(t->size + t->EstimatedReferenceSize()) /
                                           double(p.raw_key_size + p.raw_value_size));
    point_estimate = PointDeletionsBytesEstimate(p, avg_value, ratio);
  }
  FillCommon(p, &t->stats);
  t->stats.point_deletions_bytes_estimate = point_estimate;
  t->stats.range_deletions_bytes_estimate = 0;
  // Marked valid only after the fields are filled, because readers test StatsValid before they use
  // them.
  t->StatsMarkValid();
  SanityCheckStats(*t, logger, "stats from properties");
  return true;
}

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Guards the function object below, which a test may replace while another thread is calling it.
std::mutex sanity_clock_mu;
std::function<int64_t()> sanity_clock = SteadyNanos;
// 0 before the first report, shared by every store of the process.
std::atomic<int64_t> last_sanity_report{0};

}  // namespace

void SetSanityCheckClockForTesting(std::function<int64_t()> now) {
  std::lock_guard g(sanity_clock_mu);
  sanity_clock = now ? std::move(now) : std::function<int64_t()>(SteadyNanos);
  // Clearing the last report lets the next extreme estimate be logged at once, whatever the new
  // clock says.
  last_sanity_report.store(0, std::memory_order_relaxed);
}

void SanityCheckStats(const TableMetadata& t, base::Logger* logger, std::string_view caller) {
  constexpr uint64_t kExtreme = uint64_t{1} << 50;
  const TableStats& s = t.stats;
  if (s.point_deletions_bytes_estimate <= kExtreme &&
      s.range_deletions_bytes_estimate <= kExtreme) {
    return;
  }
  int64_t now;
  {
    std::lock_guard g(sanity_clock_mu);
    now = sanity_clock();
  }
  int64_t last = last_sanity_report.load(std::memory_order_relaxed);
  constexpr int64_t kInterval = int64_t{30} * 1000 * 1000 * 1000;
  // A report exactly 30 s after the last one is still dropped. The value 0 means no report yet and
  // skips the test.
  if (last != 0 && now - last <= kInterval) return;
  // One reporter wins a given window.
  if (!last_sanity_report.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  logger->Errorf("%.*s: table %s has extreme deletion bytes estimates: point=%llu range=%llu",
                 int(caller.size()), caller.data(), base::String(t.table_num).c_str(),
                 (unsigned long long)s.point_deletions_bytes_estimate,
                 (unsigned long long)s.range_deletions_bytes_estimate);
}

namespace {

// One failed table does not end the pass: its error goes to report when that is set, only the
// first is kept in the result, and neither statistics nor hints of that table are added.
void Collect(const manifest::Version& v, int level, TableMetadata* t, TableStatsReader& reader,
             uint64_t fmv, const std::function<void(const Error&)>& report, StatsPassResult* r) {
  Result<LoadedTableStats> got = LoadTableStats(v, level, *t, reader, fmv);
  if (!got) {
    if (r->failures++ == 0) r->first_err = got.error();
    if (report) report(got.error());
    return;
  }
  r->collected.push_back(CollectedStats{t, std::move(got->stats)});
  for (DeleteCompactionHint& h : got->hints) r->hints.push_back(std::move(h));
}

}  // namespace

// Works through pending without a limit. more_remain stays false here even when tables fail.
StatsPassResult LoadNewFileStats(const manifest::Version& v,
                                 const std::vector<manifest::NewTableEntry>& pending,
                                 TableStatsReader& reader, uint64_t fmv,
                                 const std::function<void(const Error&)>& report) {
  StatsPassResult r;
  for (const manifest::NewTableEntry& e : pending) {
    // Already loaded, or compacted away since it was handed in.
    if (e.meta->StatsValid() || !v.Contains(e.level, e.meta.get())) continue;
    Collect(v, e.level, e.meta.get(), reader, fmv, report, &r);
  }
  return r;
}

StatsPassResult ScanTableStats(const manifest::Version& v, size_t max_tables,
                               TableStatsReader& reader, uint64_t fmv,
                               const std::function<void(const Error&)>& report) {
  StatsPassResult r;
  bool full = false;
  for (int l = 0; l < manifest::kNumLevels && !full; l++) {
    v.levels[size_t(l)].All([&](TableMetadata* t) {
      if (t->StatsValid()) return true;
      // Tested before loading, so that a scan which fills the buffer with the very last table
      // still counts as complete. Failed tables take no place in the buffer, so a scan may visit
      // more than max_tables.
      if (r.collected.size() >= max_tables) {
        full = true;
        return false;
      }
      const int before = r.failures;
      Collect(v, l, t, reader, fmv, report, &r);
      if (r.failures != before) r.more_remain = true;
      return true;
    });
  }
  if (full) r.more_remain = true;
  return r;
}

// For each table the statistics are stored first and marked valid last, since StatsValid is what
// allows others to read them.
bool ApplyCollectedStats(const std::vector<CollectedStats>& collected, base::Logger* logger) {
  bool any_estimate = false;
  for (const CollectedStats& c : collected) {
    c.table->stats = c.stats;
    any_estimate =
        any_estimate ||
        c.stats.point_deletions_bytes_estimate + c.stats.range_deletions_bytes_estimate > 0;
    SanityCheckStats(*c.table, logger, "collected stats");
    c.table->StatsMarkValid();
  }
  return any_estimate;
}

std::vector<DeleteCompactionHint> LiveHints(const manifest::Version& v,
                                            std::vector<DeleteCompactionHint> hints) {
  std::erase_if(hints, [&](const DeleteCompactionHint& h) {
    return !v.Contains(h.tombstone_level, h.tombstone_file);
  });
  return hints;
}

// Pending tables may start a pass even while the back-off runs; only a scan waits for it.
bool TableStatsState::ShouldStart(bool closed, bool disabled, Clock::time_point now) const {
  if (loading || closed || disabled) return false;
  if (!pending.empty()) return true;
  return !loaded_initial && scan_backoff.Ready(now);
}

// One table without statistics is enough to queue the whole batch, once; LoadNewFileStats later
// skips those that already have them.
bool TableStatsState::AddNewTables(const std::vector<manifest::NewTableEntry>& tables) {
  for (const manifest::NewTableEntry& e : tables) {
    if (!e.meta->StatsValid()) {
      pending.insert(pending.end(), tables.begin(), tables.end());
      return true;
    }
  }
  return false;
}

void TableStatsState::ScanFinished(int failures, const Error& first_err, Clock::time_point now,
                                   base::Logger* logger) {
  if (failures == 0) {
    scan_backoff.OnSuccess();
    return;
  }
  // The back-off sets the next delay on every failed scan, and also decides whether this one is
  // logged; the message carries the count of those left out.
  JobBackoff::Failure f = scan_backoff.OnFailure(now);
  if (!f.log) return;
  logger->Errorf(
      "loading table stats: %d tables failed (%llu failed scans not logged); next scan in %s: "
      "%s",
      failures, (unsigned long long)f.suppressed,
      platform::errors::Format("%.1fs", std::chrono::duration<double>(f.delay).count()).c_str(),
      first_err.Message().c_str());
}

}  // namespace varnel
