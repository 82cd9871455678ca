/*
 * Gathers what a flush or a table compaction reads and folds it into one point iterator and up to
 * two span iterators. Both builders collect iterators per source and hand them to Merge, which
 * stores the results on the CompactionInputs. In a table compaction closers_ keeps the tables'
 * span iterators while the merges get non-closing wrappers, so the destructor closes them. The
 * merged iterators use buffers held by the same object and have to be closed before it is
 * destroyed.
 */
#include "varnel/compaction_inputs.h"

#include "varnel/error_iter.h"
#include "varnel/internal/keyspan/keyspanimpl/level_iter.h"
#include "varnel/level_iter.h"
#include "varnel/merging_iter.h"

namespace varnel {

namespace {

// Forwards everything but Close: the table's iterator is closed by its owner.
class NoCloseIter final : public keyspan::FragmentIterator {
 public:
  explicit NoCloseIter(keyspan::FragmentIterator* it) : it_(it) {}
  // The merges and the error path below may close the wrapper; passing that on would close an
  // iterator that closers_ closes again later.
  void Close() override {}
  void DebugTree(treeprinter::Node tp) override { it_->DebugTree(tp); }
  keyspan::SpanResult First() override { return it_->First(); }
  keyspan::SpanResult Last() override { return it_->Last(); }
  keyspan::SpanResult Next() override { return it_->Next(); }
  keyspan::SpanResult Prev() override { return it_->Prev(); }
  keyspan::SpanResult SeekGE(std::string_view key) override { return it_->SeekGE(key); }
  keyspan::SpanResult SeekLT(std::string_view key) override { return it_->SeekLT(key); }
  void SetContext(const base::Context* ctx) override { it_->SetContext(ctx); }
  void WrapChildren(const keyspan::WrapFn&) override {}

 private:
  keyspan::FragmentIterator* it_;
};

class IdentityTransform final : public keyspan::Transformer {
 public:
  Error Transform(const keyspan::SuffixCmp&, const keyspan::Span& in, keyspan::Span* out) override {
    *out = in;
    return {};
  }
};

}  // namespace

CompactionInputs::~CompactionInputs() {
  for (auto& it : closers_) {
    if (it) it->Close();
  }
}

// Takes over all the iterators. points is set in every case, while an empty span vector leaves its
// iterator null. The merges are given addresses of members, so the object has to stay where it is.
void CompactionInputs::Merge(const base::Comparer* comparer, base::Logger* logger,
                             std::vector<std::unique_ptr<base::InternalIterator>> point_iters,
                             std::vector<keyspan::FragmentIteratorPtr> range_del_iters,
                             std::vector<keyspan::FragmentIteratorPtr> range_key_iters) {
  if (point_iters.size() == 1) {
    points = std::move(point_iters[0]);
  } else {
    points = NewMergingIter(logger, &stats_, comparer->Compare, nullptr, std::move(point_iters));
  }
  identity_ = std::make_unique<IdentityTransform>();
  if (!range_del_iters.empty()) {
    auto m = std::make_unique<keyspanimpl::MergingIter>();
    m->Init(comparer, identity_.get(), &range_del_bufs_, std::move(range_del_iters));
    range_dels = keyspan::Own(std::move(m));
  }
  if (!range_key_iters.empty()) {
    auto m = std::make_unique<keyspanimpl::MergingIter>();
    m->Init(comparer, identity_.get(), &range_key_bufs_, std::move(range_key_iters));
    // Range keys, unlike range deletions, also pass through a step that joins abutting spans with
    // identical keys.
    auto d = std::make_unique<keyspan::DefragmentingIter>();
    d->Init(comparer, keyspan::Own(std::move(m)), &keyspan::DefragmentIdenticalKeys(),
            keyspan::KeepCurrentKeysReducer(), &defrag_bufs_);
    range_keys = keyspan::Own(std::move(d));
  }
}

// Flushables hand over their span iterators outright, so no wrappers are needed and closers_ stays
// empty. An entry that returns null for a kind of span adds nothing.
Result<std::unique_ptr<CompactionInputs>> NewFlushInputs(
    const base::Comparer* comparer, base::Logger* logger,
    std::span<const std::shared_ptr<FlushableEntry>> entries) {
  auto in = std::make_unique<CompactionInputs>();
  std::vector<std::unique_ptr<base::InternalIterator>> points;
  std::vector<keyspan::FragmentIteratorPtr> dels, keys;
  for (const auto& e : entries) {
    points.push_back(e->flushable->NewFlushIter(nullptr));
    if (auto d = e->flushable->NewRangeDelIter(nullptr); d) dels.push_back(std::move(d));
    if (auto k = e->flushable->NewRangeKeyIter(nullptr); k) keys.push_back(std::move(k));
  }
  in->Merge(comparer, logger, std::move(points), std::move(dels), std::move(keys));
  return in;
}

Result<std::unique_ptr<CompactionInputs>> NewTableCompactionInputs(
    const base::Comparer* comparer, base::Logger* logger,
    const std::vector<CompactionLevel>& inputs, const TableNewIters& new_iters,
    const InternalIterOpts& internal_opts) {
  auto in = std::make_unique<CompactionInputs>();
  // The range-key callback below can run after this function has returned. The raw pointer stays
  // good because returning in moves the pointer, not the object.
  CompactionInputs* self = in.get();
  std::vector<std::unique_ptr<base::InternalIterator>> points;
  std::vector<keyspan::FragmentIteratorPtr> dels, keys;
  const IterOptions opts;

  auto add_level = [&](const manifest::LevelSlice& slice, manifest::Layer layer) -> Error {
    auto li = std::make_unique<LevelIter>();
    li->Init(nullptr, opts, comparer, new_iters, slice.Iter(), layer, internal_opts);
    points.push_back(std::move(li));
    // Range deletions are opened here for the whole slice, so a table that cannot be opened fails
    // the build and not a compaction already under way.
    manifest::LevelIterator it = slice.Iter();
    bool has_range_keys = false;
    for (manifest::TableMetadata* t = it.First(); t != nullptr; t = it.Next()) {
      has_range_keys = has_range_keys || t->HasRangeKeys();
      auto s = new_iters(nullptr, *t, &opts, internal_opts, kIterRangeDeletions);
      if (!s) {
        return platform::errors::Wrapf(s.error(), "varnel: could not open table %s",
                                       base::String(t->table_num).c_str());
      }
      if (s->range_deletion) {
        // get() has to come before the move, which empties s->range_deletion and so keeps CloseAll
        // from closing it.
        dels.push_back(keyspan::MakeIter<NoCloseIter>(s->range_deletion.get()));
        self->closers_.push_back(std::move(s->range_deletion));
      }
      (void)s->CloseAll();
    }
    if (has_range_keys) {
      auto rk = std::make_unique<keyspanimpl::LevelIter>();
      // Opens a table's range keys when the level iterator asks for them. new_iters and both
      // option sets are captured by value, since the caller's references may be gone by then.
      rk->Init(
          nullptr, {}, comparer->Compare,
          [self, new_iters, internal_opts, opts](
              const base::Context* ctx, const manifest::TableMetadata* t,
              const keyspan::SpanIterOptions&) -> Result<keyspan::FragmentIteratorPtr> {
            auto s = new_iters(const_cast<base::Context*>(ctx), *t, &opts, internal_opts,
                               kIterRangeKeys);
            if (!s) return platform::Unexpected(s.error());
            if (!s->range_key) return keyspan::Borrow(EmptyKeyspanIter());
            auto w = keyspan::MakeIter<NoCloseIter>(s->range_key.get());
            self->closers_.push_back(std::move(s->range_key));
            return w;
          },
          slice.Iter(), layer, manifest::KeyType::kRange);
      keys.push_back(keyspan::Own(std::move(rk)));
    }
    return {};
  };

  for (const CompactionLevel& l : inputs) {
    if (l.level < 0 || l.level >= manifest::kNumLevels) platform::ThrowPanic("invalid level");
    Error err;
    // Tables of different sublevels may overlap, so each sublevel is added as a run of its own.
    // Without sublevel info the level is read as one run.
    if (l.level == 0 && !l.l0_sublevel_info.empty()) {
      for (const SublevelInfo& s : l.l0_sublevel_info) {
        if (err = add_level(s.slice, s.sublevel); err) break;
      }
    } else {
      err = add_level(l.files, manifest::Level(l.level));
    }
    // Merge has not run yet, so what was collected is closed here. Close does nothing on the
    // deletion wrappers; the tables' own iterators are closed when in is destroyed, which is after
    // dels and points, as those were declared later.
    if (err) {
      for (auto& p : points) {
        if (p) (void)p->Close();
      }
      for (auto& d : dels) {
        if (d) d->Close();
      }
      return platform::Unexpected(err);
    }
  }
  in->Merge(comparer, logger, std::move(points), std::move(dels), std::move(keys));
  return in;
}

}  // namespace varnel
