/*
 * Supplies the ready-made annotators: sums of table statistics, file sizes, compression tallies
 * and two table pickers. Whole-table functions report, besides their contribution, whether it is
 * settled, and the Annotator uses that to decide how long a node may keep its aggregate. The
 * process-wide annotators sit in function-local statics, so repeated calls return the same
 * address, which the node slots are keyed by. When something a settled answer relied on changes,
 * nodes already cached keep the old answer until they are invalidated.
 */
#include "varnel/internal/manifest/annotator.h"

namespace varnel::manifest {

bool CompressionTypeAggregator::Accumulate(const TableMetadata& t, CompressionTypes* dst) {
  const bool valid = t.StatsValid();
  // Statistics not loaded yet read as no profile.
  const std::string& name = valid ? t.stats.compression_type : std::string();
  if (name == "Snappy") {
    dst->snappy++;
  } else if (name == "ZSTD") {
    dst->zstd++;
  } else if (name == "MinLZ") {
    dst->minlz++;
  } else if (name == "NoCompression") {
    dst->none++;
  } else {
    // Takes names not listed above and tables without statistics; for the latter the false result
    // keeps the tally out of the caches.
    dst->unknown++;
  }
  return valid;
}

void CompressionTypeAggregator::Merge(const CompressionTypes& src, CompressionTypes* dst) {
  dst->snappy += src.snappy;
  dst->zstd += src.zstd;
  dst->minlz += src.minlz;
  dst->none += src.none;
  dst->unknown += src.unknown;
}

std::unique_ptr<Annotator<uint64_t>> SumAnnotator(SumAggregator::AccumulateFunc f) {
  return std::make_unique<Annotator<uint64_t>>(std::make_unique<SumAggregator>(std::move(f)));
}

std::unique_ptr<Annotator<uint64_t>> NewFileSizeAnnotator(
    std::function<bool(const TableMetadata&)> counts, FileSizeEstimate estimate) {
  auto whole = [counts](const TableMetadata& t) -> std::pair<uint64_t, bool> {
    if (!counts(t)) return {0, true};
    return {t.size + t.EstimatedReferenceSize(), true};
  };
  auto partial = [counts, estimate = std::move(estimate)](
                     const TableMetadata& t, const base::UserKeyBounds& b) -> uint64_t {
    if (!counts(t)) return 0;
    Result<uint64_t> s =
        estimate(t, b.start.value_or(std::string_view()), b.end.key.value_or(std::string_view()));
    if (!s) return 0;
    // A size of 0 (a damaged record) has no share to scale by.
    if (t.size == 0) return *s;
    // With a size of 1000, an estimate of 500 and 40 reference bytes this gives 500 + 40 × 0.5 =
    // 520.
    return *s + uint64_t(double(t.EstimatedReferenceSize()) * (double(*s) / double(t.size)));
  };
  return std::make_unique<Annotator<uint64_t>>(
      std::make_unique<SumAggregator>(std::move(whole), std::move(partial)));
}

namespace {
// Each call makes a separate annotator with its own slots in the nodes, so call it once per field
// and keep the reference. With no partial function, a table covered in part counts in full.
Annotator<uint64_t>& StatSum(uint64_t TableStats::*field) {
  // One annotator per field, made on first use and never destroyed: trees may outlive any
  // static destruction order.
  // A table without statistics counts 0 until they load.
  return *new Annotator<uint64_t>(std::make_unique<SumAggregator>(
      [field](const TableMetadata& t) -> std::pair<uint64_t, bool> {
        if (!t.StatsValid()) return {0, false};
        return {t.stats.*field, true};
      },
      nullptr, true));
}

// Strictly less, so that of equal tables the one met first stays picked.
bool SmallerLargestSeqNum(const TableMetadata& a, const TableMetadata& b) {
  return a.largest_seq_num < b.largest_seq_num;
}
}  // namespace

Annotator<uint64_t>& RangeKeySetCounter() {
  static Annotator<uint64_t>& a = StatSum(&TableStats::num_range_key_sets);
  return a;
}
Annotator<uint64_t>& DeletionCounter() {
  static Annotator<uint64_t>& a = StatSum(&TableStats::num_deletions);
  return a;
}
Annotator<uint64_t>& ValueBlockBytesSum() {
  static Annotator<uint64_t>& a = StatSum(&TableStats::value_blocks_size);
  return a;
}
Annotator<uint64_t>& PointDeletionBytesSum() {
  static Annotator<uint64_t>& a = StatSum(&TableStats::point_deletions_bytes_estimate);
  return a;
}
Annotator<uint64_t>& RangeDeletionBytesSum() {
  static Annotator<uint64_t>& a = StatSum(&TableStats::range_deletions_bytes_estimate);
  return a;
}

Annotator<CompressionTypes>& CompressionCounter() {
  static auto* a = new Annotator<CompressionTypes>(std::make_unique<CompressionTypeAggregator>());
  return *a;
}

Annotator<TableMetadata*>& ElisionCandidatePicker() {
  static auto* a = new Annotator<TableMetadata*>(std::make_unique<PickFileAggregator>(
      [](const TableMetadata& t) -> std::pair<bool, bool> {
        if (t.IsCompacting()) return {false, true};
        if (!t.StatsValid()) return {false, false};
        const TableStats& s = t.stats;
        // At size 100 an estimate of 10 qualifies (100 >= 100); so do 2 deletions among 10 entries
        // (20 > 10), but 1 among 10 does not.
        return {
            s.range_deletions_bytes_estimate * 10 >= t.size || s.num_deletions * 10 > s.num_entries,
            true};
      },
      SmallerLargestSeqNum));
  return *a;
}

Annotator<TableMetadata*>& RewriteCandidatePicker() {
  static auto* a = new Annotator<TableMetadata*>(std::make_unique<PickFileAggregator>(
      [](const TableMetadata& t) -> std::pair<bool, bool> {
        return {t.marked_for_compaction, true};
      },
      SmallerLargestSeqNum));
  return *a;
}

}  // namespace varnel::manifest
