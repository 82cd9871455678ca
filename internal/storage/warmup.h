// The memtable warm-up at open: the first memtable of a run is written once and flushed, so that
// its arena pages are faulted in and the log after it comes from a prepared spare, before the
// first client write pays for either.
#pragma once

#include <cstdint>

#include "internal/storage/settings.h"
#include "internal/storage/wal_spares.h"
#include "platform/errors/errors.h"
#include "varnel/db.h"

namespace korvane::storage {

// The bytes the warm-up writes at a memtable size: half of it less 1 MiB, or 0 (nothing to do)
// when that is not above 1 MiB.
int64_t WarmupBytes(int64_t memtable_size);

// Fills a missing spare in place, writes WarmupBytes(memtable_size) zeros under the meta key
// "memtable-warmup" unsynced, deletes the key unsynced, and waits for a flush of the memtable.
// The first error is returned; a flush that fails (flushes reports it) or has not finished
// within a minute ends the wait with an error, so that a start never hangs on it.
//
// beside_clients: clients may be writing already. The spare is then filled at the paced rate
// and waited for, and the refill after the flush's rotation is left paced as well: in place it
// would run inside the rotation, which holds every commit back.
[[nodiscard]] platform::Error WarmMemtables(varnel::DB& db, WALSpares& spares,
                                            int64_t memtable_size, FlushState& flushes,
                                            bool beside_clients = false);

}  // namespace korvane::storage
