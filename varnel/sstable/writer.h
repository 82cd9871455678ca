// The writer choice by table format, and the facade Writer for callers that build a table from
// user keys alone (bulk import): every key gets sequence number 0, and range keys are
// fragmented before they reach the raw writer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/filter.h"
#include "varnel/internal/keyspan/fragmenter.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/sstable/options.h"

namespace varnel::sstable {

// The columnar writer from (Varnel,v5), the row-block writer below it (and for an unspecified
// format, which writes (Varnel,v1)). cpu is passed to the columnar writer's write task; it must
// outlive the writer (null: none).
std::unique_ptr<RawWriter> NewRawWriterWithCPUMeasurer(std::unique_ptr<objstorage::Writable> w,
                                                       const WriterOptions& opts,
                                                       base::CPUMeasurer* cpu);

// One task at a time.
class Writer {
 public:
  Writer(std::unique_ptr<objstorage::Writable> w, const WriterOptions& opts);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Strict-obsolete tables refuse these: "use AddWithForceObsolete".
  [[nodiscard]] platform::Error Set(std::string_view key, std::string_view value);
  [[nodiscard]] platform::Error Delete(std::string_view key);
  [[nodiscard]] platform::Error Merge(std::string_view key, std::string_view value);
  // Range deletions go to the raw writer unfragmented: they must come fragmented and sorted.
  [[nodiscard]] platform::Error DeleteRange(std::string_view start, std::string_view end);
  [[nodiscard]] platform::Error RangeKeySet(std::string_view start, std::string_view end,
                                            std::string_view suffix, std::string_view value);
  [[nodiscard]] platform::Error RangeKeyUnset(std::string_view start, std::string_view end,
                                              std::string_view suffix);
  [[nodiscard]] platform::Error RangeKeyDelete(std::string_view start, std::string_view end);

  // The raw writer's error, with the facade's own as its secondary error.
  [[nodiscard]] platform::Error Error() const;
  // Flushes the pending range keys and closes the raw writer, which aborts the file on failure.
  [[nodiscard]] platform::Error Close();
  RawWriter* Raw() { return rw_.get(); }
  [[nodiscard]] platform::Result<const WriterMetadata*> Metadata() const { return rw_->Metadata(); }

 private:
  platform::Error AddPoint(std::string_view key, base::InternalKeyKind kind,
                           std::string_view value);
  platform::Error AddRangeKey(std::string_view start, std::string_view end, keyspan::Key key);
  void EncodeFragment(keyspan::Span span);
  // A copy of b that lives as long as the facade (empty stays empty).
  std::string_view Copy(std::string_view b);

  std::unique_ptr<RawWriter> rw_;
  platform::Error err_;
  keyspan::Fragmenter fragmenter_;
  bool fragmenter_finished_ = false;
  const base::Comparer* comparer_;
  bool is_strict_obsolete_;
  // Copies of range-key bounds, suffixes and values until the fragmenter has emitted them;
  // buffers are never moved, so earlier copies stay valid.
  std::vector<std::unique_ptr<char[]>> rk_bufs_;
  size_t rk_len_ = 0;
  size_t rk_cap_ = 0;
};

}  // namespace varnel::sstable
