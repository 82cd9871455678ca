/*
 * Builds a user iterator over table readers that the caller hands in. NewExternalIter checks the
 * options, has the stack open a point iterator and a range-deletion iterator per reader, sets a
 * merge over them and passes the stack to an Iterator. The order of the readers becomes the order
 * of shadowing, through made-up sequence numbers and the order of the levels. A change of options
 * moves the readers to a new stack, while closing runs from the merge down to the readers.
 */
#include "varnel/external_iter.h"

#include <utility>

#include "varnel/error_iter.h"
#include "varnel/merging_iter.h"
#include "varnel/sstable/iterator.h"

namespace varnel {

namespace {

platform::Error ValidateExternalIterOpts(const IterOptions& o) {
  if (!o.point_key_filters.empty()) {
    return platform::errors::New("varnel: external iterator: PointKeyFilters unsupported");
  }
  if (!o.range_key_filters.empty()) {
    return platform::errors::New("varnel: external iterator: RangeKeyFilters unsupported");
  }
  if (o.only_read_guaranteed_durable) {
    return platform::errors::New(
        "varnel: external iterator: OnlyReadGuaranteedDurable unsupported");
  }
  if (o.use_l6_filters) {
    return platform::errors::New("varnel: external iterator: UseL6Filters unsupported");
  }
  return platform::Error();
}

// The readers and the merge over them. Readers close after the iterators over them.
class ExternalStack final : public IterStack {
 public:
  ExternalStack(const base::Comparer* cmp,
                std::vector<std::vector<std::unique_ptr<sstable::Reader>>> readers)
      : cmp_(cmp), readers_(std::move(readers)) {
    pool_.Init(5);
  }
  ~ExternalStack() override { (void)Close(); }

  // With T readers in all, the k-th shows its points at T - k and its range deletions one
  // below, so each table's keys are newer than every later table's.
  platform::Error Build(const IterOptions& opts) {
    const base::Comparer* cmp = cmp_;
    size_t total = 0;
    for (auto& g : readers_) total += g.size();
    levels_.reserve(total);
    sstable::ReadEnv env;
    env.block.stats = &stats_;
    env.block.buffer_pool = &pool_;
    // With three readers the points show at 3, 2, 1 and the range deletions at 2, 1, 0. A deletion
    // is therefore older than its own table's points and spares them. It only ties with the next
    // table's points, so hiding those rests on the order of levels_, not on the numbers.
    base::SeqNum seq = total;
    for (auto& group : readers_) {
      for (auto& r : group) {
        sstable::IterOptions io;
        io.lower = opts.lower_bound;
        io.upper = opts.upper_bound;
        io.transforms.synthetic_seq_num = seq;
        // A limit of zero keeps filter blocks out of these reads, in line with the refusal of
        // use_l6_filters.
        io.filter_block_size_limit = 0;
        io.env = env;
        io.reader_provider = r->AsReaderProvider();
        auto point = r->NewPointIter(nullptr, std::move(io));
        if (!point) return point.error();
        sstable::block::FragmentIterTransforms ft;
        ft.synthetic_seq_num = seq - 1;
        auto dels = r->NewRawRangeDelIter(nullptr, ft, env);
        // The point iterator is not in levels_ yet, so Close would miss it; it has to be closed
        // here. Levels added earlier are left to Close.
        if (!dels) {
          (void)(*point)->Close();
          return dels.error();
        }
        levels_.emplace_back(std::unique_ptr<base::InternalIterator>(std::move(*point)),
                             std::move(*dels));
        seq--;
      }
    }
    m_.Init(&opts, &stats_, cmp->Compare, cmp->Split, levels_);
    // The highest snapshot makes all the numbers dealt above visible.
    m_.SetSnapshot(base::kSeqNumMax);
    return platform::Error();
  }

  base::InternalIterator* Top() override {
    if (failed_) return failed_.get();
    return &m_;
  }

  platform::Error CheckOptions(const IterOptions& o) override {
    return ValidateExternalIterOpts(o);
  }

  // The same readers under new iterators; a failure to open them is what the new stack's
  // iterator reports.
  std::unique_ptr<IterStack> Rebuild(base::Context*, const IterOptions& o) override {
    // The readers change owner, so closing this stack afterwards leaves them open for the new one.
    // This stack's iterators still read through them and must be closed before the new stack
    // closes.
    auto next = std::make_unique<ExternalStack>(cmp_, std::move(readers_));
    readers_.clear();
    if (platform::Error err = next->Build(o); err) {
      next->failed_ = std::make_unique<ErrorIter>(err);
    }
    return next;
  }
  base::InternalIteratorStats* Stats() override { return &stats_; }
  int MergedLevels() override { return failed_ ? 1 : int(levels_.size()); }

  platform::Error Close() override {
    if (closed_) return platform::Error();
    closed_ = true;
    platform::Error err = m_.Close();  // closes the levels' iterators; no-op when never built
    for (MergingIterLevel& l : levels_) {
      // Catches levels the merge did not close, as when Build failed before Init.
      if (l.iter != nullptr) {
        if (platform::Error e = l.iter->Close(); e && !err) err = e;
        l.iter = nullptr;
      }
      l.owned_iter.reset();
      l.SetRangeDelIter(nullptr);
    }
    // Readers go last because the iterators read through them. One failure does not stop the rest
    // from closing; the first error is returned.
    for (auto& group : readers_) {
      for (auto& r : group) {
        if (platform::Error e = r->Close(); e && !err) err = e;
      }
    }
    return err;
  }

 private:
  const base::Comparer* cmp_;
  std::vector<std::vector<std::unique_ptr<sstable::Reader>>> readers_;
  std::unique_ptr<ErrorIter> failed_;
  sstable::block::BufferPool pool_;
  base::InternalIteratorStats stats_;
  std::vector<MergingIterLevel> levels_;
  MergingIter m_;
  bool closed_ = false;
};

}  // namespace

platform::Result<std::unique_ptr<Iterator>> NewExternalIter(
    const base::Comparer* comparer, const base::Merger* merger, const IterOptions& opts,
    std::vector<std::vector<std::unique_ptr<sstable::Reader>>> readers) {
  if (comparer == nullptr) comparer = base::DefaultComparer();
  auto stack = std::make_unique<ExternalStack>(comparer, std::move(readers));
  // Checked only once the stack owns the readers, so that a refusal closes them too.
  if (platform::Error err = ValidateExternalIterOpts(opts); err) {
    (void)stack->Close();
    return platform::Unexpected(err);
  }
  if (platform::Error err = stack->Build(opts); err) {
    (void)stack->Close();
    return platform::Unexpected(err);
  }
  Iterator::Parts p;
  p.stack = std::move(stack);
  p.comparer = comparer;
  p.merger = merger;
  p.opts = opts;
  return std::make_unique<Iterator>(std::move(p));
}

}  // namespace varnel
