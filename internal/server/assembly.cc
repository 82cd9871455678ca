/*
 * Puts the server together from its options and takes it apart again. Build works upwards from the
 * store through catalog, tokens, leases, indexes and engine to the wire and HTTP interfaces, and
 * returns the first error it meets. The upper parts hold plain pointers to the lower ones, so the
 * order of creation matters, and Close ends the users of the store before closing it. FinishStart
 * loads the index lists that Build put off, on a thread of its own. Assemble is the entry point
 * that also cleans up after a failed Build.
 */
#include "internal/server/assembly.h"

#include <algorithm>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "internal/api/rpc/admin_service.h"
#include "internal/api/rpc/data_service.h"
#include "internal/api/rpc/history_service.h"
#include "internal/api/rpc/lease_service.h"
#include "internal/api/rpc/message_service.h"
#include "internal/api/rpc/server_service.h"
#include "internal/api/services/data_service.h"
#include "internal/api/services/history_service.h"
#include "internal/api/services/lease_service.h"
#include "internal/authz/data.h"
#include "internal/memlimit/memlimit.h"

namespace korvane::server {

namespace logging = platform::logging;

namespace {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Drops whatever is logged, so that the code below can use log without testing it for null.
std::shared_ptr<logging::Logger> Discard() {
  return logging::NewWriter({.min_level = logging::Level::kError, .sink = [](std::string_view) {}});
}

}  // namespace

Error Assembly::Build(AssemblyOptions opts) {
  log = opts.log ? std::move(opts.log) : Discard();
  // Refers into opts, which lives as long as this call. Anything that runs later has to copy the
  // values it needs, as the options and sources below do.
  const config::Config& cfg = opts.cfg;
  // A store passed in is taken over, and Close closes it like one opened here; opts.dir is then
  // not used for opening.
  if (opts.db) {
    db = std::move(opts.db);
  } else {
    auto opened = storage::DB::Open(opts.dir + "/db", {});
    if (!opened) return opened.error();
    db = std::move(*opened);
  }

  auto cat = catalog::Catalog::Load(db.get());
  if (!cat) return cat.error();
  catalog = std::move(*cat);

  auto toks = auth::Store::Load(db.get());
  if (!toks) return toks.error();
  tokens = std::move(*toks);

  // The steps that read the whole store say how long they took: on a large store the start
  // takes seconds, and an operator sees where.
  Stopwatch step;
  lease::Options lo;
  lo.ttl = std::chrono::milliseconds(cfg.lease_ttl_millis);
  lo.log = log;
  auto lm = lease::Manager::Load(db.get(), lo);
  if (!lm) return lm.error();
  leases = std::move(*lm);
  log->Info("leases loaded",
            {logging::Int("count", leases->Online()), logging::Dur("took", step.Lap())});

  gate = std::make_unique<auth::Gate>(tokens.get());
  authenticator = std::make_unique<services::Authenticator>(gate.get(), &requests);

  auto loaded =
      index::Manager::Load(db.get(), *catalog, log, {.defer_large = opts.defer_index_load});
  if (!loaded) return loaded.error();
  // Only the manager and the deferred lists are moved out; the counts and the unbuilt list are
  // still read from loaded further down.
  indexes = std::move(loaded->manager);
  deferred_indexes_ = std::move(loaded->deferred);
  log->Info("indexes loaded",
            {logging::Int("ready", loaded->ready), logging::Int("entries", loaded->entries),
             logging::Uint("to_build", loaded->unbuilt.size()),
             logging::Uint("loading_after_start", deferred_indexes_.size()),
             logging::Dur("took", step.Lap())});

  engine::Options eo;
  eo.leases = leases.get();
  eo.indexes = indexes.get();
  eo.slow_write = std::chrono::milliseconds(cfg.debug.slow_write_ms);
  eo.slow_write_log = log;
  eo.history = engine::HistoryPolicy{
      .granularity = std::chrono::seconds(cfg.history.granularity_seconds),
      .retention = std::chrono::hours(24 * cfg.history.retention_days),
      .downsampled = std::chrono::hours(24 * cfg.history.downsampled_retention_days),
  };
  eo.history_log = log;
  // Bulk imports keep runs in memory up to half the block cache before they spill to files.
  eo.import_memory = static_cast<int64_t>(cfg.cache_size_mb) * 524288;
  // A damaged history start refuses the start rather than every later write.
  auto opened_engine = engine::Engine::Open(db.get(), catalog.get(), std::move(eo));
  if (!opened_engine) return opened_engine.error();
  engine = std::move(*opened_engine);

  // Builds left unfinished by the last run start over; an index whose collection is gone has
  // nothing to build.
  std::vector<catalog::CollectionPtr> all = catalog->List("");
  for (const index::IndexPtr& ix : loaded->unbuilt) {
    for (const catalog::CollectionPtr& col : all) {
      // Both IDs have to match. An index that finds no collection falls through the loop and
      // starts no build.
      if (col->NamespaceID == ix->Id().NamespaceID && col->ID == ix->Id().CollectionID) {
        engine->BuildIndexes(col, {ix}, log);
        break;
      }
    }
  }

  coordinator = std::make_unique<coord::Coordinator>(engine.get(), leases.get(), log);
  prepare_answers = std::make_unique<PrepareAnswersOf>(coordinator.get());
  // The rollback service wants its own small coordinator interface; this adapter provides it over
  // the coordinator and has to exist before the service is made.
  rollback_writes = std::make_unique<RollbackWritesOf>(coordinator.get());
  broker = std::make_unique<pubsub::Broker>();
  directory = std::make_unique<players::Directory>(db.get());

  wire::ServerOptions wo;
  wo.interceptor = authenticator.get();
  auth::Gate* g = gate.get();
  // The handshake asks the same gate as the interceptor does. Only success or failure is passed
  // on; the identity found here is dropped. The lambda holds a plain pointer, so the gate must
  // outlive the wire server.
  wo.handshake.authenticate = [g](const std::string& token, const std::string& host) {
    auto p = g->Authenticate(token, host);
    return p ? rpc::Status() : services::StatusOf(p.error());
  };
  wo.handshake.instance_id = opts.instance_id;
  wo.handshake.version = opts.version;
  wo.log = log;
  wo.slow_call = std::chrono::milliseconds(cfg.debug.slow_write_ms);
  wo.server_request_budget = wire::ServerRequestBudget(memlimit::Budget());
  wire = std::make_unique<wire::Server>(std::move(wo));

  // The order of registration is the order of the wire protocol's method numbers.
  rpc::Registrar registrar(wire->methods());
  info = std::make_shared<services::ServerService>(opts.instance_id, opts.version, opts.commit);
  rpc::RegisterServerServiceServer(registrar, info);
  auto messages = std::make_shared<services::MessageService>(broker.get(), tokens.get(), log);
  messages->SetTick(opts.tick);
  // A service put in between two others would shift the numbers of the methods registered after
  // it, and clients that use the old numbers would reach the wrong methods.
  rpc::RegisterMessageServiceServer(registrar, messages);
  auto data = std::make_shared<services::DataService>(
      engine.get(), authz::Data(engine.get(), coordinator.get()), tokens.get(), log);
  data->SetFeedTick(opts.tick);
  rpc::RegisterDataServiceServer(registrar, data);
  services::DataService::UseAsync(wire->methods());
  auto lease = std::make_shared<services::LeaseService>(
      leases.get(), prepare_answers.get(), engine.get(), directory.get(), tokens.get(), log);
  lease->SetTick(opts.tick);
  rpc::RegisterLeaseServiceServer(registrar, lease);
  auto made = Backups::New(db.get(), cfg, opts.instance_id, log,
                           opts.backups != nullptr ? *opts.backups : backup::ManagerOptions());
  if (!made) return made.error();
  backups = std::move(*made);
  rpc::RegisterAdminServiceServer(
      registrar, std::make_shared<services::AdminService>(
                     tokens.get(), engine.get(), backups ? backups->admin() : nullptr, log));
  rollbacks = std::make_unique<rollback::Service>(engine.get(), rollback_writes.get(), log);
  rpc::RegisterHistoryServiceServer(
      registrar, std::make_shared<services::HistoryService>(
                     authz::Data(engine.get(), coordinator.get()), rollbacks.get(), log));
  // Health answers for exactly the services registered above, so that a new one is never missed.
  std::set<std::string> served;
  for (const rpc::Method& m : wire->methods().methods()) {
    // Cuts the service out of the method's full name: "/a.B/Get" has its last slash at 4, so three
    // characters from position 1 give "a.B". The set folds the methods of one service into one
    // entry.
    served.insert(m.full_name.substr(1, m.full_name.rfind('/') - 1));
  }
  health_service = std::make_shared<services::HealthService>(std::move(served));
  services::RegisterHealth(health, health_service);

  // Taken after the loading steps, so the time spent reading the store doesn't count as running
  // time.
  started_ms = NowMillis();
  sources.requests = &requests;
  storage::DB* store = db.get();
  sources.storage = [store] {
    // One call supplies all the figures, so they belong to the same reading. The store has to be
    // open whenever this callback runs.
    storage::Stats s = store->Stats();
    metrics::StoreFigures f;
    f.cache_bytes = static_cast<int64_t>(s.cache_bytes);
    f.cache_hits = static_cast<int64_t>(s.cache_hits);
    f.cache_misses = static_cast<int64_t>(s.cache_misses);
    f.compaction_debt_bytes = s.compaction_debt_bytes;
    f.wal_syncs = s.wal_syncs;
    f.wal_sync_total = s.wal_sync_total;
    return f;
  };
  lease::Manager* lm_ptr = leases.get();
  sources.players_online = [lm_ptr] { return static_cast<int64_t>(lm_ptr->Online()); };
  sources.data_dir = cfg.data_dir;
  sources.version = opts.version;
  sources.instance_id = opts.instance_id;
  sources.started_ms = started_ms;

  httpapi::Options ho;
  ho.engine = engine.get();
  ho.broker = broker.get();
  ho.gate = gate.get();
  auth::Store* st = tokens.get();
  // Looks the token up at each call instead of keeping a copy, so the answer follows the token
  // store.
  ho.token_exists = [st](std::string_view id) { return st->Exists(id); };
  ho.log = log;
  ho.instance_id = opts.instance_id;
  ho.cors_origins = cfg.http.cors_origins;
  ho.trusted_proxies = cfg.http.trusted_proxies;
  ho.max_websockets = static_cast<int>(cfg.http.max_websockets);
  ho.players = directory.get();
  ho.leases = leases.get();
  ho.rollback = rollbacks.get();
  ho.coordinator = coordinator.get();
  ho.requests = &requests;
  // Keeps the address of this assembly, as the pointers to requests do, so the object must not
  // move once built; Assemble holds it by unique_ptr.
  ho.metrics = [this] { return sources.Take(); };
  auto api = httpapi::API::New(std::move(ho));
  if (!api) return api.error();
  http_api = std::move(*api);
  return Error();
}

void Assembly::FinishStart() {
  // The thread is tested first: once it runs, deferred_indexes_ belongs to it and must not be read
  // here. It stays joinable after its work is done, so a later call does nothing, and neither does
  // one after Close.
  if (deferred_load_.joinable() || closed_) return;
  if (deferred_indexes_.empty()) {
    // With nothing to load, compactions needn't wait; otherwise the thread releases them when the
    // load has ended.
    db->ReleaseCompactions();
    return;
  }
  deferred_load_ = std::jthread([this](std::stop_token st) {
    Stopwatch took;
    // One thread per list up to the cores a start may take without starving the requests.
    const int threads =
        static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
    index::Manager::DeferredLoad done = indexes->LoadDeferred(deferred_indexes_, threads, st);
    deferred_indexes_.clear();
    // A failed load is logged and the server keeps running.
    if (done.err) {
      log->Error("loading an index failed; its leaderboards answer INDEX_BUILDING until a restart",
                 {logging::Err(done.err)});
    }
    // After a stop the counts would cover just part of the lists, so the line is left out.
    if (!st.stop_requested()) {
      log->Info("index lists loaded",
                {logging::Int("indexes", done.finished), logging::Int("entries", done.entries),
                 logging::Dur("took", took.Lap())});
    }
    // Reached after success, failure and stop alike, so compactions aren't held back for good. The
    // store is still open, because Close joins this thread before closing it.
    db->ReleaseCompactions();
  });
}

// Also works on a half-built assembly, where the engine or the store may still be null. Only the
// first call does the work and can return an error; later ones return none.
Error Assembly::Close() {
  if (closed_) return Error();
  closed_ = true;
  // The load reads the store and the index manager: it ends first, between two pages.
  if (deferred_load_.joinable()) {
    deferred_load_.request_stop();
    deferred_load_.join();
  }
  // The HTTP interface holds plain pointers to the engine and the store's other users, so it goes
  // before them.
  http_api.reset();
  // The engine's background tasks (index builds among them) read and write the store: they
  // end before it closes.
  if (engine) engine->Stop();
  engine.reset();
  Error err;
  // The store is closed but the object is kept, so plain pointers to it held by the remaining
  // members don't dangle while those are destroyed.
  if (db) err = db->Close();
  return err;
}

// A destructor can't return the error, so it is logged. The log is null if Build was never called.
// After an explicit Close there is nothing left to do.
Assembly::~Assembly() {
  if (Error e = Close(); e && log) log->Error("closing database", {logging::Err(e)});
}

Result<std::unique_ptr<Assembly>> Assemble(AssemblyOptions opts) {
  auto a = std::make_unique<Assembly>();
  if (Error e = a->Build(std::move(opts)); e) {
    // The build error stays the main one, as it tells why the start failed; an error from closing
    // is attached to it.
    if (Error c = a->Close(); c) e = platform::errors::WithSecondary(e, c);
    return platform::Unexpected(e);
  }
  return a;
}

}  // namespace korvane::server
