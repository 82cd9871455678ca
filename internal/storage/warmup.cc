#include "internal/storage/warmup.h"

#include <chrono>
#include <mutex>
#include <string>

#include "internal/keys/keys.h"
#include "platform/defer/defer.h"
#include "varnel/batch.h"
#include "varnel/db.h"
#include "varnel/options.h"

namespace korvane::storage {

using platform::Error;

int64_t WarmupBytes(int64_t memtable_size) {
  int64_t n = memtable_size / 2 - (int64_t{1} << 20);
  return n > (int64_t{1} << 20) ? n : 0;
}

Error WarmMemtables(varnel::DB& db, WALSpares& spares, int64_t memtable_size, FlushState& flushes,
                    bool beside_clients) {
  int64_t n = WarmupBytes(memtable_size);
  if (n == 0) return Error();
  // The rotation at the flush below takes the spare; refilled in place, the next is ready
  // before the first client write, and no fill competes with it.
  spares.SetNow(!beside_clients);
  platform::Defer unset([&spares] { spares.SetNow(false); });
  spares.WaitIdle();
  spares.Refill();
  if (beside_clients) spares.WaitIdle();

  const std::string key = keys::Meta("memtable-warmup");
  varnel::Batch* b = db.NewBatch();
  Error err = b->Set(key, std::string(static_cast<size_t>(n), '\0'));
  if (!err) err = db.Apply(b, &varnel::kNoSync);
  Error cerr = b->Close();
  if (err) return err;
  if (cerr) return cerr;
  if (Error derr = db.Delete(key, &varnel::kNoSync); derr) return derr;
  auto done = db.AsyncFlush();
  if (!done) return done.error();
  // A failing flush is retried for ever: the start gives up on its first failure instead.
  constexpr auto kStep = std::chrono::milliseconds(100);
  constexpr int kSteps = 600;
  for (int i = 0; i < kSteps; i++) {
    platform::sync::Context step =
        platform::sync::Context::WithTimeout(platform::sync::Context::Background(), kStep);
    if ((*done)->Wait(&step)) return Error();
    std::lock_guard g(flushes.mu);
    if (flushes.failing) return platform::errors::Wrap(flushes.last_error, "flush");
  }
  return platform::errors::New("the flush did not finish within a minute");
}

}  // namespace korvane::storage
