// InterleavingIter merges a point-key iterator and a span iterator into one internal-iterator
// stream: every point key, plus a synthetic start marker at the start of every span that has
// keys (and, optionally, an end marker at its end). While the iterator is inside a span, Span()
// reports it, cut to the iteration bounds. An optional SpanMask is told the current span and
// may hide the points it covers.
//
// A marker's trailer is the maximum sequence number with the kind of the span's first key, so
// it sorts before every point key with the same user key; its value is empty. Returned keys and
// spans are valid until the next positioning call. One task at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/keyspan/span.h"

namespace varnel::keyspan {

// Decides which point keys a span hides.
class SpanMask {
 public:
  virtual ~SpanMask() = default;
  // Asked for each point key inside the current span; true hides the point.
  virtual bool SkipPoint(std::string_view user_key) = 0;
  // The current span (cut to the bounds), or nullptr when there is none.
  virtual void SpanChanged(const Span* span) = 0;
};

struct InterleavingIterOpts {
  SpanMask* mask = nullptr;
  // Lower inclusive, upper exclusive; the bytes belong to the caller and must outlive use.
  std::optional<std::string_view> lower_bound;
  std::optional<std::string_view> upper_bound;
  // Also yield a marker at each span's end.
  bool interleave_end_keys = false;
};

class InterleavingIter final : public base::InternalIterator {
 public:
  InterleavingIter() = default;
  InterleavingIter(const InterleavingIter&) = delete;
  InterleavingIter& operator=(const InterleavingIter&) = delete;

  // point_iter is not owned: it must stay alive until Close, which closes it.
  void Init(const base::Comparer* comparer, base::InternalIterator* point_iter,
            FragmentIteratorPtr keyspan_iter, InterleavingIterOpts opts);
  // Forward start from a point key the point iterator already stands on after its own seek to
  // key. prefix is absent outside prefix iteration; its bytes must outlive the iteration.
  base::InternalKV* InitSeekGE(std::optional<std::string_view> prefix, std::string_view key,
                               base::InternalKV* point_kv);
  base::InternalKV* InitSeekLT(std::string_view key, base::InternalKV* point_kv);

  platform::Error Close() override;
  void DebugTree(treeprinter::Node tp) override;
  platform::Error Error() override { return err_; }
  base::InternalKV* First() override;
  base::InternalKV* Last() override;
  base::InternalKV* Next() override;
  base::InternalKV* NextPrefix(std::string_view succ_key) override;
  base::InternalKV* Prev() override;
  base::InternalKV* SeekGE(std::string_view key, base::SeekGEFlags flags) override;
  base::InternalKV* SeekLT(std::string_view key, base::SeekLTFlags flags) override;
  base::InternalKV* SeekPrefixGE(std::string_view prefix, std::string_view key,
                                 base::SeekGEFlags flags) override;
  void SetBounds(std::optional<std::string_view> lower,
                 std::optional<std::string_view> upper) override;
  void SetContext(const base::Context* ctx) override;
  std::string String() override;

  // The span covering the current position (cut to bounds and prefix), or nullptr.
  const keyspan::Span* Span() const;
  // Forgets the current span and point so that the next seek cannot reuse them.
  void Invalidate() {
    span_ = nullptr;
    point_kv_ = nullptr;
  }

 private:
  enum Pos : uint8_t { kNone = 0, kExhausted = 1, kPoint = 2, kSpanStart = 3, kSpanEnd = 4 };

  void ClearMask();
  void LeavePrefixMode();
  void SavePoint(base::InternalKV* kv);
  void SaveSpanForward(const SpanResult& r);
  void SaveSpanBackward(const SpanResult& r);
  void SaveSpan(const SpanResult& r);
  void Cut();
  bool ForgetIfEmptyCut();
  void SeekSpanForward(std::string_view key) { SaveSpanForward(keyspan_iter_->SeekGE(key)); }
  void SeekSpanBackward(std::string_view key);
  void SwitchPointForward();
  void SwitchPointBackward();
  void ComputeSmallestPos();
  void ComputeLargestPos();
  void NextPos();
  void PrevPos();
  void Advance(int dir) { dir > 0 ? NextPos() : PrevPos(); }
  base::InternalKV* Yield(std::optional<std::string_view> lower_limit, int dir);
  base::InternalKV* YieldNone();
  void UpdateMask();
  std::string_view EffectiveStart() const {
    return truncated_ ? *truncated_span_.start : *span_->start;
  }
  base::InternalKeyTrailer MarkerTrailer() const;

  base::Compare cmp_;
  const base::Comparer* comparer_ = nullptr;
  base::InternalIterator* point_iter_ = nullptr;
  FragmentIteratorPtr keyspan_iter_;
  InterleavingIterOpts opts_;
  std::string key_buf_;
  std::string next_prefix_buf_;
  base::InternalKV* point_kv_ = nullptr;
  platform::Error err_;
  std::optional<std::string_view> prefix_;
  const keyspan::Span* span_ = nullptr;
  base::InternalKV span_marker_;
  keyspan::Span truncated_span_;
  bool truncated_ = false;
  Pos pos_ = kNone;
  bool within_span_ = false;
  bool span_marker_truncated_ = false;
  bool mask_span_changed_called_ = false;
  int8_t dir_ = 0;
};

}  // namespace varnel::keyspan
