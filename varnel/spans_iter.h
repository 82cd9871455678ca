// A span iterator over a shared, immutable list of fragments, which it keeps alive.
#pragma once

#include <memory>
#include <vector>

#include "varnel/internal/keyspan/iter.h"
#include "varnel/internal/keyspan/span.h"

namespace varnel {

using SpanList = std::vector<keyspan::Span>;

class SharedSpansIter final : public keyspan::FragmentIterator {
 public:
  // spans must not be null, as it is dereferenced here. iter_ is built over the list that spans_
  // already owns, so spans_ has to stay declared before iter_.
  SharedSpansIter(keyspan::Compare cmp, std::shared_ptr<const SpanList> spans)
      : spans_(std::move(spans)), iter_(std::move(cmp), *spans_) {}

  // Does not release the list; that happens when the iterator is destroyed.
  void Close() override {}
  void DebugTree(treeprinter::Node tp) override { iter_.DebugTree(tp); }
  keyspan::SpanResult First() override { return iter_.First(); }
  keyspan::SpanResult Last() override { return iter_.Last(); }
  keyspan::SpanResult Next() override { return iter_.Next(); }
  keyspan::SpanResult Prev() override { return iter_.Prev(); }
  keyspan::SpanResult SeekGE(std::string_view key) override { return iter_.SeekGE(key); }
  keyspan::SpanResult SeekLT(std::string_view key) override { return iter_.SeekLT(key); }
  void SetContext(const base::Context* ctx) override {}
  // The wrap function is never called, so it has no effect on this iterator.
  void WrapChildren(const keyspan::WrapFn&) override {}

 private:
  std::shared_ptr<const SpanList> spans_;
  keyspan::Iter iter_;
};

// Each call makes an iterator with a position of its own, while the list itself is shared and not
// copied.
inline keyspan::FragmentIteratorPtr NewSharedSpansIter(keyspan::Compare cmp,
                                                       std::shared_ptr<const SpanList> spans) {
  return keyspan::MakeIter<SharedSpansIter>(std::move(cmp), std::move(spans));
}

}  // namespace varnel
