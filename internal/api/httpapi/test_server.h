// A whole HTTP API over a fresh store, for tests and the peer scripts: the server's own assembly
// (without backups) served by the HTTP server on 127.0.0.1, with one token of every role and the
// collections game.players (player keys; "coins" long, "name" string) and game.world (string
// ids), "coins" indexed. Test-only.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/httpapi/api.h"
#include "internal/api/httpapi/server.h"
#include "internal/engine/engine.h"
#include "internal/lease/manager.h"
#include "internal/metrics/metrics.h"
#include "internal/players/players.h"
#include "internal/pubsub/broker.h"
#include "internal/server/assembly.h"

namespace korvane::httpapi::testing {

struct TestServerOptions {
  std::string dir;  // the store goes in dir/db
  std::vector<std::string> cors_origins;
  std::vector<std::string> trusted_proxies;
  int max_websockets = 0;
  int blocking_threads = 16;
  std::shared_ptr<SSL_CTX> tls;  // serves TLS with it when set
  std::chrono::milliseconds header_timeout{10000};
};

class TestServer {
 public:
  static Result<std::unique_ptr<TestServer>> Start(TestServerOptions opts);
  ~TestServer();

  int port() const { return server_->port(); }
  // The token text of a role: "admin", "server", "read_only", "api" (reads field a of
  // game.world, reads and writes game.players, publishes and subscribes on game.chat), "api_all"
  // (reads everything), "proxy".
  const std::string& Token(const std::string& role) const { return tokens_.at(role); }
  const std::map<std::string, std::string>& tokens() const { return tokens_; }
  [[nodiscard]] Error Revoke(const std::string& role);
  [[nodiscard]] Error Shutdown(std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // The parts; valid until Shutdown.
  engine::Engine* engine() { return parts_->engine.get(); }
  pubsub::Broker* broker() { return parts_->broker.get(); }
  players::Directory* players() { return parts_->directory.get(); }
  lease::Manager* leases() { return parts_->leases.get(); }
  metrics::Requests* requests() { return &parts_->requests; }
  API* api() { return parts_->http_api.get(); }

 private:
  TestServer() = default;

  std::unique_ptr<server::Assembly> parts_;
  std::unique_ptr<Server> server_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, std::string> ids_;
  bool down_ = false;
};

// The program of the peer scripts: the API on a fresh store in the directory of "--dir", with
// "--cors ORIGIN" and "--trusted PREFIX" repeatable. Prints "port N" and then one
// "token ROLE TEXT" line per role on standard output, and reads commands on standard input:
// "revoke ROLE" revokes that role's token; end of input shuts the server down. The tokens are
// throw-away ones of a scratch store.
int RunTestServer(int argc, char** argv);

}  // namespace korvane::httpapi::testing
