// A whole HTTP API over a fresh store, for tests and the peer scripts: storage, catalog,
// engine, token store, gate, broker and player directory, with one token of every role and
// the collections game.players (player keys; "coins" long, "name" string) and game.world
// (string ids), "coins" indexed. Test-only.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/httpapi/api.h"
#include "internal/api/httpapi/server.h"
#include "internal/auth/gate.h"
#include "internal/auth/token_store.h"
#include "internal/catalog/catalog.h"
#include "internal/engine/engine.h"
#include "internal/index/manager.h"
#include "internal/lease/manager.h"
#include "internal/metrics/metrics.h"
#include "internal/players/players.h"
#include "internal/pubsub/broker.h"
#include "internal/rollback/service.h"
#include "internal/storage/db.h"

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

  engine::Engine* engine() { return engine_.get(); }
  pubsub::Broker* broker() { return &broker_; }
  players::Directory* players() { return players_.get(); }
  lease::Manager* leases() { return leases_.get(); }
  metrics::Requests* requests() { return &requests_; }
  API* api() { return api_.get(); }

 private:
  TestServer() = default;

  std::unique_ptr<storage::DB> db_;
  std::unique_ptr<catalog::Catalog> catalog_;
  std::unique_ptr<index::Manager> indexes_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<auth::Store> store_;
  std::unique_ptr<auth::Gate> gate_;
  pubsub::Broker broker_;
  std::unique_ptr<players::Directory> players_;
  std::unique_ptr<lease::Manager> leases_;
  std::unique_ptr<rollback::Coordinator> rollback_writes_;
  std::unique_ptr<rollback::Service> rollback_;
  metrics::Requests requests_;
  std::unique_ptr<API> api_;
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
