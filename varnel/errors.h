// The engine's error values and the values its core computes once at start.
//
// Every error here is one immutable value; callers recognise it through any wrapping with
// platform::errors::Is, never by its text.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/errors/errors.h"

namespace varnel {

using platform::Error;
using platform::Result;

// The largest batch representation is one byte below this.
inline constexpr uint64_t kMaxBatchSize = 0xFFFFFFFF;

// "varnel: batch not indexed": reads through a batch without an index.
const Error& ErrNotIndexed();
// "varnel: invalid batch" (corruption): a malformed batch. The batch reader's value.
const Error& ErrInvalidBatch();
// A batch record that cannot be read back (corruption).
const Error& ErrCorruptedBatch();
// "varnel: batch too large: >= 4.0GB" (corruption): an append that would reach kMaxBatchSize.
const Error& ErrBatchTooLarge();
// "varnel: empty table": a flush whose output would hold nothing.
const Error& ErrEmptyTable();
// "varnel: compaction cancelled by a concurrent operation, will retry compaction".
const Error& ErrCancelledCompaction();
// "varnel: not found": the value made by base.
const Error& ErrNotFound();
// "varnel: closed": a closed batch, snapshot or store.
const Error& ErrClosed();
// "varnel: read-only": writes and background work on a read-only store.
const Error& ErrReadOnly();
// "varnel: a flush fails": the mark on a failed flush's own error when a write is refused
// because it waited longer than Options::failing_flush_write_limit for flushes that keep
// failing (a full disk). The write was not committed.
const Error& ErrFlushFailing();
// "varnel: Comparer.Split required for range key operations".
const Error& ErrRangeKeysNeedSplit();
// "varnel: corruption": the mark made by base.
const Error& ErrCorruption();
// "varnel: unsupported reverse prefix iteration".
const Error& ErrReversePrefixIteration();
// "varnel: database does not exist".
const Error& ErrDBDoesNotExist();
// "varnel: database already exists".
const Error& ErrDBAlreadyExists();
// "varnel: database already exists and is not pristine".
const Error& ErrDBNotPristine();
// "varnel: cannot use skip-shared iteration due to non-shareable files in lower levels".
const Error& ErrSkipSharedIteration();

// One error listing each failure given, one per line, in order; success when all are
// empty. The first failure is the cause (Is sees it); the others are its secondaries.
Error JoinErrors(const std::vector<Error>& errs);

// Arena bytes a memtable holding nothing uses: its three skiplists' sentinel nodes and the
// arena's reserved first byte. Measured once.
uint64_t EmptyMemTableSize();

}  // namespace varnel
