/*
 * Assembles the server's own parts over a store directory, seeds two collections and one token for
 * each role, then serves the resulting API through a Server. Start returns a TestServer only when
 * all of these steps succeeded, and the token texts and ids it files by role name are what Token
 * and Revoke look up later. Teardown runs in the opposite order, the server first and then the
 * parts it serves from.
 */
#include "internal/api/httpapi/test_server.h"

namespace korvane::httpapi::testing {

namespace pb = ::korvane::v1;

namespace {

pb::Grant G(std::string ns, std::string coll, pb::Access access,
            std::vector<std::string> fields = {}) {
  pb::Grant g;
  g.set_namespace_(std::move(ns));
  g.set_collection(std::move(coll));
  g.set_access(access);
  for (auto& f : fields) g.add_fields(f);
  return g;
}

}  // namespace

Result<std::unique_ptr<TestServer>> TestServer::Start(TestServerOptions opts) {
  std::unique_ptr<TestServer> t(new TestServer());
  server::AssemblyOptions ao;
  ao.dir = opts.dir;
  ao.cfg.data_dir = opts.dir;
  ao.cfg.http.cors_origins = opts.cors_origins;
  ao.cfg.http.trusted_proxies = opts.trusted_proxies;
  ao.cfg.http.max_websockets = opts.max_websockets;
  ao.instance_id = "test-instance";
  ao.version = kVersion;
  auto parts = server::Assemble(std::move(ao));
  if (!parts) return platform::Unexpected(parts.error());
  // Owned by t from here on, so an early return below closes the assembly through the destructor.
  t->parts_ = std::move(*parts);
  server::Assembly& a = *t->parts_;
  pb::Schema players;
  auto* coins = players.add_fields();
  coins->set_name("coins");
  coins->set_type(pb::FIELD_TYPE_LONG);
  coins->set_indexed(true);
  auto* name = players.add_fields();
  name->set_name("name");
  name->set_type(pb::FIELD_TYPE_STRING);
  if (auto r = a.engine->EnsureCollection("game", "players", pb::COLLECTION_KIND_PLAYER, &players,
                                          nullptr);
      !r) {
    return platform::Unexpected(r.error());
  }
  if (auto r =
          a.engine->EnsureCollection("game", "world", pb::COLLECTION_KIND_GLOBAL, nullptr, nullptr);
      !r) {
    return platform::Unexpected(r.error());
  }
  struct Spec {
    std::string role_name;
    auth::TokenSpec spec;
  };
  std::vector<Spec> specs = {
      {"admin", {"admin", pb::ROLE_ADMIN, {}, 0}},
      {"server", {"server", pb::ROLE_SERVER, {}, 0}},
      {"read_only", {"read_only", pb::ROLE_READ_ONLY, {}, 0}},
      {"api",
       {"api",
        pb::ROLE_API,
        {G("game", "world", pb::ACCESS_READ, {"a"}), G("game", "players", pb::ACCESS_READ_WRITE),
         G("game", "chat", pb::ACCESS_READ_WRITE)},
        1000}},
      {"api_all", {"api_all", pb::ROLE_API, {G("*", "*", pb::ACCESS_READ)}, 1000}},
      {"proxy", {"proxy", pb::ROLE_PROXY, {}, 0}},
  };
  for (const Spec& s : specs) {
    Result<auth::CreatedToken> c = a.tokens->CreateSpec(s.spec);
    if (!c) return platform::Unexpected(c.error());
    t->tokens_[s.role_name] = c->text;
    // Revocation goes by id, not by text, so both are kept under the role name.
    t->ids_[s.role_name] = c->token.id();
  }
  ServerOptions so;
  so.blocking_threads = opts.blocking_threads;
  so.tls = opts.tls;
  so.header_timeout = opts.header_timeout;
  Result<std::unique_ptr<Server>> srv = Server::Start(a.http_api.get(), so);
  if (!srv) return platform::Unexpected(srv.error());
  t->server_ = std::move(*srv);
  return t;
}

// The role must be one that Start created, since at throws std::out_of_range for others. Its text
// stays in tokens_, so a test can still present the revoked token.
Error TestServer::Revoke(const std::string& role) {
  Result<bool> r = parts_->tokens->Revoke(ids_.at(role));
  if (!r) return r.error();
  return Error();
}

Error TestServer::Shutdown(std::chrono::milliseconds deadline) {
  if (down_) return Error();
  // Set before the work, so a repeated call, the destructor's included, returns success even if
  // the first one failed.
  down_ = true;
  // Either pointer is null when Start gave up early. Close runs even after a failed server
  // shutdown, whose error then takes precedence.
  Error err = server_ ? server_->Shutdown(deadline) : Error();
  Error cerr = parts_ ? parts_->Close() : Error();
  if (err) return err;
  return cerr;
}

TestServer::~TestServer() {
  if (!down_) (void)static_cast<bool>(Shutdown(std::chrono::milliseconds(0)));
}

}  // namespace korvane::httpapi::testing
