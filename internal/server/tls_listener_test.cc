#include "internal/server/tls_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/server/tls.h"
#include "platform/testutil/testutil.h"
#include "platform/testutil/tls.h"

namespace korvane::server {
namespace {

// A TLS client that, once connected, sends one byte and then reads up to `want` bytes, 64 KiB
// every 10 ms, until the server closes or fails the connection.
struct SlowReader {
  explicit SlowReader(int port, size_t want) {
    thread = std::jthread([this, port, want] { Run(port, want); });
  }

  void Run(int port, size_t want) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};  // a read that never ends fails instead
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 && SSL_write(ssl, "x", 1) == 1) {
      std::vector<char> buf(64 << 10);
      for (int i = 0; i < 100000 && got < want; i++) {
        int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }

  std::atomic<size_t> got{0};
  std::jthread thread;
};

TEST(TLSListenerTest, AWriteIsBoundedAsAWhole) {
  // The peer takes 64 KiB every 10 ms, so no single wait for the socket is long, but 64 MiB
  // take it seconds: the write passes its deadline instead of finishing.
  platform::testutil::TempDir dir;
  ASSERT_OK(testutil::WriteSelfSignedCertificate(dir.Join("cert.pem"), dir.Join("key.pem")));
  auto tls = LoadTLS(dir.Join("cert.pem"), dir.Join("key.pem"));
  ASSERT_OK(tls);
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_OK(l);
  const int port = l->port();
  TLSListener listener(std::move(*l), tls->ctx);
  const std::string data(64 << 20, 'd');
  SlowReader peer(port, data.size());
  auto conn = listener.Accept();
  ASSERT_OK(conn);
  (*conn)->SetReadTimeout(std::chrono::seconds(60));
  char one;
  ASSERT_OK((*conn)->Read(std::span<char>(&one, 1)));
  (*conn)->SetWriteTimeout(std::chrono::milliseconds(1500));
  Error err = (*conn)->Write(data);
  (*conn)->Close();
  peer.thread.join();
  ASSERT_TRUE(err) << "the peer took all " << peer.got.load() << " bytes";
  EXPECT_EQ(err.Message(), "write: i/o timeout");
  EXPECT_LT(peer.got.load(), data.size());
}

TEST(TLSListenerTest, AReadDeadlineBoundsATrickle) {
  // The peer sends a byte every 100 ms, each long before a per-wait time-out would end, but
  // the deadline a second ahead ends the reading of them.
  platform::testutil::TempDir dir;
  ASSERT_OK(testutil::WriteSelfSignedCertificate(dir.Join("cert.pem"), dir.Join("key.pem")));
  auto tls = LoadTLS(dir.Join("cert.pem"), dir.Join("key.pem"));
  ASSERT_OK(tls);
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_OK(l);
  const int port = l->port();
  TLSListener listener(std::move(*l), tls->ctx);
  constexpr int kBytes = 40;
  std::atomic<bool> stop{false};
  std::jthread peer([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
      for (int i = 0; i < kBytes && !stop.load() && SSL_write(ssl, "x", 1) == 1; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  });
  auto conn = listener.Accept();
  ASSERT_OK(conn);
  (*conn)->SetReadTimeout(std::chrono::seconds(60));
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  int got = 0;
  Error end;
  for (int i = 0; i <= kBytes; i++) {
    char one;
    auto n = (*conn)->Read(std::span<char>(&one, 1));
    if (!n) {
      end = n.error();
      break;
    }
    got++;
  }
  stop.store(true);
  ASSERT_TRUE(end);
  EXPECT_EQ(end.Message(), "read: i/o timeout");
  EXPECT_LT(got, kBytes);
  (*conn)->Close();
}

}  // namespace
}  // namespace korvane::server
