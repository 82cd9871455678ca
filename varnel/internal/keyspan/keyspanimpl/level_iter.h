// LevelIter is a span iterator over all tables of one level (or L0 sub-level, or ingested
// tables held as a flushable): the concatenation of the tables' spans in key order. Tables are
// opened lazily, one at a time, and the last one opened is kept for reuse. For range keys, the
// gap between two consecutive tables' range keys is returned as one keyless span built from
// the metadata alone, so the next table is opened only when iteration moves past the gap.
//
// One task at a time. A returned span is valid until the next call.
#pragma once

#include <functional>

#include "varnel/internal/keyspan/span.h"
#include "varnel/internal/manifest/level_metadata.h"

namespace varnel::keyspanimpl {

// Opens a table's span iterator for the configured key type (range deletions or range keys).
using TableNewSpanIter = std::function<platform::Result<keyspan::FragmentIteratorPtr>(
    const base::Context* ctx, const manifest::TableMetadata* table,
    const keyspan::SpanIterOptions& opts)>;

class LevelIter final : public keyspan::FragmentIterator {
 public:
  LevelIter() = default;
  LevelIter(const LevelIter&) = delete;
  LevelIter& operator=(const LevelIter&) = delete;

  // The tables' metadata must outlive the iterator. Panics unless key_type is point or range.
  void Init(const base::Context* ctx, keyspan::SpanIterOptions opts, base::Compare cmp,
            TableNewSpanIter new_iter, manifest::LevelIterator files, manifest::Layer level,
            manifest::KeyType key_type);

  void Close() override;
  void DebugTree(treeprinter::Node tp) override;
  keyspan::SpanResult First() override;
  keyspan::SpanResult Last() override;
  keyspan::SpanResult Next() override;
  keyspan::SpanResult Prev() override;
  keyspan::SpanResult SeekGE(std::string_view key) override;
  keyspan::SpanResult SeekLT(std::string_view key) override;
  void SetContext(const base::Context* ctx) override;
  void WrapChildren(const keyspan::WrapFn& wrap) override;
  std::string String() const;

 private:
  // Where the iterator stands relative to file_.
  enum Pos : uint8_t {
    kWithin = 0,  // on one of file_'s spans
    kBefore = 1,  // on the gap ending where file_ begins; without file_, past the last table
    kAfter = 2,   // on the gap starting where file_ ends; without file_, before the first table
  };

  bool NeedStraddleSpan(const manifest::TableMetadata* a, const manifest::TableMetadata* b) const;
  const keyspan::Span* Straddle(const manifest::TableMetadata* a, const manifest::TableMetadata* b);
  platform::Error SetPosAtFile(const manifest::TableMetadata* t);
  keyspan::SpanResult MoveToNextFile();
  keyspan::SpanResult MoveToPrevFile();
  keyspan::SpanResult InFile(keyspan::SpanResult r, bool forward);

  base::Compare cmp_;
  manifest::KeyType key_type_ = manifest::KeyType::kPoint;
  manifest::Layer level_;
  TableNewSpanIter new_iter_;
  const base::Context* ctx_ = nullptr;
  keyspan::SpanIterOptions table_opts_;
  manifest::LevelIterator files_;
  const manifest::TableMetadata* file_ = nullptr;
  Pos pos_ = kAfter;
  keyspan::FragmentIterator* file_iter_ = nullptr;  // last_iter_ while within file_
  keyspan::FragmentIteratorPtr last_iter_;
  const manifest::TableMetadata* last_iter_file_ = nullptr;
  keyspan::WrapFn wrap_fn_;
  keyspan::Span straddle_span_;
};

}  // namespace varnel::keyspanimpl
