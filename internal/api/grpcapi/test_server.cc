#include "internal/api/grpcapi/test_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <set>

#include "internal/api/grpcapi/data_service.h"
#include "internal/api/grpcapi/health_service.h"
#include "internal/api/grpcapi/history_service.h"
#include "internal/api/grpcapi/lease_service.h"
#include "internal/api/grpcapi/services.h"

namespace korvane::grpcapi::testing {

namespace {

constexpr char kInstance[] = "rpc-test";
constexpr char kVersion[] = "0.1.0";

// O_EXCL: an existing file (an older token's) is never overwritten or widened.
Error WriteTokenFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return platform::errors::Newf("token file %s: %s", path.c_str(), strerror(errno));
  const std::string line = text + "\n";
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return platform::errors::Newf("token file %s: write failed", path.c_str());
  return Error();
}

}  // namespace

Result<std::unique_ptr<TestServer>> TestServer::Start(TestServerOptions opts) {
  using platform::Unexpected;
  std::unique_ptr<TestServer> t(new TestServer());
  auto db = storage::DB::Open(opts.dir + "/db", {});
  if (!db) return Unexpected(db.error());
  t->db_ = std::move(*db);
  auto cat = catalog::Catalog::Load(t->db_.get());
  if (!cat) return Unexpected(cat.error());
  t->catalog_ = std::move(*cat);
  pb::Schema players;
  auto* coins = players.add_fields();
  coins->set_name("coins");
  coins->set_type(pb::FIELD_TYPE_LONG);
  if (auto r = t->catalog_->Ensure("game", "players", pb::COLLECTION_KIND_PLAYER, &players); !r) {
    return Unexpected(r.error());
  }
  if (auto r = t->catalog_->Ensure("game", "world", pb::COLLECTION_KIND_GLOBAL, nullptr); !r) {
    return Unexpected(r.error());
  }
  auto indexes = index::Manager::Load(t->db_.get(), *t->catalog_, nullptr);
  if (!indexes) return Unexpected(indexes.error());
  t->indexes_ = std::move(indexes->manager);
  auto leases = lease::Manager::Load(t->db_.get(), {});
  if (!leases) return Unexpected(leases.error());
  t->leases_ = std::move(*leases);
  t->engine_ = std::make_unique<engine::Engine>(t->db_.get(), t->catalog_.get(), t->leases_.get(),
                                                t->indexes_.get());
  auto tokens = auth::Store::Load(t->db_.get());
  if (!tokens) return Unexpected(tokens.error());
  t->tokens_ = std::move(*tokens);
  t->gate_ = std::make_unique<auth::Gate>(t->tokens_.get());
  t->authn_ = std::make_unique<Authenticator>(t->gate_.get(), &t->requests_);
  t->rollback_ = std::make_unique<rollback::Service>(t->engine_.get(), nullptr, nullptr);

  wire::ServerOptions wo;
  wo.interceptor = t->authn_.get();
  auth::Gate* gate = t->gate_.get();
  wo.handshake.authenticate = [gate](const std::string& token, const std::string& host) {
    auto p = gate->Authenticate(token, host);
    return p ? wire::Status() : StatusOf(p.error());
  };
  wo.handshake.instance_id = kInstance;
  wo.handshake.version = kVersion;
  t->wire_ = std::make_unique<wire::Server>(std::move(wo));

  wire::Registrar reg(t->wire_->methods());
  auto info = std::make_shared<ServerService>(kInstance, kVersion, "000000000000");
  wire::RegisterServerServiceServer(reg, info);
  auto messages = std::make_shared<MessageService>(&t->broker_, t->tokens_.get(), nullptr);
  messages->SetTick(opts.tick);
  wire::RegisterMessageServiceServer(reg, messages);
  auto data = std::make_shared<DataService>(t->engine_.get(), authz::Data(t->engine_.get()),
                                            t->tokens_.get(), nullptr);
  data->SetFeedTick(opts.tick);
  wire::RegisterDataServiceServer(reg, data);
  auto lease = std::make_shared<LeaseService>(t->leases_.get(), nullptr, t->engine_.get(), nullptr,
                                              t->tokens_.get(), nullptr);
  lease->SetTick(opts.tick);
  wire::RegisterLeaseServiceServer(reg, lease);
  wire::RegisterAdminServiceServer(
      reg, std::make_shared<AdminService>(t->tokens_.get(), t->engine_.get(), nullptr, nullptr));
  wire::RegisterHistoryServiceServer(
      reg,
      std::make_shared<HistoryService>(authz::Data(t->engine_.get()), t->rollback_.get(), nullptr));

  std::set<std::string> names;
  for (const wire::Method& m : t->wire_->methods().methods()) {
    names.insert(m.full_name.substr(1, m.full_name.rfind('/') - 1));
  }
  RegisterHealth(t->health_, std::make_shared<HealthService>(std::move(names)));
  auto grpc = Server::Start({&t->wire_->methods(), &t->health_}, "127.0.0.1:0", t->authn_.get());
  if (!grpc) return Unexpected(grpc.error());
  t->grpc_ = std::move(*grpc);
  auto lis = wire::TcpListener::Listen("127.0.0.1:0");
  if (!lis) return Unexpected(lis.error());
  t->listener_ = std::move(*lis);
  info->SetWirePort(static_cast<uint32_t>(t->listener_->Port()));
  TestServer* self = t.get();
  t->serving_ = std::jthread([self] { self->serve_err_ = self->wire_->Serve(*self->listener_); });

  if (t->tokens_->Empty() && !opts.token_file.empty()) {
    auto admin = t->tokens_->Create("admin", pb::ROLE_ADMIN);
    if (!admin) return Unexpected(admin.error());
    if (Error err = WriteTokenFile(opts.token_file, admin->text); err) return Unexpected(err);
  }
  return t;
}

Error TestServer::Stop(const platform::sync::Context& ctx) {
  if (stopped_) return Error();
  stopped_ = true;
  if (wire_) wire_->Stop(ctx);
  serving_ = {};
  if (grpc_) grpc_->Shutdown();
  grpc_.reset();
  wire_.reset();
  rollback_.reset();
  engine_.reset();
  leases_.reset();
  indexes_.reset();
  tokens_.reset();
  Error err = serve_err_;
  if (db_) {
    if (Error cerr = db_->Close(); cerr && !err) err = cerr;
  }
  return err;
}

TestServer::~TestServer() { (void)static_cast<bool>(Stop(platform::sync::Context::Background())); }

int RunTestServer(int argc, char** argv) {
  TestServerOptions opts;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      opts.dir = argv[++i];
    } else if (a == "--token-file" && i + 1 < argc) {
      opts.token_file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --dir DIR [--token-file FILE]\n", argv[0]);
      return 2;
    }
  }
  if (opts.dir.empty()) {
    std::fprintf(stderr, "usage: %s --dir DIR [--token-file FILE]\n", argv[0]);
    return 2;
  }
  auto srv = TestServer::Start(opts);
  if (!srv) {
    std::fprintf(stderr, "start: %s\n", srv.error().Message().c_str());
    return 1;
  }
  std::cout << "grpc " << (*srv)->grpc_port() << "\nwire " << (*srv)->wire_port() << "\nready\n"
            << std::flush;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  if (Error err = (*srv)->Stop(platform::sync::Context::Background()); err) {
    std::fprintf(stderr, "stop: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace korvane::grpcapi::testing
