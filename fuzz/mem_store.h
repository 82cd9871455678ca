// A storage handle on a fresh in-memory file system, for fuzz targets that feed stored bytes to
// a component through the store it reads them from.
#pragma once

#include <memory>

#include "fuzz/fuzz.h"
#include "internal/storage/db.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace fuzz {

// Aborts (as a failed check) when the open fails: an empty store always opens.
std::unique_ptr<korvane::storage::DB> OpenMemStore();

// Marks a failure as looked at, so that one dropped on purpose is not reported as lost.
inline void Seen(const platform::Error& err) { (void)static_cast<bool>(err); }
template <class T>
void Seen(const platform::Result<T>& r) {
  if (!r) Seen(r.error());
}

}  // namespace fuzz

inline std::unique_ptr<korvane::storage::DB> fuzz::OpenMemStore() {
  korvane::storage::Options o;
  o.fs = varnel::vfs::vfstest::MemFS::New();
  auto db = korvane::storage::DB::Open("/db", o);
  if (!db) Fail(__FILE__, __LINE__, "open", db.error().Message());
  return std::move(*db);
}
