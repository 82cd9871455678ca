// Span iterator wrappers that present a changed view of one span iterator: the filtering
// iterator (drops keys, and spans left without keys) and TransformerIter (rewrites every
// span). Each owns one output span that it overwrites on every move.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "varnel/internal/keyspan/span.h"

namespace varnel::keyspan {

// Writes the keys of span to keep into keys (emptied beforehand, capacity kept).
using FilterFunc = std::function<void(const Span& span, std::vector<Key>* keys)>;

// A filtering iterator. Without a filter function spans pass unchanged; with one, spans left
// without keys are skipped, so none is ever yielded.
FragmentIteratorPtr Filter(FragmentIteratorPtr iter, FilterFunc filter, Compare cmp);

// Rewrites each span of the wrapped iterator through a Transformer. The debug tree, context
// and child wrapping are the wrapped iterator's own: this wrapper adds no node.
class TransformerIter final : public FragmentIterator {
 public:
  TransformerIter(FragmentIteratorPtr iter, Transformer* transformer, SuffixCmp suffix_cmp)
      : iter_(std::move(iter)), transformer_(transformer), suffix_cmp_(std::move(suffix_cmp)) {}
  // Owns the transformer.
  TransformerIter(FragmentIteratorPtr iter, std::unique_ptr<Transformer> transformer,
                  SuffixCmp suffix_cmp)
      : TransformerIter(std::move(iter), transformer.get(), std::move(suffix_cmp)) {
    owned_ = std::move(transformer);
  }

  void Close() override { iter_->Close(); }
  void DebugTree(treeprinter::Node tp) override { iter_->DebugTree(tp); }
  SpanResult First() override { return Apply(iter_->First()); }
  SpanResult Last() override { return Apply(iter_->Last()); }
  SpanResult Next() override { return Apply(iter_->Next()); }
  SpanResult Prev() override { return Apply(iter_->Prev()); }
  SpanResult SeekGE(std::string_view key) override { return Apply(iter_->SeekGE(key)); }
  SpanResult SeekLT(std::string_view key) override { return Apply(iter_->SeekLT(key)); }
  void SetContext(const base::Context* ctx) override { iter_->SetContext(ctx); }
  void WrapChildren(const WrapFn& wrap) override { iter_->WrapChildren(wrap); }

 private:
  SpanResult Apply(SpanResult r);

  FragmentIteratorPtr iter_;
  Transformer* transformer_;
  std::unique_ptr<Transformer> owned_;
  SuffixCmp suffix_cmp_;
  Span span_;
};

}  // namespace varnel::keyspan
