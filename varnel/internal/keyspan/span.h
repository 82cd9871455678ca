// Key spans: half-open user-key ranges [start, end) that carry keys of their own (range
// deletions and range keys), the span-iterator operation set and span rewriters.
//
// Spans and keys are plain values that borrow their bytes from whoever made them (a table
// block, a batch, an iterator's buffer). A span yielded by an iterator stays valid only until
// that iterator's next positioning call or Close; a holder that keeps one calls Clone (fresh
// memory) or CopyFrom (the holder's own reusable buffers).
//
// Thread-safety: plain values; one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/comparer.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/filter.h"
#include "varnel/internal/base/internal_iterator.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/internal/base/key_bounds.h"
#include "varnel/internal/treeprinter/treeprinter.h"

namespace varnel::keyspan {

using Compare = base::Compare;
// The comparer's range-suffix order.
using SuffixCmp = base::Compare;
using FormatKey = base::FormatKey;

// How a span's keys are ordered.
enum class KeysOrder : uint8_t {
  // By trailer, largest first: newest sequence number first, then the larger kind.
  kTrailerOrder = 0,
  // By suffix, ascending in the comparer's range-suffix order (the user view of range keys).
  kSuffixOrder = 1,
};

// One key of a span: a trailer and, for range keys, a suffix and a value.
struct Key {
  base::InternalKeyTrailer trailer = 0;
  std::string_view suffix;  // empty for range deletions and RANGEKEYDEL
  std::string_view value;   // set only for RANGEKEYSET

  Key() = default;
  explicit Key(base::InternalKeyTrailer t, std::string_view s = {}, std::string_view v = {})
      : trailer(t), suffix(s), value(v) {}

  base::SeqNum SeqNum() const { return base::SeqNum(uint64_t(trailer) >> 8); }
  base::InternalKeyKind Kind() const { return base::InternalKeyKind(uint64_t(trailer) & 0xff); }
  // True when the key is older than the snapshot or belongs to an uncommitted batch.
  bool VisibleAt(base::SeqNum snapshot) const {
    return SeqNum() < snapshot || (SeqNum() & base::kSeqNumBatchBit) != 0;
  }
  bool Equal(const SuffixCmp& suffix_cmp, const Key& other) const;
  // Copies other's trailer and bytes into this key's own buffer, reusing its capacity.
  void CopyFrom(const Key& other);
  // A key owning fresh copies of suffix and value (the copy keeps them alive when copied).
  Key Clone() const;
  std::string String() const;

 private:
  std::shared_ptr<std::string> buf_;  // backing bytes of a cloned or copied-into key
};

// A half-open range [start, end) and the keys that apply to every user key inside it.
// An absent bound (nullopt) is distinct from an empty one.
struct Span {
  std::optional<std::string_view> start;
  std::optional<std::string_view> end;
  std::vector<Key> keys;
  KeysOrder keys_order = KeysOrder::kTrailerOrder;

  Span() = default;
  Span(std::string_view s, std::string_view e, std::vector<Key> k = {})
      : start(s), end(e), keys(std::move(k)) {}

  bool Valid() const { return start.has_value() && end.has_value(); }
  bool Empty() const { return keys.empty(); }
  // The bounds [start, end), end exclusive.
  base::UserKeyBounds Bounds() const {
    return base::UserKeyBounds{start, {end, base::BoundaryKind::kExclusive}};
  }
  // (start, trailer of the first key). REQUIRES: keys, trailer order.
  base::InternalKey SmallestKey() const;
  // The exclusive sentinel at end with the last key's kind. REQUIRES: keys, trailer order.
  base::InternalKey LargestKey() const;
  base::SeqNum SmallestSeqNum() const;
  base::SeqNum LargestSeqNum() const;
  // The newest visible key's sequence number, or nullopt when none is visible.
  std::optional<base::SeqNum> LargestVisibleSeqNum(base::SeqNum snapshot) const;
  // A span with the same bounds holding only the keys visible at snapshot.
  Span Visible(base::SeqNum snapshot) const;
  bool VisibleAt(base::SeqNum snapshot) const;
  bool Contains(const Compare& cmp, std::string_view key) const {
    return cmp(*start, key) <= 0 && cmp(key, *end) < 0;
  }
  // Whether a key newer than seq_num covers the span.
  bool Covers(base::SeqNum seq_num) const;
  // Whether the newest key visible at snapshot is newer than seq_num.
  bool CoversAt(base::SeqNum snapshot, base::SeqNum seq_num) const;
  // Empties bounds and keys, keeping the key list's capacity and the order.
  void Reset();
  // Deep copy into this span's own buffers, reusing their capacity.
  void CopyFrom(const Span& other);
  // Deep copy into fresh memory owned by the returned span (and by copies of it).
  Span Clone() const;
  std::string String() const;
  std::string Pretty(const FormatKey& format_key) const;

 private:
  void RequireTrailerOrder() const;
  void RequireKeys() const;
  std::shared_ptr<std::string> buf_;  // backing bytes of a cloned or copied-into span
};

// True for an absent span or one without keys.
inline bool IsEmpty(const Span* s) { return s == nullptr || s->Empty(); }
// LargestVisibleSeqNum that also accepts an absent span (which has none).
inline std::optional<base::SeqNum> LargestVisibleSeqNum(const Span* s, base::SeqNum snapshot) {
  return s == nullptr ? std::nullopt : s->LargestVisibleSeqNum(snapshot);
}

// In-place sorts; elements that compare equal keep no particular order.
void SortKeysByTrailer(std::span<Key> keys);
void SortKeysByTrailerAndSuffix(const SuffixCmp& suffix_cmp, std::span<Key> keys);
void SortSpansByEndKey(const Compare& cmp, std::span<Span> spans);

// Reads the text form back ("a-c:{(#5,RANGEKEYSET,t5,v) (#3,RANGEDEL)}"). The bytes of the
// result are owned by the span. Malformed text is a programming error and panics.
Span ParseSpan(std::string_view text);

// Options handed to the function that opens a table's span iterator.
struct SpanIterOptions {
  std::vector<const base::BlockPropertyFilter*> range_key_filters;
};

class FragmentIterator;

// Ownership of a span iterator: owned handles delete the iterator, borrowed ones (iterators
// embedded in a longer-lived object) only refer to it.
struct FragmentIteratorDeleter {
  bool owned = true;
  void operator()(FragmentIterator* it) const;
};
using FragmentIteratorPtr = std::unique_ptr<FragmentIterator, FragmentIteratorDeleter>;
inline FragmentIteratorPtr Borrow(FragmentIterator* it) {
  return FragmentIteratorPtr(it, FragmentIteratorDeleter{false});
}
template <class T>
FragmentIteratorPtr Own(std::unique_ptr<T> it) {
  return FragmentIteratorPtr(it.release(), FragmentIteratorDeleter{true});
}
template <class T, class... Args>
FragmentIteratorPtr MakeIter(Args&&... args) {
  return FragmentIteratorPtr(new T(std::forward<Args>(args)...), FragmentIteratorDeleter{true});
}

// Takes a span iterator and returns one, usually a wrapper around it.
using WrapFn = std::function<FragmentIteratorPtr(FragmentIteratorPtr)>;

// The result of a positioning call: a span (positioned), nullptr (exhausted in that
// direction), or an error (never together with a span). The span stays valid until the
// iterator's next positioning call or Close.
using SpanResult = platform::Result<const Span*>;

// Walks fragmented spans in key order: ascending start, no overlaps; neighbours may abut or
// leave gaps. Next after running off the front yields the first span; Prev after running off
// the back yields the last. After an error only an absolute positioning or Close follows.
class FragmentIterator {
 public:
  virtual ~FragmentIterator() = default;
  // Releases the iterator's resources and closes its children.
  virtual void Close() = 0;
  // Adds a node "%T(%p)" for this iterator, with its children's trees below it.
  virtual void DebugTree(treeprinter::Node tp) = 0;
  virtual SpanResult First() = 0;
  virtual SpanResult Last() = 0;
  virtual SpanResult Next() = 0;
  virtual SpanResult Prev() = 0;
  // The first span whose end is after key.
  virtual SpanResult SeekGE(std::string_view key) = 0;
  // The last span whose start is before key.
  virtual SpanResult SeekLT(std::string_view key) = 0;
  virtual void SetContext(const base::Context* ctx) = 0;
  // Replaces each direct child c by wrap(c); iterators without children do nothing.
  virtual void WrapChildren(const WrapFn& wrap) = 0;
};

// Rewrites a span's keys. out is owned by the caller; its buffers may be reused.
class Transformer {
 public:
  virtual ~Transformer() = default;
  virtual platform::Error Transform(const SuffixCmp& suffix_cmp, const Span& in, Span* out) = 0;
};

// A function usable as a Transformer.
class TransformerFunc final : public Transformer {
 public:
  using Fn = std::function<platform::Error(const SuffixCmp&, const Span&, Span*)>;
  explicit TransformerFunc(Fn fn) : fn_(std::move(fn)) {}
  platform::Error Transform(const SuffixCmp& suffix_cmp, const Span& in, Span* out) override {
    return fn_(suffix_cmp, in, out);
  }

 private:
  Fn fn_;
};

// Keeps the keys visible at snapshot (batch keys and sentinel-seqnum keys stay).
TransformerFunc VisibleTransform(base::SeqNum snapshot);
// Copies bounds and keys unchanged.
Transformer& PassThroughTransform();

}  // namespace varnel::keyspan
