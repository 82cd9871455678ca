// The test server with both transports over one method table and one authenticator, driven by
// the real peers: Python gRPC, Node gRPC and an independent Python wire client. Each script
// prints "ok"; a peer that is missing skips its test with the reason (exit status 77).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/api/grpcapi/test_server.h"
#include "platform/testutil/testutil.h"

namespace korvane::grpcapi {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_file_ = dir_.Join("admin-token");
    testing::TestServerOptions opts;
    opts.dir = dir_.path();
    opts.token_file = token_file_;
    auto srv = testing::TestServer::Start(opts);
    ASSERT_OK(srv);
    srv_ = std::move(*srv);
  }
  void TearDown() override {
    if (srv_) {
      EXPECT_OK(srv_->Stop(platform::sync::Context::Background()));
    }
  }

  // Runs the peer's command with the ports and the token file appended; a script that exits
  // with 77 names the peer that is missing.
  void Expect(const std::string& cmd) {
    const std::string full = cmd + " " + std::to_string(srv_->grpc_port()) + " " +
                             std::to_string(srv_->wire_port()) + " " + Quoted(token_file_) +
                             " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 4096> buf;
    while (size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    const int status = pclose(pipe);
    const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (rc == 77) GTEST_SKIP() << out;
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "ok\n");
  }
  std::string Python(const char* script) {
    return "PYTHONDONTWRITEBYTECODE=1 " + Quoted(Env("KORVANE_PYTHON")) + " " +
           Quoted(Env("KORVANE_SOURCE_DIR") + "/internal/api/grpcapi/" + script) + " " +
           Quoted(Env("KORVANE_BINARY_DIR") + "/pygen");
  }
  bool Configured() const {
    return !Env("KORVANE_SOURCE_DIR").empty() && !Env("KORVANE_BINARY_DIR").empty() &&
           !Env("KORVANE_PYTHON").empty();
  }

  platform::testutil::TempDir dir_;
  std::string token_file_;
  std::unique_ptr<testing::TestServer> srv_;
};

TEST_F(EndToEndTest, TheAdminTokenFileIsTheOwnersAlone) {
  struct stat st {};
  ASSERT_EQ(::stat(token_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A reopened store keeps its tokens and makes no second file.
  ASSERT_OK(srv_->Stop(platform::sync::Context::Background()));
  ASSERT_EQ(::unlink(token_file_.c_str()), 0);
  testing::TestServerOptions opts;
  opts.dir = dir_.path();
  opts.token_file = token_file_;
  auto srv = testing::TestServer::Start(opts);
  ASSERT_OK(srv);
  srv_ = std::move(*srv);
  EXPECT_NE(::stat(token_file_.c_str(), &st), 0);
  EXPECT_EQ(srv_->tokens()->List().size(), 1u);
}

TEST_F(EndToEndTest, PythonGrpcAndWire) {
  if (!Configured()) GTEST_SKIP() << "the Python peer is not configured";
  Expect(Python("e2e_client.py"));
}

TEST_F(EndToEndTest, IndependentWireClient) {
  if (!Configured()) GTEST_SKIP() << "the Python peer is not configured";
  Expect(Python("wire_peer.py") + " " + Quoted(Env("KORVANE_SOURCE_DIR") + "/proto"));
}

TEST_F(EndToEndTest, NodeGrpc) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is missing";
  if (!Configured()) GTEST_SKIP() << "the source directory is not configured";
  const std::string src = Env("KORVANE_SOURCE_DIR");
  Expect("node " + Quoted(src + "/internal/api/grpcapi/peer_grpc.js") + " " +
         Quoted(src + "/scripts/npm/node_modules") + " " + Quoted(src + "/proto"));
}

}  // namespace
}  // namespace korvane::grpcapi
