// The background builds of new indexes: one thread per index walks the collection's records in
// pages of kBuildPage, adding each page's entries in one batch under the page's record locks,
// while writes go on and keep the entries of records already passed. The locks are let go once
// the page is visible and its entries are in the list, before the page's sync. A build stops
// between pages once the engine stops or its index is dropped, and continues on the next start.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/engine/engine.h"
#include "internal/engine/record_cache.h"
#include "internal/engine/record_locks.h"
#include "internal/index/manager.h"
#include "internal/storage/db.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"

namespace korvane::engine {

class IndexBuilds {
 public:
  // What the builds need of the engine; stopping is the engine's flag, read between pages.
  struct Deps {
    storage::DB* db = nullptr;
    index::Manager* indexes = nullptr;
    RecordLocks* locks = nullptr;
    RecordLoader load;
    const std::atomic<bool>* stopping = nullptr;
  };

  explicit IndexBuilds(Deps deps);
  // Joins what still runs; the engine sets its stopping flag first.
  ~IndexBuilds() { JoinAll(); }
  IndexBuilds(const IndexBuilds&) = delete;
  IndexBuilds& operator=(const IndexBuilds&) = delete;

  // Starts one build per index, logging each outcome to logger (may be null).
  void Start(const CollectionPtr& col, std::vector<index::IndexPtr> indexes,
             const std::shared_ptr<platform::logging::Logger>& logger);
  // Waits for every running build.
  void JoinAll();

  // Builds idx on the calling thread: "engine: stopping" once the engine stops,
  // index::Manager::ErrDropped once the index is dropped, or a store error.
  [[nodiscard]] Error Build(const CollectionPtr& col, const index::IndexPtr& idx);
  static const Error& ErrStopping();

  // Test-only: runs before each page of every build. Set before any build starts.
  std::function<void(const index::Index&)> page_hook;

 private:
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Error BuildPage(const CollectionPtr& col, const index::IndexPtr& idx,
                  const std::vector<storage::KV>& page);

  const Deps deps_;
  platform::sync::Mutex mu_;
  std::vector<Running> running_;  // under mu_
};

}  // namespace korvane::engine
