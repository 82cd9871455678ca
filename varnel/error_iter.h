// Iterators that position nowhere and report the error they carry. With no error they are the
// engine's empty point and span iterators: one shared instance of each, never closed for real.
#pragma once

#include "varnel/errors.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/keyspan/span.h"

namespace varnel {

// Callers see a null position from each movement, which alone reads as an exhausted iterator; they
// must ask Error() or Close() to tell a failure from an empty result. The object changes nothing
// after construction, which is what lets EmptyIter share one instance.
class ErrorIter final : public base::TopLevelIterator {
 public:
  explicit ErrorIter(platform::Error err = platform::Error()) : err_(std::move(err)) {}

  // Returns the carried error again, so a caller that checks only Close still sees it; a repeated
  // call gives the same answer.
  platform::Error Close() override { return err_; }
  void DebugTree(treeprinter::Node tp) override;
  platform::Error Error() override { return err_; }
  base::InternalKV* First() override { return nullptr; }
  base::InternalKV* Last() override { return nullptr; }
  base::InternalKV* Next() override { return nullptr; }
  base::InternalKV* NextPrefix(std::string_view) override { return nullptr; }
  base::InternalKV* Prev() override { return nullptr; }
  base::InternalKV* SeekGE(std::string_view, base::SeekGEFlags) override { return nullptr; }
  base::InternalKV* SeekLT(std::string_view, base::SeekLTFlags) override { return nullptr; }
  base::InternalKV* SeekPrefixGE(std::string_view, std::string_view, base::SeekGEFlags) override {
    return nullptr;
  }
  base::InternalKV* SeekPrefixGEStrict(std::string_view, std::string_view,
                                       base::SeekGEFlags) override {
    return nullptr;
  }
  // Bounds are dropped, since there is no position they could limit.
  void SetBounds(std::optional<std::string_view>, std::optional<std::string_view>) override {}
  void SetContext(const base::Context*) override {}
  std::string String() override { return "error"; }

 private:
  const platform::Error err_;
};

// The span counterpart of ErrorIter. Its Close returns nothing, so the error travels in the result
// of each positioning call instead of through a separate accessor.
class ErrorKeyspanIter final : public keyspan::FragmentIterator {
 public:
  explicit ErrorKeyspanIter(platform::Error err = platform::Error()) : err_(std::move(err)) {}

  void Close() override {}
  void DebugTree(treeprinter::Node tp) override;
  keyspan::SpanResult First() override { return Result(); }
  keyspan::SpanResult Last() override { return Result(); }
  keyspan::SpanResult Next() override { return Result(); }
  keyspan::SpanResult Prev() override { return Result(); }
  keyspan::SpanResult SeekGE(std::string_view) override { return Result(); }
  keyspan::SpanResult SeekLT(std::string_view) override { return Result(); }
  void SetContext(const base::Context*) override {}
  // There are no child iterators here, so the wrap function is not called.
  void WrapChildren(const keyspan::WrapFn&) override {}
  std::string String() const { return "error"; }

 private:
  // The one outcome behind all positioning calls: the carried error as a failed result, or,
  // without one, a successful null span, which means no span there.
  keyspan::SpanResult Result() const {
    if (err_) return platform::Unexpected(err_);
    return nullptr;
  }
  const platform::Error err_;
};

// The shared empty iterators. Safe for any number of concurrent users; closing them does
// nothing.
ErrorIter* EmptyIter();
ErrorKeyspanIter* EmptyKeyspanIter();

}  // namespace varnel
