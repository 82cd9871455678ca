#include "bench/stress_read.h"

#include <memory>
#include <vector>

#include "varnel/db_impl.h"
#include "varnel/iterator.h"
#include "varnel/merging_iter.h"
#include "varnel/read_state.h"

namespace stress {

namespace {

// The store's memtables, newest first, under a merging iterator: what a reopened store holds
// while its handle reads nothing itself.
class MemTableStack final : public varnel::IterStack {
 public:
  explicit MemTableStack(varnel::DBImpl* d) : rs_(d->LoadReadState()) {
    const auto& mems = rs_->memtables();
    levels_.reserve(mems.size());
    for (auto it = mems.rbegin(); it != mems.rend(); ++it) {
      levels_.emplace_back((*it)->flushable->NewIter(nullptr),
                           (*it)->flushable->NewRangeDelIter(nullptr));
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
    return {};
  }

 private:
  varnel::ReadState* rs_;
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
