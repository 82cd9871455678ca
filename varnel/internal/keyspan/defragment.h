// DefragmentingIter joins runs of abutting fragments that a DefragmentMethod declares
// equivalent into one span, combining their keys with a DefragmentReducer. Fragments without
// keys are never joined and pass through unchanged.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "varnel/internal/keyspan/span.h"

namespace varnel::keyspan {

// Whether a, the neighbour just read, may be joined to b, the span built so far.
class DefragmentMethod {
 public:
  virtual ~DefragmentMethod() = default;
  virtual bool ShouldDefragment(const SuffixCmp& suffix_cmp, const Span& a, const Span& b) = 0;
};

class DefragmentMethodFunc final : public DefragmentMethod {
 public:
  using Fn = std::function<bool(const SuffixCmp&, const Span&, const Span&)>;
  explicit DefragmentMethodFunc(Fn fn) : fn_(std::move(fn)) {}
  bool ShouldDefragment(const SuffixCmp& suffix_cmp, const Span& a, const Span& b) override {
    return fn_(suffix_cmp, a, b);
  }

 private:
  Fn fn_;
};

// Joins spans whose keys are pairwise equal (trailer, suffix, value). Both spans must be in
// trailer order.
DefragmentMethod& DefragmentIdenticalKeys();

// Combines the keys gathered so far (*current, modified in place) with those of a fragment
// being joined. Keys appended from next borrow the wrapped iterator's memory, which lasts only
// until its next move.
using DefragmentReducer =
    std::function<void(std::vector<Key>* current, const std::vector<Key>& next)>;
// Keeps the current keys unchanged.
const DefragmentReducer& KeepCurrentKeysReducer();

// Working memory of a defragmenting iterator, kept by the owner and reused across iterators;
// it belongs to one iterator at a time.
struct DefragmentingBuffers {
  std::string curr_buf;       // copies of the current span's bytes
  std::vector<Key> keys_buf;  // the current span's keys
  std::string key_buf;        // the current span's moving end (forward) or start (backward)
  // Drops buffers that grew large so that one large span does not pin memory in a pool.
  void PrepareForReuse();
};

class DefragmentingIter final : public FragmentIterator {
 public:
  DefragmentingIter() = default;
  DefragmentingIter(const DefragmentingIter&) = delete;
  DefragmentingIter& operator=(const DefragmentingIter&) = delete;
  ~DefragmentingIter() override;

  // method must outlive the iterator; bufs too, until Close.
  void Init(const base::Comparer* comparer, FragmentIteratorPtr iter, DefragmentMethod* method,
            DefragmentReducer reduce, DefragmentingBuffers* bufs);

  void Close() override;
  void DebugTree(treeprinter::Node tp) override;
  SpanResult First() override;
  SpanResult Last() override;
  SpanResult Next() override;
  SpanResult Prev() override;
  SpanResult SeekGE(std::string_view key) override;
  SpanResult SeekLT(std::string_view key) override;
  void SetContext(const base::Context* ctx) override { iter_->SetContext(ctx); }
  void WrapChildren(const WrapFn& wrap) override { iter_ = wrap(std::move(iter_)); }
  void PrepareForReuse() {
    if (bufs_) bufs_->PrepareForReuse();
  }

 private:
  bool Move(SpanResult r);  // stores r in iter_span_/err_; false on error
  void SaveCurrent();
  bool MayJoin() const;
  SpanResult DefragmentForward();
  SpanResult DefragmentBackward();
  void ReleaseBuffers();

  const base::Comparer* comparer_ = nullptr;
  FragmentIteratorPtr iter_;
  const Span* iter_span_ = nullptr;
  platform::Error err_;
  // 0: the wrapped iterator is on the span returned (a keyless span, or none); +1: on the
  // first fragment after it; -1: on the last fragment before it.
  int8_t iter_pos_ = 0;
  Span curr_;
  DefragmentMethod* method_ = nullptr;
  DefragmentReducer reduce_;
  DefragmentingBuffers* bufs_ = nullptr;
};

}  // namespace varnel::keyspan
