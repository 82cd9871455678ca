// Incremental syncing: a file written sequentially for a long time asks for write-back in
// steps of BytesPerSync, trailing the write position by 1 MiB, so that no large amount of
// dirty data waits for the final sync; it can also reserve space ahead of the writes in
// whole blocks, and keep the space just ahead of the writes written with zeros.
//
// The zeros are for files synced after every few writes (logs): a sync that covers only bytes
// over blocks already written, below the file's size, commits no metadata, and costs about half
// of one that grows the file or converts a reserved block. After each sync, the first write
// that ends within half a step of the zeros' end writes a step of zeros beyond both (the file's
// length, at least 64 KiB and at most prewrite_size): the next sync pays for the growth once,
// the syncs after it do not. A reader of such a file finds zeros after the last write.
//
// A failed Sync is the file's error from then on: later Syncs and Close return it without
// syncing again.
//
// Thread-safety: writes come from one task at a time; another task may Sync meanwhile.
#pragma once

#include <cstdint>
#include <memory>

#include "varnel/vfs/vfs.h"

namespace varnel::vfs {

struct SyncingFileOptions {
  // At Close, only ask for write-back of the unsynced range instead of a data sync.
  bool no_sync_on_close = false;
  // 0 or less disables the incremental syncs.
  int64_t bytes_per_sync = 0;
  // 0 disables preallocation.
  int64_t preallocate_size = 0;
  // 0 disables the zeros ahead of the writes. Set: the file's existing bytes (a reused file)
  // count as written.
  int64_t prewrite_size = 0;
};

// Takes ownership of file.
std::unique_ptr<File> NewSyncingFile(std::unique_ptr<File> file, SyncingFileOptions opts);

// A file system whose Create wraps each new file with NewSyncingFile; ReuseForWrite is not
// offered (it panics).
std::shared_ptr<FS> NewSyncingFS(std::shared_ptr<FS> fs, SyncingFileOptions opts);

}  // namespace varnel::vfs
