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

// Rollback writes straight to the engine: the test server has no game servers to ask.
class EngineWrites final : public rollback::Coordinator {
 public:
  explicit EngineWrites(engine::Engine* e) : e_(e) {}
  Error TransactBy(const engine::Actor& actor, const pb::TransactRequest& req) override {
    auto r = e_->TransactBy(actor, req, req, {});
    return r ? Error() : r.error();
  }

 private:
  engine::Engine* const e_;
};

}  // namespace

Result<std::unique_ptr<TestServer>> TestServer::Start(TestServerOptions opts) {
  std::unique_ptr<TestServer> t(new TestServer());
  Result<std::unique_ptr<storage::DB>> db = storage::DB::Open(opts.dir + "/db", {});
  if (!db) return platform::Unexpected(db.error());
  t->db_ = std::move(*db);
  Result<std::unique_ptr<catalog::Catalog>> cat = catalog::Catalog::Load(t->db_.get());
  if (!cat) return platform::Unexpected(cat.error());
  t->catalog_ = std::move(*cat);
  pb::Schema players;
  auto* coins = players.add_fields();
  coins->set_name("coins");
  coins->set_type(pb::FIELD_TYPE_LONG);
  coins->set_indexed(true);
  auto* name = players.add_fields();
  name->set_name("name");
  name->set_type(pb::FIELD_TYPE_STRING);
  if (auto r = t->catalog_->Ensure("game", "players", pb::COLLECTION_KIND_PLAYER, &players); !r) {
    return platform::Unexpected(r.error());
  }
  if (auto r = t->catalog_->Ensure("game", "world", pb::COLLECTION_KIND_GLOBAL, nullptr); !r) {
    return platform::Unexpected(r.error());
  }
  Result<index::Manager::Loaded> indexes =
      index::Manager::Load(t->db_.get(), *t->catalog_, nullptr);
  if (!indexes) return platform::Unexpected(indexes.error());
  t->indexes_ = std::move(indexes->manager);
  Result<std::unique_ptr<auth::Store>> store = auth::Store::Load(t->db_.get());
  if (!store) return platform::Unexpected(store.error());
  t->store_ = std::move(*store);
  t->gate_ = std::make_unique<auth::Gate>(t->store_.get());
  t->players_ = std::make_unique<players::Directory>(t->db_.get());
  Result<std::unique_ptr<lease::Manager>> leases = lease::Manager::Load(t->db_.get(), {});
  if (!leases) return platform::Unexpected(leases.error());
  t->leases_ = std::move(*leases);
  t->engine_ = std::make_unique<engine::Engine>(t->db_.get(), t->catalog_.get(), t->leases_.get(),
                                                t->indexes_.get());
  if (!indexes->unbuilt.empty()) {
    t->engine_->BuildIndexes(t->catalog_->Lookup("game", "players"), std::move(indexes->unbuilt),
                             nullptr);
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
    Result<auth::CreatedToken> c = t->store_->CreateSpec(s.spec);
    if (!c) return platform::Unexpected(c.error());
    t->tokens_[s.role_name] = c->text;
    t->ids_[s.role_name] = c->token.id();
  }
  t->rollback_writes_ = std::make_unique<EngineWrites>(t->engine_.get());
  t->rollback_ =
      std::make_unique<rollback::Service>(t->engine_.get(), t->rollback_writes_.get(), nullptr);
  Options o;
  o.engine = t->engine_.get();
  o.rollback = t->rollback_.get();
  o.broker = &t->broker_;
  o.gate = t->gate_.get();
  auth::Store* st = t->store_.get();
  o.token_exists = [st](std::string_view id) { return st->Exists(id); };
  o.instance_id = "test-instance";
  o.cors_origins = opts.cors_origins;
  o.trusted_proxies = opts.trusted_proxies;
  o.max_websockets = opts.max_websockets;
  o.players = t->players_.get();
  o.leases = t->leases_.get();
  o.requests = &t->requests_;
  metrics::Requests* req = &t->requests_;
  o.metrics = [req] {
    metrics::Sources s;
    s.requests = req;
    s.version = std::string(kVersion);
    s.instance_id = "test-instance";
    return s.Take();
  };
  Result<std::unique_ptr<API>> api = API::New(std::move(o));
  if (!api) return platform::Unexpected(api.error());
  t->api_ = std::move(*api);
  ServerOptions so;
  so.blocking_threads = opts.blocking_threads;
  so.tls = opts.tls;
  so.header_timeout = opts.header_timeout;
  Result<std::unique_ptr<Server>> srv = Server::Start(t->api_.get(), so);
  if (!srv) return platform::Unexpected(srv.error());
  t->server_ = std::move(*srv);
  return t;
}

Error TestServer::Revoke(const std::string& role) {
  Result<bool> r = store_->Revoke(ids_.at(role));
  if (!r) return r.error();
  return Error();
}

Error TestServer::Shutdown(std::chrono::milliseconds deadline) {
  if (down_) return Error();
  down_ = true;
  Error err = server_->Shutdown(deadline);
  api_.reset();
  rollback_.reset();
  engine_.reset();
  indexes_.reset();
  leases_.reset();
  Error cerr = db_->Close();
  if (err) return err;
  return cerr;
}

TestServer::~TestServer() {
  if (!down_) (void)static_cast<bool>(Shutdown(std::chrono::milliseconds(0)));
}

}  // namespace korvane::httpapi::testing
