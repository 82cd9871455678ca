// MergingIter merges the span iterators of several levels into one span iterator: the output
// is the sequence of non-overlapping fragments cut at every span boundary of every level, each
// carrying the keys of all levels whose current span covers it, newest first, passed through
// a Transformer. Within one level the input must already be fragmented.
//
// Every level contributes one boundary (its nearest in the current direction) to a heap; the
// heap yields the smallest (largest in reverse), and consecutive distinct boundaries delimit
// the fragments.
//
// One task at a time; the buffers belong to one iterator at a time. The returned span is
// valid until the next positioning call or Close.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "varnel/internal/keyspan/span.h"

namespace varnel::keyspanimpl {

enum class BoundKind : uint8_t {
  kInvalid = 0,        // the level has no span in the current direction
  kFragmentStart = 1,  // the start of the level's current span
  kFragmentEnd = 2,    // the end of the level's current span
};
std::string String(BoundKind k);

struct BoundKey {
  BoundKind kind = BoundKind::kInvalid;
  std::string_view key;  // refers to the span's memory
  const keyspan::Span* span = nullptr;
  std::string String() const;
};

struct MergingIterLevel {
  keyspan::FragmentIteratorPtr iter;
  BoundKey heap_key;
};

struct MergingIterItem {
  BoundKey* bound_key = nullptr;
  int index = 0;  // the level's index
};

// Kept by the owner and reused from one merging iterator to the next.
struct MergingBuffers {
  std::vector<keyspan::Key> keys;           // the current fragment's keys
  std::vector<MergingIterLevel> levels;     // used beyond the iterator's inline room
  std::vector<MergingIterItem> heap_items;  // likewise
  // When set, every level entering the iterator is passed through it. Retained across
  // iterators: Init applies it to the levels of the next iterator using these buffers.
  keyspan::WrapFn wrap_fn;
  std::string buf;  // copy of a boundary key whose level is about to move past it
  // Drops buf when it grew past 10 KiB, so one long key does not pin a large buffer.
  void PrepareForReuse();
};

class MergingIter final : public keyspan::FragmentIterator {
 public:
  static constexpr size_t kInlineLevels = 10;

  MergingIter() = default;
  MergingIter(const MergingIter&) = delete;
  MergingIter& operator=(const MergingIter&) = delete;
  ~MergingIter() override;

  // comparer, transformer and buffers must outlive the iterator.
  void Init(const base::Comparer* comparer, keyspan::Transformer* transformer, MergingBuffers* bufs,
            std::vector<keyspan::FragmentIteratorPtr> iters = {});
  // Adds a level after Init and before positioning.
  void AddLevel(keyspan::FragmentIteratorPtr iter);

  void Close() override;
  void DebugTree(treeprinter::Node tp) override;
  keyspan::SpanResult First() override;
  keyspan::SpanResult Last() override;
  keyspan::SpanResult Next() override;
  keyspan::SpanResult Prev() override;
  // The first fragment whose end is after key (it may start before key).
  keyspan::SpanResult SeekGE(std::string_view key) override;
  // The last fragment whose start is before key.
  keyspan::SpanResult SeekLT(std::string_view key) override;
  void SetContext(const base::Context* ctx) override;
  void WrapChildren(const keyspan::WrapFn& wrap) override;
  std::string String() const { return "merging-keyspan"; }
  std::string DebugString() const;
  // Whether the levels live in the iterator's inline room (up to kInlineLevels of them).
  bool UsesInlineLevels() const { return levels_ == inline_levels_.data(); }

 private:
  size_t NumLevels() const { return num_levels_; }
  void ReserveLevels(size_t n);
  platform::Error LevelNext(MergingIterLevel* l);
  platform::Error LevelPrev(MergingIterLevel* l);
  bool Less(size_t i, size_t j) const;
  bool Down(size_t i, size_t n);
  void Up(size_t j);
  void Fix(size_t i);
  void Pop();
  void InitHeap(bool reverse);
  platform::Error NextEntry();
  platform::Error PrevEntry();
  platform::Result<bool> SynthesizeKeys(int dir);
  keyspan::SpanResult FindNextFragmentSet();
  keyspan::SpanResult FindPrevFragmentSet();
  platform::Error SwitchToMinHeap();
  platform::Error SwitchToMaxHeap();
  keyspan::SpanResult Exhausted();
  void CopyToBuf(std::optional<std::string_view>* k);
  void ReleaseBuffers();

  const base::Comparer* comparer_ = nullptr;
  keyspan::Transformer* transformer_ = nullptr;
  MergingBuffers* bufs_ = nullptr;
  std::optional<std::string_view> start_, end_;
  keyspan::Span in_;    // the merged fragment before the transformer
  keyspan::Span span_;  // the output
  int8_t dir_ = 0;

  std::array<MergingIterLevel, kInlineLevels> inline_levels_;
  std::array<MergingIterItem, kInlineLevels> inline_items_;
  MergingIterLevel* levels_ = inline_levels_.data();
  MergingIterItem* items_ = inline_items_.data();
  size_t num_levels_ = 0;
  size_t heap_len_ = 0;
  bool reverse_ = false;
};

}  // namespace varnel::keyspanimpl
