#include "internal/server/server.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "internal/api/grpcapi/server.h"
#include "internal/api/httpapi/server.h"
#include "internal/api/wire/server.h"
#include "internal/api/wire/tcp.h"
#include "internal/auth/token_store.h"
#include "internal/engine/engine.h"
#include "internal/instance/instance.h"
#include "internal/metrics/metrics.h"
#include "internal/server/assembly.h"
#include "internal/server/debug_http.h"
#include "internal/server/listener.h"
#include "internal/server/storage.h"
#include "internal/server/tls.h"
#include "internal/server/tls_listener.h"
#include "internal/storage/db.h"

namespace korvane::server {

namespace errors = platform::errors;
namespace logging = platform::logging;
namespace sync = platform::sync;
using namespace std::chrono_literals;

namespace {

constexpr auto kTokenSaveEvery = 60s;
constexpr auto kExpireEvery = 600s;
constexpr int kMaxMessageBytes = 16777216;

// "host:port" for a gRPC listener bound on the configured host and the port it got.
std::string BoundAddress(const std::string& configured, int port) {
  config::detail::HostPort hp;
  config::detail::SplitHostPort(configured, hp);
  if (hp.host.find(':') != std::string::npos) return "[" + hp.host + "]:" + std::to_string(port);
  return hp.host + ":" + std::to_string(port);
}

// Binds every configured listener address once, all at the same time, and lets go again: a
// host that is not this machine's, a busy port, or one port given twice is found before
// anything is created. Serving binds again; a port taken in between still fails there.
Error ProbeListeners(const config::Config& cfg) {
  std::vector<Listener> bound;
  for (const std::string& address : {cfg.listen, cfg.http.listen, config::WireAddress(cfg),
                                     cfg.debug.pprof_listen, cfg.metrics.prometheus_listen}) {
    if (address.empty()) continue;
    auto l = Listener::Listen(address);
    if (!l) return l.error();
    bound.push_back(std::move(*l));
  }
  return Error();
}

}  // namespace

// The assembled parts are the base, so that serving and the maintenance loops reach them by name.
struct Server::Impl : Assembly {
  config::Config cfg;
  Options opts;
  std::string instance_id;
  std::optional<TLS> tls;

  std::unique_ptr<grpcapi::Server> grpc;
  std::unique_ptr<httpapi::Server> http;
  bool closed = false;

  grpcapi::Options GrpcOptions() const {
    grpcapi::Options o;
    if (tls) {
      o.tls_cert_pem = tls->cert_pem;
      o.tls_key_pem = tls->key_pem;
    }
    o.keepalive_time = 30s;
    o.keepalive_timeout = 10s;
    o.min_client_ping_interval = 10s;
    o.permit_pings_without_calls = true;
    o.max_receive_message_bytes = kMaxMessageBytes;
    return o;
  }

  std::string DebugVarnel() const {
    return engine->LatencyText() + wire->LatencyText() + "\n" + db->MetricsText();
  }

  // Stops what is still running and closes the store, in the one safe order. The result is the
  // store's close error.
  Error Close() {
    if (closed) return Error();
    closed = true;
    if (grpc) grpc->Shutdown();
    if (http) (void)static_cast<bool>(http->Shutdown(0ms));
    http.reset();
    return Assembly::Close();
  }

  Error Build();
  Error Serve(sync::Context stop, std::vector<std::unique_ptr<DebugHTTP>>& debug);
  void ExpireLoop(std::stop_token st);
  void TokenLoop(std::stop_token st);
  std::unique_ptr<DebugHTTP> ServePprof(Listener l);
  std::unique_ptr<DebugHTTP> ServePrometheus(Listener l);
};

Error Server::Impl::Build() {
  // What needs no store is checked before anything is created, so that a start that could not
  // serve leaves no data directory, store or admin token behind.
  if (cfg.tls.Enabled()) {
    auto t = LoadTLS(cfg.tls.cert_file, cfg.tls.key_file);
    if (!t) return t.error();
    tls = std::move(*t);
  }
  if (Error e = ProbeListeners(cfg); e) return e;

  auto id = instance::LoadOrCreate(cfg.data_dir);
  if (!id) return id.error();
  instance_id = std::move(*id);

  // On a large store the start takes seconds: opening says how long it took, as the assembly's
  // later steps do, so that an operator sees where.
  Stopwatch step;
  // The store reports failing flushes from its first one, before the assembly has made the
  // health service: the state waits here until there is a service to tell.
  struct StoreHealth {
    std::mutex mu;
    bool failing = false;                            // guarded by mu
    std::weak_ptr<services::HealthService> service;  // guarded by mu
  };
  auto store_health = std::make_shared<StoreHealth>();
  auto opened = OpenStorage(log, cfg, [store_health](bool failing) {
    std::lock_guard l(store_health->mu);
    store_health->failing = failing;
    if (auto h = store_health->service.lock()) h->SetStoreFailing(failing);
  });
  if (!opened) return opened.error();
  log->Info("store opened",
            {logging::Str("dir", (std::filesystem::path(cfg.data_dir) / "db").string()),
             logging::Dur("took", step.Lap())});

  // From here on a failure closes the store (the caller's Close).
  AssemblyOptions ao;
  ao.db = std::move(*opened);
  ao.cfg = cfg;
  ao.log = log;
  ao.instance_id = instance_id;
  ao.version = kVersion;
  ao.commit = opts.commit;
  ao.backups = opts.backups;
  ao.defer_index_load = true;
  if (Error e = Assembly::Build(std::move(ao)); e) return e;
  {
    std::lock_guard l(store_health->mu);
    store_health->service = health_service;
    if (store_health->failing) health_service->SetStoreFailing(true);
  }

  // Last, so that a start that fails on the way never hands out a token: the store stays
  // empty and the next start writes the file.
  if (tokens->Empty()) {
    if (Error e = BootstrapAdmin(cfg.data_dir, *tokens, *log); e) return e;
  }
  return Error();
}

void Server::Impl::TokenLoop(std::stop_token st) {
  auto next = opts.time->Now() + kTokenSaveEvery;
  for (;;) {
    bool ticked = opts.time->SleepUntil(st, next);
    // Once more on the way out, so that uses just before a stop are kept.
    if (Error e = tokens->SaveLastUsed(); e) {
      log->Error("saving when tokens were last used", {logging::Err(e)});
    }
    if (!ticked) return;
    next += kTokenSaveEvery;
  }
}

void Server::Impl::ExpireLoop(std::stop_token st) {
  // A long history pass ends at its next page once the loop is told to stop, so that it never
  // holds shutdown up.
  sync::Context stopping = sync::Context::WithCancel(sync::Context::Background());
  std::stop_callback on_stop(st, [&stopping] { stopping.Cancel(); });
  auto next = opts.time->Now() + kExpireEvery;
  while (opts.time->SleepUntil(st, next)) {
    next += kExpireEvery;
    auto txns = engine->ExpireTransactions();
    if (!txns) {
      log->Error("expiring transaction ids", {logging::Err(txns.error())});
    } else if (*txns > 0) {
      log->Debug("expired transaction ids", {logging::Uint("count", *txns)});
    }
    auto changes = engine->ExpireChanges(std::chrono::hours(cfg.change_retention_hours));
    if (!changes) {
      log->Error("expiring old changes", {logging::Err(changes.error())});
    } else if (*changes > 0) {
      log->Debug("expired old changes", {logging::Uint("count", *changes)});
    }
    engine::CompactCounts compacted = engine->CompactHistory(stopping);
    if (compacted.err) {
      log->Error("compacting old history", {logging::Err(compacted.err)});
    } else if (compacted.merged + compacted.removed > 0) {
      log->Debug("compacted old history", {logging::Int("merged", compacted.merged),
                                           logging::Int("removed", compacted.removed)});
    }
  }
}

std::unique_ptr<DebugHTTP> Server::Impl::ServePprof(Listener l) {
  auto handler = [this](const DebugRequest& req) {
    DebugResponse r;
    if (req.path == "/debug/varnel") {
      r.body = DebugVarnel();
    } else if (req.path == "/debug/pprof/cmdline") {
      std::ifstream in("/proc/self/cmdline", std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      r.body = s.str();
    } else if (req.path == "/debug/pprof/" || req.path.rfind("/debug/pprof/", 0) == 0) {
      std::string name = req.path.substr(13);
      if (name.empty()) {
        r.body =
            "profiles of this process:\n"
            "  /debug/pprof/cmdline   the command line\n"
            "  /debug/pprof/status    the kernel's process status (memory, threads, switches)\n"
            "  /debug/pprof/profile   a CPU profile (not in this build)\n"
            "  /debug/pprof/symbol    symbol lookup (not in this build)\n"
            "  /debug/pprof/trace     an execution trace (not in this build)\n"
            "  /debug/varnel          latency tables and the storage engine's metrics\n";
      } else if (name == "status") {
        std::ifstream in("/proc/self/status");
        std::stringstream s;
        s << in.rdbuf();
        r.body = s.str();
      } else if (name == "profile" || name == "symbol" || name == "trace") {
        r.status = 501;
        r.body = "this build has no " + name + " support; use perf on the process instead\n";
      } else {
        r.status = 404;
        r.body = "unknown profile " + name + "\n";
      }
    } else {
      r.status = 404;
      r.body = "404 page not found\n";
    }
    return r;
  };
  auto server = std::make_unique<DebugHTTP>(std::move(l), handler, 10s, 0ms);
  log->Warn("profiling endpoints are on (debug.pprof_listen); turn them off when done",
            {logging::Str("listen", server->address())});
  return server;
}

std::unique_ptr<DebugHTTP> Server::Impl::ServePrometheus(Listener l) {
  auto handler = [this](const DebugRequest& req) {
    DebugResponse r;
    if (req.path != "/metrics") {
      r.status = 404;
      r.body = "404 page not found\n";
    } else if (req.method != "GET" && req.method != "HEAD") {
      r.status = 405;
      r.headers.emplace_back("Allow", "GET, HEAD");
      r.body = "Method Not Allowed\n";
    } else {
      r.content_type = "text/plain; version=0.0.4; charset=utf-8";
      r.body = sources.Take().PrometheusText();
    }
    return r;
  };
  auto server = std::make_unique<DebugHTTP>(std::move(l), handler, 10s, 30s);
  log->Info("prometheus metrics", {logging::Str("listen", server->address())});
  return server;
}

Error Server::Impl::Serve(sync::Context stop, std::vector<std::unique_ptr<DebugHTTP>>& debug) {
  // Every port is bound before anything is served, so that a busy one leaves nothing half
  // started: the wire, profiling and metrics listeners first, then gRPC, which binds and serves
  // in one step.
  std::unique_ptr<wire::Listener> wire_listener;
  int wire_port = 0;
  const std::string wire_address = config::WireAddress(cfg);
  if (!wire_address.empty() && tls) {
    auto l = Listener::Listen(wire_address);
    if (!l) return l.error();
    auto t = std::make_unique<TLSListener>(std::move(*l), tls->ctx);
    wire_port = t->Port();
    wire_listener = std::move(t);
  } else if (!wire_address.empty()) {
    auto l = wire::TcpListener::Listen(wire_address);
    if (!l) return l.error();
    wire_port = (*l)->Port();
    wire_listener = std::move(*l);
  }
  Listener http_listener;
  if (!cfg.http.listen.empty()) {
    auto l = Listener::Listen(cfg.http.listen);
    if (!l) return l.error();
    http_listener = std::move(*l);
  }
  Listener pprof, prometheus;
  if (!cfg.debug.pprof_listen.empty()) {
    auto l = Listener::Listen(cfg.debug.pprof_listen);
    if (!l) return l.error();
    pprof = std::move(*l);
  }
  if (!cfg.metrics.prometheus_listen.empty()) {
    auto l = Listener::Listen(cfg.metrics.prometheus_listen);
    if (!l) return l.error();
    prometheus = std::move(*l);
  }
  auto started = grpcapi::Server::Start({&wire->methods(), &health}, cfg.listen,
                                        authenticator.get(), GrpcOptions());
  if (!started) {
    // gRPC does not say why it could not bind: a bind of our own finds the reason.
    auto probe = Listener::Listen(cfg.listen);
    if (!probe) return errors::WithSecondary(probe.error(), started.error());
    return errors::Wrapf(started.error(), "listen on %s", cfg.listen.c_str());
  }
  grpc = std::move(*started);
  std::string grpc_address = BoundAddress(cfg.listen, grpc->port());
  std::string http_address = http_listener.address();
  if (http_listener.open()) {
    httpapi::ServerOptions ho;
    ho.address = http_address;
    ho.listener_fd = http_listener.Release();
    if (tls) ho.tls = tls->ctx;
    auto h = httpapi::Server::Start(http_api.get(), ho);
    if (!h) return errors::Wrapf(h.error(), "listen on %s", cfg.http.listen.c_str());
    http = std::move(*h);
  }

  if (pprof.open()) debug.push_back(ServePprof(std::move(pprof)));
  if (prometheus.open()) debug.push_back(ServePrometheus(std::move(prometheus)));

  std::vector<logging::Attr> ready{logging::Str("listen", grpc_address)};
  if (http) ready.push_back(logging::Str("http", http_address));
  if (wire_listener) {
    ready.push_back(logging::Str("wire", wire_listener->Addr()));
    info->SetWirePort(static_cast<uint32_t>(wire_port));
  }
  ready.push_back(logging::Bool("tls", tls.has_value()));
  ready.push_back(logging::Str("data_dir", cfg.data_dir));
  ready.push_back(logging::Str("instance_id", instance_id));
  log->Log(logging::Level::kInfo, "korvane is ready", ready);
  FinishStart();

  sync::Stopper loops;
  (void)loops.Start([this](std::stop_token st) { ExpireLoop(st); });
  (void)loops.Start([this](std::stop_token st) { TokenLoop(st); });

  // Ends with the stop context, or when a serving task fails.
  sync::Context done = sync::Context::WithCancel(stop);
  std::mutex failed_mu;
  Error failed;
  std::jthread wire_serving;
  if (wire_listener) {
    wire_serving = std::jthread([&] {
      Error e = wire->Serve(*wire_listener);
      if (e) {
        std::lock_guard l(failed_mu);
        if (!failed) failed = errors::Wrap(e, "wire serve");
        done.Cancel();
      }
    });
  }

  while (!done.WaitFor(1h)) {
  }
  Error result;
  {
    std::lock_guard l(failed_mu);
    result = failed;
  }
  if (result) {
    log->Error("server failed; shutting down", {logging::Err(result)});
  } else {
    log->Info("shutting down");
  }
  health_service->Drain();
  // Streams never end by themselves (every game server holds a lease watch): they end now, as
  // the wire and WebSocket ones do, and only unary calls get the drain limit.
  grpc->EndStreams();

  // Calls in flight may finish within the drain limit; after it they are cut.
  auto deadline = std::chrono::system_clock::now() + opts.drain;
  sync::Context drain = sync::Context::WithTimeout(sync::Context::Background(), opts.drain);
  sync::Context grpc_done = sync::Context::WithCancel(sync::Context::Background());
  std::jthread wire_stop([&] { wire->Stop(drain); });
  // Ends the WebSocket connections and waiting polls first, then lets requests finish.
  std::jthread http_stop([&] {
    if (http) (void)static_cast<bool>(http->Shutdown(opts.drain));
  });
  std::jthread grpc_stop([&] {
    grpc->Shutdown(deadline);
    grpc_done.Cancel();
  });
  if (!grpc_done.WaitFor(opts.drain)) {
    log->Warn("graceful shutdown timed out; closing remaining connections");
  }
  grpc_stop.join();
  wire_stop.join();
  http_stop.join();
  if (wire_serving.joinable()) wire_serving.join();

  loops.Stop();
  return result;
}

Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<logging::Logger> log,
                                            const config::Config& cfg, Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  impl->log = std::move(log);
  impl->opts = opts;
  if (Error e = impl->Build(); e) {
    if (Error c = impl->Close(); c) e = errors::WithSecondary(e, c);
    return platform::Unexpected(e);
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (Error e = impl_->Close(); e) impl_->log->Error("closing database", {logging::Err(e)});
}

const std::string& Server::InstanceID() const { return impl_->instance_id; }
storage::DB* Server::db() const { return impl_->db.get(); }
auth::Store* Server::tokens() const { return impl_->tokens.get(); }
engine::Engine* Server::engine() const { return impl_->engine.get(); }

Error Server::ListenAndServe(sync::Context stop) {
  std::vector<std::unique_ptr<DebugHTTP>> debug;
  Error err = impl_->Serve(stop, debug);
  Error closed = impl_->Close();
  if (closed) {
    impl_->log->Error("closing database", {logging::Err(closed)});
    if (!err) err = closed;
  }
  impl_->log->Info("stopped");
  // The metrics listener goes before the profiling one.
  while (!debug.empty()) debug.pop_back();
  return err;
}

}  // namespace korvane::server
