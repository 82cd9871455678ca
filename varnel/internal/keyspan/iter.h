// Iter walks an in-memory list of fragments; Get and SeekLE are lookups that work on any
// span iterator through its seeks.
#pragma once

#include <span>
#include <string_view>

#include "varnel/internal/keyspan/span.h"

namespace varnel::keyspan {

// A span iterator over a sorted, non-overlapping list owned by the caller, which must outlive
// the iterator and stay unchanged. The spans returned are the list's elements themselves.
class Iter final : public FragmentIterator {
 public:
  Iter() = default;
  Iter(Compare cmp, std::span<const Span> spans) { Init(std::move(cmp), spans); }
  void Init(Compare cmp, std::span<const Span> spans);
  size_t Count() const { return spans_.size(); }

  void Close() override {}
  void DebugTree(treeprinter::Node tp) override;
  SpanResult First() override;
  SpanResult Last() override;
  SpanResult Next() override;
  SpanResult Prev() override;
  SpanResult SeekGE(std::string_view key) override;
  SpanResult SeekLT(std::string_view key) override;
  void SetContext(const base::Context*) override {}
  void WrapChildren(const WrapFn&) override {}
  std::string String() const { return "keyspan.Iter"; }

 private:
  Compare cmp_;
  std::span<const Span> spans_;
  ptrdiff_t index_ = -1;  // -1 before the first span, size() after the last
};

inline FragmentIteratorPtr NewIter(Compare cmp, std::span<const Span> spans) {
  return MakeIter<Iter>(std::move(cmp), spans);
}

// The span containing key, or nullptr.
SpanResult Get(const Compare& cmp, FragmentIterator* iter, std::string_view key);
// The last span starting at or before key, or nullptr.
SpanResult SeekLE(const Compare& cmp, FragmentIterator* iter, std::string_view key);

}  // namespace varnel::keyspan
