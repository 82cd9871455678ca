// Range-key iteration through the user iterator, beside a points-only iteration of the same
// data as the baseline. One memtable holds N points (16-byte keys, 100-byte values) and range
// keys over part of the key space; each figure is a full forward (and backward) scan.
//
//   build/bench/rangekey_bench [--keys=N] [--range-keys=M]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "varnel/batch.h"
#include "varnel/iterator.h"
#include "varnel/mem_table.h"

namespace {

using namespace varnel;

// A stack over one memtable, its range keys added as the only range-key source.
class MemStack final : public IterStack {
 public:
  explicit MemStack(MemTable* m) : m_(m), it_(m->NewIter(nullptr)) {}
  base::InternalIterator* Top() override { return it_.get(); }
  void AddRangeKeySources(rangekeystack::UserIteratorConfig* cfg) override {
    if (keyspan::FragmentIteratorPtr r = m_->NewRangeKeyIter(nullptr)) cfg->AddLevel(std::move(r));
  }
  bool RangeKeysInMemory() override { return m_->ContainsRangeKeys(); }
  // As a store's stack: combined iteration waits for a table with range keys.
  CombinedIterState* LazyCombinedState() override { return &lazy_; }

 private:
  MemTable* m_;
  CombinedIterState lazy_;
  std::unique_ptr<base::InternalIterator> it_;
};

std::string Key(int i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016d", i);
  return buf;
}

size_t Scan(MemTable* m, IterKeyType kt, bool forward, const char* mask) {
  Iterator::Parts p;
  p.stack = std::make_unique<MemStack>(m);
  p.opts.key_types = kt;
  if (mask != nullptr) p.opts.range_key_masking.suffix = mask;
  Iterator it(std::move(p));
  size_t n = 0;
  for (bool ok = forward ? it.First() : it.Last(); ok; ok = forward ? it.Next() : it.Prev()) {
    n += it.Key().size();
    if (it.HasPointAndRange().has_point) n += it.Value().size();
    n += it.RangeKeys().size();
  }
  (void)it.Close();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int keys = 100000, range_keys = 1000;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--keys=", 7) == 0) keys = std::atoi(argv[i] + 7);
    if (std::strncmp(argv[i], "--range-keys=", 13) == 0) range_keys = std::atoi(argv[i] + 13);
  }
  MemTableOptions o;
  o.comparer = base::DefaultComparer();
  o.size = uint64_t(keys) * 400 + uint64_t(range_keys) * 400 + (4 << 20);
  auto points_only = std::make_unique<MemTable>(o);
  auto with_ranges = std::make_unique<MemTable>(o);
  std::string value(100, 'v');
  Batch b;
  for (int i = 0; i < keys; i++) {
    if (b.Set(Key(i), value, nullptr)) return 1;
  }
  Batch r;
  for (int i = 0; i < keys; i++) {
    if (r.Set(Key(i), value, nullptr)) return 1;
  }
  // Range keys over every other stretch of keys/range_keys/2 points.
  int step = std::max(1, keys / std::max(1, range_keys));
  for (int i = 0; i + step / 2 < keys && range_keys > 0; i += step) {
    if (r.RangeKeySet(Key(i), Key(i + step / 2), "", "rk", nullptr)) return 1;
  }
  for (auto [m, batch] : {std::pair{points_only.get(), &b}, std::pair{with_ranges.get(), &r}}) {
    if (m->Prepare(batch) || (batch->SetSeqNum(1), m->Apply(batch, 1))) {
      std::fprintf(stderr, "memtable too small\n");
      return 1;
    }
    m->WriterUnref();
  }
  std::printf("%d points, %d range keys; one full scan per op\n", keys, range_keys);
  bench::Run("baseline: points only, forward",
             [&] { return Scan(points_only.get(), IterKeyType::kPointsOnly, true, nullptr); });
  bench::Run("points-and-ranges over no range keys",
             [&] { return Scan(points_only.get(), IterKeyType::kPointsAndRanges, true, nullptr); });
  bench::Run("same data with range keys, points only",
             [&] { return Scan(with_ranges.get(), IterKeyType::kPointsOnly, true, nullptr); });
  bench::Run("points-and-ranges, forward",
             [&] { return Scan(with_ranges.get(), IterKeyType::kPointsAndRanges, true, nullptr); });
  bench::Run("points-and-ranges, backward", [&] {
    return Scan(with_ranges.get(), IterKeyType::kPointsAndRanges, false, nullptr);
  });
  bench::Run("baseline: points only, backward",
             [&] { return Scan(with_ranges.get(), IterKeyType::kPointsOnly, false, nullptr); });
  bench::Run("ranges only, forward",
             [&] { return Scan(with_ranges.get(), IterKeyType::kRangesOnly, true, nullptr); });
  return 0;
}
