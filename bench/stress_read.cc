#include "bench/stress_read.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "varnel/db_impl.h"
#include "varnel/iterator.h"
#include "varnel/merging_iter.h"
#include "varnel/read_state.h"

namespace stress {

namespace {

// The store's memtables, newest first, then its tables (L0 newest first, then each lower
// level), under a merging iterator: what a reopened store holds while its handle reads nothing
// itself.
class MemTableStack final : public varnel::IterStack {
 public:
  explicit MemTableStack(varnel::DBImpl* d) : rs_(d->LoadReadState()) {
    const auto& mems = rs_->memtables();
    levels_.reserve(mems.size());
    for (auto it = mems.rbegin(); it != mems.rend(); ++it) {
      levels_.emplace_back((*it)->flushable->NewIter(nullptr),
                           (*it)->flushable->NewRangeDelIter(nullptr));
    }
    for (size_t level = 0; level < rs_->current()->levels.size(); level++) {
      std::vector<varnel::manifest::TableMetadata*> tables;
      rs_->current()->levels[level].All([&](varnel::manifest::TableMetadata* t) {
        tables.push_back(t);
        return true;
      });
      if (level == 0) std::reverse(tables.begin(), tables.end());
      for (varnel::manifest::TableMetadata* t : tables) {
        auto set = d->new_iters(nullptr, *t, nullptr, varnel::InternalIterOpts{},
                                varnel::kIterPointKeys | varnel::kIterRangeDeletions);
        if (!set) {
          err_ = set.error();
          continue;
        }
        levels_.emplace_back(std::move(set->point), std::move(set->range_deletion));
      }
    }
    const varnel::base::Comparer* c = d->opts.comparer.get();
    m_.Init(nullptr, &stats_, c->Compare, c->Split, levels_);
  }
  ~MemTableStack() override {
    if (rs_ != nullptr) rs_->Unref();
  }
  varnel::base::InternalIterator* Top() override { return &m_; }
  varnel::base::InternalIteratorStats* Stats() override { return &stats_; }
  platform::Error Close() override {
    std::exchange(rs_, nullptr)->Unref();
    return err_;
  }

 private:
  varnel::ReadState* rs_;
  platform::Error err_;  // a table that could not be opened
  std::vector<varnel::MergingIterLevel> levels_;
  varnel::base::InternalIteratorStats stats_;
  varnel::MergingIter m_;
};

}  // namespace

platform::Error ScanStore(
    varnel::DB* db, const varnel::base::Merger* merger,
    const std::function<void(std::string_view key, std::string_view value)>& fn) {
  auto* d = static_cast<varnel::DBImpl*>(db);
  varnel::Iterator::Parts p;
  p.stack = std::make_unique<MemTableStack>(d);
  p.comparer = d->opts.comparer.get();
  p.merger = merger;
  varnel::Iterator it(std::move(p));
  for (bool ok = it.First(); ok; ok = it.Next()) {
    platform::Result<std::string_view> v = it.ValueAndErr();
    if (!v) {
      (void)it.Close();
      return v.error();
    }
    fn(it.Key(), *v);
  }
  return it.Close();
}

}  // namespace stress
