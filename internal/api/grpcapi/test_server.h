// Both RPC transports over one store, for tests, the peer scripts and the kill -9 loop: storage,
// catalog, index manager, leases, engine, token store, gate, broker, the six services behind one
// authenticator, the gRPC server and the wire server on 127.0.0.1, each on a port of its own.
// Stand-ins where the assembly has more: no backups, no player directory, no transaction
// coordinator. The collections game.players (player keys; "coins" long) and game.world
// (string ids) exist.
//
// A store without tokens gets one admin token, written (with a newline) to a new file of mode
// 0600 named by token_file; the text is never printed or logged. Reopening a store keeps its
// tokens and writes no file. Test-only.
//
// Thread-safety: Start and Stop belong to one owner thread; calls are served concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/api/grpcapi/authenticator.h"
#include "internal/api/grpcapi/server.h"
#include "internal/api/wire/server.h"
#include "internal/api/wire/tcp.h"
#include "internal/auth/gate.h"
#include "internal/auth/token_store.h"
#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/index/manager.h"
#include "internal/lease/manager.h"
#include "internal/metrics/metrics.h"
#include "internal/pubsub/broker.h"
#include "internal/rollback/service.h"
#include "internal/storage/db.h"
#include "platform/sync/sync.h"

namespace korvane::grpcapi::testing {

struct TestServerOptions {
  std::string dir;         // the store goes in dir/db
  std::string token_file;  // where a new store's admin token goes; empty: none is made
  // How often streams ask whether their token still exists.
  std::chrono::milliseconds tick{5000};
};

class TestServer {
 public:
  static Result<std::unique_ptr<TestServer>> Start(TestServerOptions opts);
  // Stops (with a background context) when Stop was not called.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int grpc_port() const { return grpc_->port(); }
  int wire_port() const { return listener_->Port(); }

  // Stops the wire server (see wire::Server::Stop for ctx) and the gRPC server, then closes the
  // store. Idempotent; the first call's error is returned.
  [[nodiscard]] Error Stop(const platform::sync::Context& ctx);

  auth::Store* tokens() { return tokens_.get(); }
  engine::Engine* engine() { return engine_.get(); }
  metrics::Requests* requests() { return &requests_; }
  wire::Server* wire() { return wire_.get(); }
  Server* grpc() { return grpc_.get(); }

 private:
  TestServer() = default;

  std::unique_ptr<storage::DB> db_;
  std::unique_ptr<catalog::Catalog> catalog_;
  std::unique_ptr<index::Manager> indexes_;
  std::unique_ptr<lease::Manager> leases_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<auth::Store> tokens_;
  std::unique_ptr<auth::Gate> gate_;
  pubsub::Broker broker_;
  metrics::Requests requests_;
  std::unique_ptr<rollback::Service> rollback_;
  std::unique_ptr<Authenticator> authn_;
  std::unique_ptr<wire::Server> wire_;
  wire::MethodTable health_;
  std::unique_ptr<Server> grpc_;
  std::unique_ptr<wire::TcpListener> listener_;
  std::jthread serving_;
  Error serve_err_;
  bool stopped_ = false;
};

// The program of the peer scripts and the kill -9 loop: the test server over "--dir DIR",
// writing a new store's admin token to "--token-file FILE". Prints "grpc PORT", "wire PORT" and
// "ready" on standard output, then serves until its standard input ends, and stops.
int RunTestServer(int argc, char** argv);

}  // namespace korvane::grpcapi::testing
