// Both RPC transports over one store, for tests, the peer scripts and the kill -9 loop: the
// server's own assembly (without backups) served by the gRPC server and the wire server on
// 127.0.0.1, each on a port of its own. The collections game.players (player keys; "coins" long)
// and game.world (string ids) exist.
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

#include "internal/api/grpcapi/server.h"
#include "internal/api/wire/server.h"
#include "internal/api/wire/tcp.h"
#include "internal/auth/token_store.h"
#include "internal/engine/engine.h"
#include "internal/metrics/metrics.h"
#include "internal/server/assembly.h"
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
  static platform::Result<std::unique_ptr<TestServer>> Start(TestServerOptions opts);
  // Stops (with a background context) when Stop was not called.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int grpc_port() const { return grpc_->port(); }
  int wire_port() const { return listener_->Port(); }

  // Stops the wire server (see wire::Server::Stop for ctx) and the gRPC server, then closes the
  // store. Idempotent; the first call's error is returned.
  [[nodiscard]] platform::Error Stop(const platform::sync::Context& ctx);

  // The parts; null once stopped.
  auth::Store* tokens() { return parts_ ? parts_->tokens.get() : nullptr; }
  engine::Engine* engine() { return parts_ ? parts_->engine.get() : nullptr; }
  storage::DB* db() { return parts_ ? parts_->db.get() : nullptr; }
  metrics::Requests* requests() { return parts_ ? &parts_->requests : nullptr; }
  wire::Server* wire() { return parts_ ? parts_->wire.get() : nullptr; }
  Server* grpc() { return grpc_.get(); }

 private:
  TestServer() = default;

  std::unique_ptr<server::Assembly> parts_;
  std::unique_ptr<Server> grpc_;
  std::unique_ptr<wire::TcpListener> listener_;
  std::jthread serving_;
  platform::Error serve_err_;
  bool stopped_ = false;
};

// The program of the peer scripts and the kill -9 loop: the test server over "--dir DIR",
// writing a new store's admin token to "--token-file FILE". Prints "grpc PORT", "wire PORT" and
// "ready" on standard output, then serves until its standard input ends, and stops.
int RunTestServer(int argc, char** argv);

}  // namespace korvane::grpcapi::testing
