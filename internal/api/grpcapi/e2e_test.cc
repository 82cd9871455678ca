// A loopback server with both transports over one method table and one authenticator, driven by
// a Python gRPC client and a plain-socket wire client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "internal/api/grpcapi/authenticator.h"
#include "internal/api/grpcapi/data_service.h"
#include "internal/api/grpcapi/health_service.h"
#include "internal/api/grpcapi/server.h"
#include "internal/api/grpcapi/services.h"
#include "internal/api/wire/history_service.h"
#include "internal/api/wire/lease_service.h"
#include "internal/api/wire/server.h"
#include "internal/engine/engine_test_util.h"

namespace korvane::grpcapi {
namespace {

class EndToEndTest : public engine::testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    auto tokens = auth::Store::Load(db_.get());
    ASSERT_OK(tokens);
    tokens_ = std::move(*tokens);
    gate_ = std::make_unique<auth::Gate>(tokens_.get());
    authn_ = std::make_unique<Authenticator>(gate_.get(), &requests_);

    wire::ServerOptions opts;
    opts.interceptor = authn_.get();
    opts.handshake.authenticate = [this](const std::string& token, const std::string& host) {
      auto p = gate_->Authenticate(token, host);
      return p ? wire::Status() : StatusOf(p.error());
    };
    opts.handshake.instance_id = "e2e";
    opts.handshake.version = "0.1.0";
    wire_ = std::make_unique<wire::Server>(std::move(opts));

    wire::Registrar reg(wire_->methods());
    info_ = std::make_shared<ServerService>("e2e", "0.1.0", "000000000000");
    wire::RegisterServerServiceServer(reg, info_);
    wire::RegisterMessageServiceServer(
        reg, std::make_shared<MessageService>(&broker_, tokens_.get(), nullptr));
    wire::RegisterDataServiceServer(
        reg,
        std::make_shared<DataService>(eng_.get(), authz::Data(eng_.get()), tokens_.get(), nullptr));
    wire::RegisterLeaseServiceServer(reg, std::make_shared<wire::LeaseServiceServer>());
    wire::RegisterAdminServiceServer(
        reg, std::make_shared<AdminService>(tokens_.get(), eng_.get(), nullptr, nullptr));
    wire::RegisterHistoryServiceServer(reg, std::make_shared<wire::HistoryServiceServer>());

    std::set<std::string> names;
    for (const wire::Method& m : wire_->methods().methods()) {
      names.insert(m.full_name.substr(1, m.full_name.rfind('/') - 1));
    }
    RegisterHealth(health_, std::make_shared<HealthService>(std::move(names)));
    auto grpc = Server::Start({&wire_->methods(), &health_}, "127.0.0.1:0", authn_.get());
    ASSERT_OK(grpc);
    grpc_ = std::move(*grpc);
    auto lis = wire::TcpListener::Listen("127.0.0.1:0");
    ASSERT_OK(lis);
    lis_ = std::move(*lis);
    info_->SetWirePort(static_cast<uint32_t>(lis_->Port()));
    serving_ = std::jthread([this] { serve_err_ = wire_->Serve(*lis_); });

    // The first admin token goes to a file only its owner reads; it is never printed.
    auto admin = tokens_->Create("admin", pb::ROLE_ADMIN);
    ASSERT_OK(admin);
    token_file_ = dir_.Join("admin-token");
    int fd = ::open(token_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    std::string line = admin->text + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
  }
  void TearDown() override {
    if (wire_) wire_->Stop(platform::sync::Context::Background());
    serving_ = {};
    if (grpc_) grpc_->Shutdown();
    grpc_.reset();
    wire_.reset();
    tokens_.reset();
    EngineFixture::TearDown();
  }

  pubsub::Broker broker_;
  metrics::Requests requests_;
  std::unique_ptr<auth::Store> tokens_;
  std::unique_ptr<auth::Gate> gate_;
  std::unique_ptr<Authenticator> authn_;
  std::shared_ptr<ServerService> info_;
  std::unique_ptr<wire::Server> wire_;
  wire::MethodTable health_;
  std::unique_ptr<Server> grpc_;
  std::unique_ptr<wire::TcpListener> lis_;
  std::jthread serving_;
  Error serve_err_;
  std::string token_file_;
};

TEST_F(EndToEndTest, PythonClientsOverBothTransports) {
  struct stat st {};
  ASSERT_EQ(::stat(token_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const char* src = std::getenv("KORVANE_SOURCE_DIR");
  const char* bin = std::getenv("KORVANE_BINARY_DIR");
  const char* python = std::getenv("KORVANE_PYTHON");
  if (!(src && bin && python)) GTEST_SKIP() << "the Python peer is not configured";
  std::string cmd = std::string("PYTHONDONTWRITEBYTECODE=1 '") + python + "' '" + src +
                    "/internal/api/grpcapi/e2e_client.py' '" + bin + "/pygen' " +
                    std::to_string(grpc_->port()) + " " + std::to_string(lis_->Port()) + " '" +
                    token_file_ + "' 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_EQ(output, "ok\n");
}

}  // namespace
}  // namespace korvane::grpcapi
