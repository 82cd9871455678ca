// Copying the part of a table that a user-key span covers into a new table, moving its data
// blocks whole instead of decoding their keys.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/errors/errors.h"
#include "varnel/internal/base/context.h"
#include "varnel/internal/base/internal_key.h"
#include "varnel/objstorage/objstorage.h"
#include "varnel/sstable/options.h"
#include "varnel/sstable/reader.h"

namespace varnel::sstable {

// "cannot copy empty span": no data block reaches the span. Compare by identity (errors::Is).
const platform::Error& ErrEmptySpan();

// Writes to output a table of the data blocks of reader's table whose index entries overlap the
// user keys [start, end): every key of the span and perhaps some neighbours. The source's filter
// block is reused as is and its properties carried over. A table with value blocks, range keys
// or range deletions is copied whole instead. The output keeps the source's checksum type, since
// raw blocks carry the source's checksums. Returns the new file's size.
//
// input is the reader's readable; it is closed on every return. output is finished on success
// and aborted on every failure, so a failed copy never leaves a finished table behind.
// reader_opts is the caller's and not consulted.
platform::Result<uint64_t> CopySpan(base::Context* ctx, objstorage::Readable* input, Reader* reader,
                                    const ReaderOptions& reader_opts,
                                    std::unique_ptr<objstorage::Writable> output,
                                    const base::InternalKey& start, const base::InternalKey& end,
                                    const WriterOptions& opts);

}  // namespace varnel::sstable
