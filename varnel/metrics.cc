/*
 * Turns a snapshot of store counters into derived figures and a multi-line text report. Per-level
 * counters are summed with LevelMetrics::Add, and both Total and SafeFormat then adjust the sum so
 * that its write amplification is measured against bytes entering the whole store rather than
 * bytes entering each level. SafeFormat writes the report into a redact::Printer, using the small
 * formatting helpers for human-readable numbers, and String and StringForTests are wrappers that
 * return it as plain text. Nothing here takes a lock or changes the metrics being reported, so the
 * figures are as consistent as the object the caller filled in.
 */
#include "varnel/metrics.h"

#include <cmath>
#include <cstdio>

#include "platform/text/text.h"
#include "varnel/internal/humanize/humanize.h"

namespace varnel {

namespace {

std::string Bytes(uint64_t n) { return humanize::ByteUnits.Uint64(n).text; }
std::string SignedBytes(int64_t n) { return humanize::ByteUnits.Int64(n).text; }
std::string Count(uint64_t n) { return humanize::CountUnits.Uint64(n).text; }
std::string SignedCount(int64_t n) { return humanize::CountUnits.Int64(n).text; }

// Percentage of hits among all lookups: 3 hits and 1 miss give 75. With no lookups it returns 0,
// which avoids printing the NaN of 0/0.
double HitRate(int64_t hits, int64_t misses) {
  const int64_t sum = hits + misses;
  return sum == 0 ? 0 : double(hits) * 100 / double(sum);
}

// Four characters matches the %4s columns of the level table.
std::string Float(double v) { return HumanizeFloat(v, 4); }

// Writes the part of a row after its six-character label, so the caller must print the label
// first. The widths here must agree with the header strings in SafeFormat; they are minimum
// widths, so a longer value pushes the rest of its row to the right.
void FormatLevelRow(redact::Printer& p, const LevelMetrics& l, bool multi_level) {
  // A score of exactly 0 is shown as "-", since HumanizeFloat prints NaN that way. The two fill
  // factors are passed unchanged, so a zero there prints as "0".
  const double score = l.score == 0 ? NAN : l.score;
  // The strings behind the c_str() pointers are temporaries that live until the end of this full
  // expression, so formatting has to finish inside the call. Compacted and flushed tables share
  // the "written" columns.
  p.Safef(
      "| %5s %6s %6s %7s | %4s %4s %4s | %5s | %5s %6s | %5s %6s | %5s %6s | %5s | %3d %4s | %5s "
      "%7s",
      SignedCount(l.tables_count).c_str(), SignedBytes(l.tables_size).c_str(),
      Bytes(l.additional.value_blocks_size).c_str(), Count(l.virtual_tables_count).c_str(),
      Float(score).c_str(), Float(l.fill_factor).c_str(), Float(l.compensated_fill_factor).c_str(),
      Bytes(l.table_bytes_in).c_str(), Count(l.tables_ingested).c_str(),
      Bytes(l.table_bytes_ingested).c_str(), Count(l.tables_moved).c_str(),
      Bytes(l.table_bytes_moved).c_str(), Count(l.tables_compacted + l.tables_flushed).c_str(),
      Bytes(l.table_bytes_compacted + l.table_bytes_flushed).c_str(),
      Bytes(l.table_bytes_read).c_str(), int(l.sublevels), Float(l.WriteAmp()).c_str(),
      Bytes(l.estimated_references_size).c_str(), Bytes(l.additional.value_blocks_size).c_str());
  if (multi_level) {
    p.Safef(" | %5s %5s %5s", Bytes(l.multi_level.table_bytes_in_top).c_str(),
            Bytes(l.multi_level.table_bytes_in).c_str(),
            Bytes(l.multi_level.table_bytes_read).c_str());
  }
  p.Safe("\n");
}

}  // namespace

// Drops decimals until the text fits max_len. With max_len 4, 3.14159 gives "3.14", 12.34 gives
// "12.3" and 123.4 gives "123". The limit is a target and not a hard cap, as integer digits are
// kept: 12345 gives "12345".
std::string HumanizeFloat(double v, int max_len) {
  if (std::isnan(v)) return "-";
  if (v == 0) return "0";
  char buf[64];
  snprintf(buf, sizeof buf, "%.2f", v);
  const int n = int(strlen(buf));
  if (n <= max_len) return buf;
  // One character too many is cured by removing one decimal; anything longer loses the whole
  // fraction.
  if (n == max_len + 1) {
    snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
  }
  snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// Sums the additive counters only. The score, both fill factors and sublevels are left alone, so a
// caller that wants total sublevels adds them itself, as Total and SafeFormat do. A new additive
// counter has to be added here to show up in totals.
void LevelMetrics::Add(const LevelMetrics& u) {
  tables_count += u.tables_count;
  tables_size += u.tables_size;
  virtual_tables_count += u.virtual_tables_count;
  virtual_tables_size += u.virtual_tables_size;
  estimated_references_size += u.estimated_references_size;
  table_bytes_in += u.table_bytes_in;
  table_bytes_ingested += u.table_bytes_ingested;
  table_bytes_moved += u.table_bytes_moved;
  table_bytes_read += u.table_bytes_read;
  table_bytes_compacted += u.table_bytes_compacted;
  table_bytes_flushed += u.table_bytes_flushed;
  tables_compacted += u.tables_compacted;
  tables_flushed += u.tables_flushed;
  tables_ingested += u.tables_ingested;
  tables_moved += u.tables_moved;
  blob_bytes_compacted += u.blob_bytes_compacted;
  blob_bytes_flushed += u.blob_bytes_flushed;
  blob_bytes_read_estimate += u.blob_bytes_read_estimate;
  multi_level.table_bytes_in_top += u.multi_level.table_bytes_in_top;
  multi_level.table_bytes_in += u.multi_level.table_bytes_in;
  multi_level.table_bytes_read += u.multi_level.table_bytes_read;
  additional.value_blocks_size += u.additional.value_blocks_size;
  additional.bytes_written_data_blocks += u.additional.bytes_written_data_blocks;
  additional.bytes_written_value_blocks += u.additional.bytes_written_value_blocks;
}

// Bytes written to tables and blob files per byte that came in: 30 flushed, 50 compacted and 20 of
// flushed blobs over 50 in give 2. A level that received nothing reports 0 instead of dividing by
// zero.
double LevelMetrics::WriteAmp() const {
  if (table_bytes_in == 0) return 0;
  const uint64_t written =
      table_bytes_flushed + table_bytes_compacted + blob_bytes_flushed + blob_bytes_compacted;
  return double(written) / double(table_bytes_in);
}

LevelMetrics Metrics::Total() const {
  LevelMetrics t;
  for (const LevelMetrics& l : levels) {
    t.Add(l);
    t.sublevels += l.sublevels;
  }
  // Summing table_bytes_in over levels would count the same data again at each level it passes
  // through, so the sum is replaced by what entered the store: WAL bytes plus ingested bytes.
  const uint64_t in = wal.bytes_written + t.table_bytes_ingested;
  t.table_bytes_in = in;
  // The incoming bytes were themselves written once, so they count as output too. With 100 WAL
  // bytes, 20 ingested, 90 flushed and 200 compacted, in is 120, flushed becomes 210 and WriteAmp
  // gives 410 / 120, about 3.42. This must come after the loop, which accumulates the real flushed
  // bytes.
  t.table_bytes_flushed += in;
  return t;
}

// Tables and blob files are counted from their local figures only, but in all three states: live,
// obsolete and zombie files all still count as occupied space.
uint64_t Metrics::DiskSpaceUsage() const {
  return wal.physical_size + wal.obsolete_physical_size + table.local.live_size +
         table.local.obsolete_size + table.local.zombie_size + blob_files.local.live_size +
         blob_files.local.obsolete_size + blob_files.local.zombie_size + options_file_size +
         manifest_file_size + uint64_t(compact.in_progress_bytes);
}

uint64_t Metrics::NumVirtual() const {
  uint64_t n = 0;
  for (const LevelMetrics& l : levels) n += l.virtual_tables_count;
  return n;
}

uint64_t Metrics::VirtualSize() const {
  uint64_t n = 0;
  for (const LevelMetrics& l : levels) n += l.virtual_tables_size;
  return n;
}

// The sum of sublevels over the levels, the same number the total row shows under "r".
int Metrics::ReadAmp() const {
  int32_t n = 0;
  for (const LevelMetrics& l : levels) n += l.sublevels;
  return n;
}

// Remote tables are derived by subtraction: everything in the levels plus obsolete and zombie
// tables, less the local ones. With 10 in levels, 2 obsolete and 1 zombie against 6, 1 and 1
// local, 13 - 8 leaves 5. The arithmetic is unsigned, so it relies on the local figures being part
// of the totals.
std::pair<uint64_t, uint64_t> Metrics::RemoteTablesTotal() const {
  uint64_t count = 0, size = 0;
  for (const LevelMetrics& l : levels) {
    count += uint64_t(l.tables_count);
    size += uint64_t(l.tables_size);
  }
  count += uint64_t(table.obsolete_count) + uint64_t(table.zombie_count);
  size += table.obsolete_size + table.zombie_size;
  count -= table.local.live_count + table.local.obsolete_count + table.local.zombie_count;
  size -= table.local.live_size + table.local.obsolete_size + table.local.zombie_size;
  return {count, size};
}

void Metrics::SafeFormat(redact::Printer& p) const {
  // Decides the three extra columns for the header, the rows and the rules alike; they line up
  // only if all use the same flag.
  const bool multi = compact.multi_level_count > 0;
  p.Safe(
      "      |                             |                |       |   ingested   |     moved  "
      "  |    written   |       |    amp   |    val sep");
  if (multi) p.Safe("    |     multilevel");
  p.Safe("\n");
  p.Safe(
      "level | tables  size val-bl vtables | score  ff  cff |   in  | tables  size | tables  size "
      "| tables  size |  read |   r   w  | refsz  valblk");
  if (multi) p.Safe(" |   top   in  read");
  p.Safe("\n");
  p.Safe(
      "------+-----------------------------+----------------+-------+--------------+-------------"
      "-+--------------+-------+----------+--------------");
  if (multi) p.Safe("-+------------------");
  p.Safe("\n");

  LevelMetrics total;
  for (int i = 0; i < int(levels.size()); i++) {
    p.Safef("%5d ", i);
    FormatLevelRow(p, levels[i], multi);
    total.Add(levels[i]);
    total.sublevels += levels[i].sublevels;
  }
  // The same adjustment as in Total(), repeated on the sum built while printing the rows; the two
  // must stay in step.
  const uint64_t in = wal.bytes_written + total.table_bytes_ingested;
  total.table_bytes_in = in;
  total.table_bytes_flushed += in;
  // These ratios have no meaningful sum, so the total row shows "-" for them.
  total.score = total.fill_factor = total.compensated_fill_factor = NAN;
  p.Safe("total ");
  FormatLevelRow(p, total, multi);
  // 140 is the width of the table, and the multilevel columns add 20.
  p.Safe(std::string(140 + (multi ? 20 : 0), '-'));
  p.Safe("\n");

  // The operands are made signed before subtracting, so fewer bytes written than received gives a
  // negative percentage rather than a huge one. 200 in and 230 written is 15%.
  const double overhead = wal.bytes_in == 0
                              ? 0
                              : double(int64_t(wal.bytes_written) - int64_t(wal.bytes_in)) * 100 /
                                    double(int64_t(wal.bytes_in));
  p.Safef("WAL: %lld files (%s)  in: %s  written: %s (%.0f%% overhead)", (long long)wal.files,
          Bytes(wal.size).c_str(), Bytes(wal.bytes_in).c_str(), Bytes(wal.bytes_written).c_str(),
          overhead);
  const wal::FailoverStats& f = wal.failover;
  // The failover part is left out while all its figures are zero; either branch ends the WAL line.
  if (f.dir_switch_count == 0 && f.primary_write_duration.count() == 0 &&
      f.secondary_write_duration.count() == 0) {
    p.Safe("\n");
  } else {
    p.Safef(" failover: (switches: %lld, primary: %s, secondary: %s)\n",
            (long long)f.dir_switch_count,
            platform::text::FormatDuration(f.primary_write_duration.count()).c_str(),
            platform::text::FormatDuration(f.secondary_write_duration.count()).c_str());
  }
  p.Safef("Flushes: %lld\n", (long long)flush.count);
  p.Safef(
      "Compactions: %lld  estimated debt: %s  in progress: %lld (%s)  canceled: %lld (%s)  "
      "failed: %lld  problem spans: %d\n",
      (long long)compact.count, Bytes(compact.estimated_debt).c_str(),
      (long long)compact.num_in_progress, SignedBytes(compact.in_progress_bytes).c_str(),
      (long long)compact.cancelled_count, SignedBytes(compact.cancelled_bytes).c_str(),
      (long long)compact.failed_count, compact.num_problem_spans);
  p.Safef(
      "             default: %lld  delete: %lld  elision: %lld  move: %lld  read: %lld  "
      "tombstone-density: %lld  rewrite: %lld  copy: %lld  multi-level: %lld  "
      "blob-file-rewrite:  %lld\n",
      (long long)compact.default_count, (long long)compact.delete_only_count,
      (long long)compact.elision_only_count, (long long)compact.move_count,
      (long long)compact.read_count, (long long)compact.tombstone_density_count,
      (long long)compact.rewrite_count, (long long)compact.copy_count,
      (long long)compact.multi_level_count, (long long)compact.blob_file_rewrite_count);
  p.Safef("MemTables: %lld (%s)  zombie: %lld (%s)\n", (long long)mem_table.count,
          Bytes(mem_table.size).c_str(), (long long)mem_table.zombie_count,
          Bytes(mem_table.zombie_size).c_str());
  p.Safef("Zombie tables: %lld (%s, local: %s)\n", (long long)table.zombie_count,
          Bytes(table.zombie_size).c_str(), Bytes(table.local.zombie_size).c_str());
  p.Safef("Backing tables: %llu (%s)\n", (unsigned long long)table.backing_table_count,
          Bytes(table.backing_table_size).c_str());
  p.Safef("Virtual tables: %llu (%s)\n", (unsigned long long)NumVirtual(),
          Bytes(VirtualSize()).c_str());
  p.Safef("Local tables size: %s\n", Bytes(table.local.live_size).c_str());
  p.Safe("Compression types:");
  const std::pair<const char*, int64_t> kinds[] = {
      {"snappy", table.compressed_count_snappy},   {"zstd", table.compressed_count_zstd},
      {"minlz", table.compressed_count_minlz},     {"none", table.compressed_count_none},
      {"unknown", table.compressed_count_unknown},
  };
  // Types with no tables are skipped, so the line may consist of its heading alone.
  for (const auto& [name, n] : kinds) {
    if (n > 0) p.Safef(" %s: %lld", name, (long long)n);
  }
  p.Safe("\n");
  if (table.garbage.point_deletions_bytes_estimate != 0 ||
      table.garbage.range_deletions_bytes_estimate != 0) {
    p.Safef("Garbage: point-deletions %s range-deletions %s\n",
            Bytes(table.garbage.point_deletions_bytes_estimate).c_str(),
            Bytes(table.garbage.range_deletions_bytes_estimate).c_str());
  }
  p.Safe("Table stats: ");
  // Tested before the pending count, because a count of zero means "all loaded" only once the
  // initial collection is complete.
  if (!table.initial_stats_collection_complete) {
    p.Safe("initial load in progress");
  } else if (table.pending_stats_collection_count == 0) {
    p.Safe("all loaded");
  } else {
    p.Safe(SignedCount(table.pending_stats_collection_count));
  }
  p.Safe("\n");
  p.Safef("Block cache: %s entries (%s)  hit rate: %.1f%%\n",
          SignedCount(block_cache.count).c_str(), SignedBytes(block_cache.size).c_str(),
          HitRate(block_cache.hits, block_cache.misses));
  p.Safef("File cache: %s tables, %s blobfiles (%s)  hit rate: %.1f%%\n",
          SignedCount(file_cache.table_count).c_str(),
          SignedCount(file_cache.blob_file_count).c_str(), SignedBytes(file_cache.size).c_str(),
          HitRate(file_cache.hits, file_cache.misses));
  const objstorage::SharedCacheMetrics& s = secondary_cache_metrics;
  // An empty cache that has never had a full hit gets no line.
  if (s.size > 0 || s.reads_with_full_hit > 0) {
    // Partial hits count as reads but not as hits: 6 full, 2 partial and 2 without a hit give 60%.
    const int64_t reads = s.reads_with_full_hit + s.reads_with_partial_hit + s.reads_with_no_hit;
    p.Safef("%s: %s entries (%s)  hit rate: %.1f%%\n", "Secondary cache",
            SignedCount(s.count).c_str(), SignedBytes(s.size).c_str(),
            reads == 0 ? 0.0 : double(s.reads_with_full_hit) * 100 / double(reads));
  }
  p.Safef("Range key sets: %s  Tombstones: %s  Total missized tombstones encountered: %s\n",
          Count(keys.range_key_sets_count).c_str(), Count(keys.tombstone_count).c_str(),
          Count(keys.missized_tombstones_count).c_str());
  p.Safef("Snapshots: %d  earliest seq num: %llu\n", snapshots.count,
          (unsigned long long)snapshots.earliest_seq_num);
  p.Safef("Table iters: %lld\n", (long long)table_iters);
  p.Safef("Filter utility: %.1f%%\n", HitRate(filter.hits, filter.misses));
  p.Safef("Ingestions: %llu  as flushable: %llu (%s in %llu tables)\n",
          (unsigned long long)ingest.count, (unsigned long long)flush.as_ingest_count,
          Bytes(flush.as_ingest_bytes).c_str(), (unsigned long long)flush.as_ingest_table_count);
  // The total covers every slot, while the breakdown picks slots by fixed index, so reordering the
  // array would mislabel the figures.
  uint64_t manual_total = 0;
  for (uint64_t n : manual_memory) manual_total += n;
  p.Safef(
      "Cgo memory usage: %s  block cache: %s (data: %s, maps: %s, entries: %s)  memtables: %s\n",
      Bytes(manual_total).c_str(),
      Bytes(manual_memory[1] + manual_memory[2] + manual_memory[3]).c_str(),
      Bytes(manual_memory[3]).c_str(), Bytes(manual_memory[1]).c_str(),
      Bytes(manual_memory[2]).c_str(), Bytes(manual_memory[4]).c_str());
}

std::string Metrics::String() const {
  redact::Printer p;
  SafeFormat(p);
  return p.PlainText();
}

// Works on a copy and replaces size-dependent figures, so the text does not vary with real memory
// use. The file cache size is rebuilt from its entry counts: 10 tables and 2 blob files give 2992.
std::string Metrics::StringForTests() const {
  Metrics m = *this;
  m.file_cache.size = m.file_cache.table_count * 280 + m.file_cache.blob_file_count * 96;
  m.manual_memory = {};
  return m.String();
}

// The array is built once, on first use, and is static, so the returned span stays valid after the
// call.
std::span<const double> WALSyncLatencyBuckets() {
  static const std::array<double, 100> buckets = [] {
    std::array<double, 100> b{};
    // Even steps of 100e3, from 0 to 4.9e6.
    for (int i = 0; i < 50; i++) b[i] = i * 100e3;
    // Continues at 5e6 and grows by a constant factor of about 1.17. Dividing by 49.0 makes the
    // last exponent exactly 1, so the final bucket is 5e6 * 2000 = 1e10.
    for (int i = 0; i < 50; i++) b[50 + i] = 5e6 * std::pow(2000.0, i / 49.0);
    return b;
  }();
  return buckets;
}

}  // namespace varnel
