// Reading separated values of a table: the lazy values handed out by its block iterators and
// the fetcher that loads value blocks on demand.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/iterator_stats.h"
#include "varnel/internal/base/lazy_value.h"
#include "varnel/sstable/block/reader.h"
#include "varnel/sstable/block/transforms.h"
#include "varnel/sstable/valblk/valblk.h"

namespace varnel::sstable::valblk {

// Reads value blocks through an open table iterator.
class IteratorBlockReader {
 public:
  virtual ~IteratorBlockReader() = default;
  virtual platform::Result<block::BufferHandle> ReadValueBlock(
      block::Handle h, base::InternalIteratorStats* stats) = 0;
};

// Reads value blocks through a table reader, after the iterator closed.
class ExternalBlockReader {
 public:
  virtual ~ExternalBlockReader() = default;
  virtual platform::Result<block::BufferHandle> ReadValueBlockExternal(const base::Context* ctx,
                                                                       block::Handle h) = 0;
};

// Opens the table again for a fetch after its iterator closed; each GetReader is followed by
// one Close.
class ReaderProvider {
 public:
  virtual ~ReaderProvider() = default;
  virtual platform::Result<ExternalBlockReader*> GetReader(const base::Context* ctx) = 0;
  virtual void Close() = 0;
};

class ValueBlockFetcher;

// One per table iterator, used by one task at a time. A lazy value handed out is valid until
// the reader hands out the next one or is destroyed; after Close it still fetches, through the
// provider (which must outlive the reader), into the caller's buffer.
class Reader final : public block::GetInternalValueForPrefixAndValueHandler {
 public:
  Reader(IteratorBlockReader* bp_open, ReaderProvider* rp, IndexHandle vbih,
         base::InternalIteratorStats* stats);
  ~Reader() override;  // releases held blocks
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // handle: the value prefix byte followed by the value handle.
  base::InternalValue GetInternalValueForPrefixAndValueHandle(std::string_view handle) override;
  void Close();

 private:
  IteratorBlockReader* bp_open_;
  ReaderProvider* rp_;
  IndexHandle vbih_;
  base::InternalIteratorStats* stats_;
  // Kept, closed, after Close: lazy values handed out point into it.
  std::unique_ptr<ValueBlockFetcher> fetcher_;
  base::LazyFetcher bad_handle_fetcher_;
};

}  // namespace varnel::sstable::valblk
