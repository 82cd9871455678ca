// The API over TLS, driven by real clients that trust only a certificate made for the test:
// curl, a WebSocket client, clients of a refused TLS version, plain HTTP on the TLS port, and
// handshakes that fail or never come.
#include "platform/testutil/tls.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/api/httpapi/test_server.h"
#include "platform/testutil/source_dir.h"
#include "platform/testutil/testutil.h"

namespace korvane::httpapi::testing {
namespace {

// Output of a shell command, standard error included, and its exit status.
std::string Shell(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return "cannot run " + cmd;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  if (rc != nullptr) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// A connection to the port that has sent nothing; a bounded wait on its reads, so that a test
// fails instead of hanging when the server never closes it.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{60, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Everything the server sends until it closes; "timed out" when it does not.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "timed out";
    return out;
  }
}

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = dir_.Join("cert.pem");
    std::string key = dir_.Join("key.pem");
    ASSERT_OK(korvane::testutil::WriteSelfSignedCertificate(cert_, key));
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), cert_.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
    TestServerOptions o;
    o.dir = dir_.Mkdir("server");
    o.tls = ctx;
    // Short, so that a connection that never starts its handshake is seen to be closed.
    o.header_timeout = std::chrono::seconds(2);
    auto s = TestServer::Start(o);
    ASSERT_OK(s);
    srv_ = std::move(*s);
    https_ = "https://127.0.0.1:" + std::to_string(srv_->port());
  }
  void TearDown() override {
    if (srv_) {
      EXPECT_OK(srv_->Shutdown());
    }
  }
  // curl over https with the certificate: the body, then a line with the status.
  std::string Curl(const std::string& args, const std::string& path) {
    return Shell("curl -sS --max-time 60 --cacert '" + cert_ + "' -w '\\n%{http_code}' " + args +
                 " '" + https_ + path + "'");
  }
  static bool HaveCurl() { return Shell("command -v curl") != ""; }

  platform::testutil::TempDir dir_;
  std::string cert_;
  std::unique_ptr<TestServer> srv_;
  std::string https_;
};

TEST_F(TLSTest, CurlOverHTTPS) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is missing";
  EXPECT_EQ(Curl("", "/v1/health"), "{\"status\":\"ok\"}\n\n200");
  const std::string auth = "-H 'Authorization: Bearer " + srv_->Token("admin") + "' ";
  std::string put =
      Curl(auth + "-X PATCH -d '{\"set\":{\"a\":1}}'", "/v1/collections/game/world/records/w1");
  EXPECT_TRUE(put.ends_with("\n200")) << put;
  std::string got = Curl(auth, "/v1/collections/game/world/records/w1");
  EXPECT_TRUE(got.ends_with("\n200")) << got;
  EXPECT_NE(got.find("\"fields\":{\"a\":1}"), std::string::npos) << got;
  // Without a token the TLS session answers as the plain server does.
  EXPECT_TRUE(Curl("", "/v1/collections/game/world/records/w1").ends_with("\n401"));
  // A client that speaks plain HTTP to the port is told so and disconnected.
  std::string plain = Shell("curl -sS --max-time 60 -w '\\n%{http_code}' 'http://127.0.0.1:" +
                            std::to_string(srv_->port()) + "/v1/health'");
  EXPECT_EQ(plain, "Client sent an HTTP request to an HTTPS server.\n\n400");
}

TEST_F(TLSTest, RefusedVersionsAndFailedHandshakesEndOnlyTheirConnection) {
  using korvane::testutil::TryTLSHandshake;
  const int port = srv_->port();
  // Open through every case below: a handshake that never starts holds up nobody else.
  int silent = Connect(port);
  EXPECT_THAT(TryTLSHandshake(port, TLS1_1_VERSION, TLS1_1_VERSION),
              ::testing::HasSubstr("alert protocol version"));
  EXPECT_EQ(TryTLSHandshake(port, TLS1_2_VERSION, TLS1_2_VERSION), "");
  EXPECT_EQ(TryTLSHandshake(port, TLS1_3_VERSION, TLS1_3_VERSION), "");
  struct Case {
    const char* what;
    std::string bytes;
    std::string answer;
  } cases[] = {
      {"plain request", "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"},
      {"request cut short", "POST /v1",
       "HTTP/1.0 400 Bad Request\r\n\r\n"
       "Client sent an HTTP request to an HTTPS server.\n"},
      {"not a record", std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8), ""},
      {"record cut short", "\x16\x03\x01", ""},
  };
  for (const Case& c : cases) {
    int fd = Connect(port);
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    std::string got = ReadToEnd(fd);
    ::close(fd);
    // A TLS refusal may carry an alert record; it never carries HTTP.
    if (c.answer.empty()) {
      EXPECT_TRUE(got.empty() || got[0] == '\x15') << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.what;
    }
  }
  EXPECT_EQ(TryTLSHandshake(port, TLS1_2_VERSION, TLS1_3_VERSION), "");
  // The silent one is closed once its header time has passed.
  EXPECT_EQ(ReadToEnd(silent), "");
  ::close(silent);
}

TEST_F(TLSTest, WebSocketOverTLS) {
  const char* python = std::getenv("KORVANE_PYTHON");
  if (python == nullptr || *python == '\0') GTEST_SKIP() << "KORVANE_PYTHON not set";
  int rc = 0;
  std::string out = Shell(std::string(python) + " '" + platform::testutil::SourceDir() +
                              "/internal/api/httpapi/peer_wss.py' " + std::to_string(srv_->port()) +
                              " '" + cert_ + "' " + srv_->Token("api") + " " + srv_->Token("admin"),
                          &rc);
  if (rc == 77) GTEST_SKIP() << out;
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(out.ends_with("ok\n")) << out;
}

}  // namespace
}  // namespace korvane::httpapi::testing
