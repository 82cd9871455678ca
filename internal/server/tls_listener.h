// The wire protocol's listener with TLS: each accepted connection speaks TLS over a
// non-blocking socket. The handshake runs on the connection's first read, on the connection's
// own thread, so that a slow client never holds up accepting.
//
// A wire connection is read by one thread while another writes. OpenSSL does not allow two
// threads in one SSL object, so every SSL call takes the connection's lock, and waiting for the
// socket (poll) happens outside it.
//
// Thread-safety: as wire::Conn and wire::Listener require.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/api/wire/frame.h"
#include "internal/api/wire/tcp.h"
#include "internal/server/listener.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace korvane::server {

class TLSListener final : public wire::Listener {
 public:
  // Serves the open listener l with the server context ctx.
  TLSListener(server::Listener l, std::shared_ptr<SSL_CTX> ctx);
  ~TLSListener() override;
  TLSListener(const TLSListener&) = delete;
  TLSListener& operator=(const TLSListener&) = delete;

  Result<std::unique_ptr<wire::Conn>> Accept() override;
  void Close() override;
  std::string Addr() const override { return address_; }
  int Port() const { return port_; }

 private:
  const int fd_;
  const std::string address_;
  const int port_;
  const std::shared_ptr<SSL_CTX> ctx_;
  std::atomic<bool> closed_{false};
};

}  // namespace korvane::server
