// The server's parts wired together over one store: catalog, tokens, leases, indexes, the record
// engine with its transaction coordinator, the broker and the player directory, the services on
// one method table behind one authenticator, the health service, and the HTTP API. The program
// and the transport test servers both build through here, so what a test serves is what users
// are served, and a new part is wired in one place.
//
// Nothing listens: the caller serves the method table (wire and gRPC, with `health` beside it on
// gRPC) and the HTTP API on listeners of its own.
//
// Ownership: the assembly owns every part, the store included. Close (and the destructor) tears
// down in the one safe order: the HTTP API, then the engine's background tasks, then the store.
// REQUIRES for Close: the transports that serve the method table and the HTTP API have stopped.
//
// Thread-safety: Build and Close belong to one owner thread; the parts are as safe as their own
// headers say. Neither copied nor moved (the HTTP API's metrics read the assembly in place).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "internal/api/httpapi/api.h"
#include "internal/api/rpc/method_table.h"
#include "internal/api/services/authenticator.h"
#include "internal/api/services/health_service.h"
#include "internal/api/services/services.h"
#include "internal/api/wire/server.h"
#include "internal/auth/gate.h"
#include "internal/auth/token_store.h"
#include "internal/catalog/catalog.h"
#include "internal/config/config.h"
#include "internal/coord/coordinator.h"
#include "internal/engine/engine.h"
#include "internal/index/manager.h"
#include "internal/lease/manager.h"
#include "internal/metrics/metrics.h"
#include "internal/players/players.h"
#include "internal/pubsub/broker.h"
#include "internal/rollback/service.h"
#include "internal/server/backups.h"
#include "internal/server/coordination.h"
#include "internal/storage/db.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"

namespace korvane::backup {
struct ManagerOptions;
}

namespace korvane::server {

// Time since the last lap: the start-up steps that read the whole store say how long they took.
class Stopwatch {
 public:
  std::chrono::nanoseconds Lap() {
    auto now = std::chrono::steady_clock::now();
    return now - std::exchange(last_, now);
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

using platform::Error;
using platform::Result;

struct AssemblyOptions {
  // The store, already opened; when null, one is opened in dir + "/db" with default settings.
  std::unique_ptr<storage::DB> db;
  std::string dir;
  // The settings the wiring reads: lease ttl, slow-write threshold, history policy, cache size,
  // the HTTP API's origins, proxies and WebSocket limit, the data and backups directories.
  config::Config cfg;
  // Every part logs here; null: lines are dropped.
  std::shared_ptr<platform::logging::Logger> log;
  // What the server-information service, the wire handshake and the metrics report.
  std::string instance_id;
  std::string version;
  std::string commit;
  // Replacements for the backup manager (worker program, clocks); nullptr: its defaults. There
  // are backups only when cfg.backups.dir is set.
  const backup::ManagerOptions* backups = nullptr;
  // How often streams ask whether their token still exists (tests shorten it).
  std::chrono::milliseconds tick{5000};
  // Large index lists are loaded by FinishStart rather than by Build, so that the server
  // serves meanwhile: a leaderboard query waits a moment for its list, then is refused as one
  // whose index is being built.
  bool defer_index_load = false;
};

struct Assembly {
  Assembly() = default;
  // Closes when Close was not called; an error then is logged.
  ~Assembly();
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  // Builds every part, in order, into this fresh assembly. On an error what was built stays,
  // and Close (or the destructor) tears it down. Errors: the store's, the catalog's, the token
  // store's, the lease and index managers', a damaged history start, the backups', the API's.
  [[nodiscard]] Error Build(AssemblyOptions opts);
  // Starts what Build left for later, once the server answers: the deferred index lists, and
  // then the compactions the store held back while they load. Returns at once.
  void FinishStart();
  // Stops the engine's background tasks and closes the store; the result is the store's close
  // error. Idempotent.
  [[nodiscard]] Error Close();

  // Declared in the order of building, so that they are destroyed in the reverse one.
  std::shared_ptr<platform::logging::Logger> log;
  std::unique_ptr<storage::DB> db;
  std::unique_ptr<catalog::Catalog> catalog;
  std::unique_ptr<auth::Store> tokens;
  std::unique_ptr<lease::Manager> leases;
  std::unique_ptr<Backups> backups;  // none without backups.dir
  std::unique_ptr<index::Manager> indexes;
  std::unique_ptr<auth::Gate> gate;
  metrics::Requests requests;
  std::unique_ptr<services::Authenticator> authenticator;
  // Its method table holds every service, in registration order; gRPC serves the same table.
  std::unique_ptr<wire::Server> wire;
  std::shared_ptr<services::ServerService> info;
  // The health service, served over gRPC only.
  rpc::MethodTable health;
  std::shared_ptr<services::HealthService> health_service;
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<coord::Coordinator> coordinator;
  std::unique_ptr<PrepareAnswersOf> prepare_answers;
  std::unique_ptr<RollbackWritesOf> rollback_writes;
  std::unique_ptr<pubsub::Broker> broker;
  std::unique_ptr<players::Directory> directory;
  std::unique_ptr<rollback::Service> rollbacks;
  int64_t started_ms = 0;
  metrics::Sources sources;
  std::unique_ptr<httpapi::API> http_api;

 private:
  bool closed_ = false;
  std::vector<index::IndexPtr> deferred_indexes_;
  std::jthread deferred_load_;  // stopped and joined by Close, before the engine stops
};

// A new assembly built with opts; on an error what was built is closed again.
Result<std::unique_ptr<Assembly>> Assemble(AssemblyOptions opts);

}  // namespace korvane::server
