// BoundedIter limits a span iterator to bounds and, while the owner's prefix flag is set, to
// the owner's prefix, without cutting spans: a span crossing a bound is returned whole. Its
// early stops keep the wrapped iterator from loading spans past the bounds.
#pragma once

#include <optional>
#include <string_view>

#include "varnel/internal/keyspan/span.h"

namespace varnel::keyspan {

class BoundedIter final : public FragmentIterator {
 public:
  // has_prefix and prefix belong to the owning iterator and are read at every check, so the
  // owner switches prefix iteration on and off without telling this iterator; both may be
  // null (never in prefix mode). They must outlive this iterator.
  void Init(Compare cmp, base::Split split, FragmentIteratorPtr iter,
            std::optional<std::string_view> lower, std::optional<std::string_view> upper,
            const bool* has_prefix, const std::string_view* prefix);
  // Takes effect at the next positioning call.
  void SetBounds(std::optional<std::string_view> lower, std::optional<std::string_view> upper) {
    lower_ = lower;
    upper_ = upper;
  }

  void Close() override;
  void DebugTree(treeprinter::Node tp) override;
  SpanResult First() override;
  SpanResult Last() override;
  SpanResult Next() override;
  SpanResult Prev() override;
  SpanResult SeekGE(std::string_view key) override;
  SpanResult SeekLT(std::string_view key) override;
  void SetContext(const base::Context* ctx) override;
  void WrapChildren(const WrapFn& wrap) override;

 private:
  bool InPrefixMode() const { return has_prefix_ != nullptr && *has_prefix_; }
  std::string_view PrefixOf(std::string_view k) const { return k.substr(0, split_(k)); }
  SpanResult CheckPrefixStart(SpanResult r) const;
  SpanResult CheckPrefixEnd(SpanResult r) const;
  SpanResult CheckForwardBound(SpanResult r);
  SpanResult CheckBackwardBound(SpanResult r);

  FragmentIteratorPtr iter_;
  const Span* iter_span_ = nullptr;
  Compare cmp_;
  base::Split split_;
  std::optional<std::string_view> lower_, upper_;
  const bool* has_prefix_ = nullptr;
  const std::string_view* prefix_ = nullptr;
  // 0: the caller is where the wrapped iterator is; +1 (-1): the caller moved past the upper
  // (lower) end while the wrapped iterator stayed on iter_span_.
  int8_t pos_ = 0;
};

}  // namespace varnel::keyspan
