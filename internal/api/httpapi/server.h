// The HTTP/1.1 server of the API: its listener, keep-alive connections, request limits, the
// blocking pool and the WebSocket connections.
//
// Connections, change-feed polls and WebSocket loops are coroutines on a few I/O threads, each
// connection on one thread's event loop for its life; an endpoint that may block (synced
// writes, directory reads) runs on the blocking pool and its connection resumes on its own loop
// when it returns. Limits: request headers within 10 s of their first byte
// and at most 64 KiB, a whole request within 30 s, an answer written within 30 s, 120 s for an
// idle keep-alive connection. A body over 4 MiB is refused as LIMIT_EXCEEDED without reading
// the rest, and the connection closes after the answer. With TLS a client that sends plain HTTP
// is answered 400 in plain text and disconnected; a failed handshake ends its connection only.
//
// Thread-safety: Start, port and Shutdown belong to one owner.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/api/httpapi/api.h"
#include "platform/errors/errors.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace korvane::httpapi {

struct ServerOptions {
  std::string address = "127.0.0.1:0";  // host:port; port 0 picks a free one
  // A listening socket opened by the caller, served instead of binding address; the server owns
  // it from Start on, also when Start fails.
  int listener_fd = -1;
  // When set, every connection speaks TLS with this server context (its certificate and
  // lowest version), shared with whoever else holds it. The handshake has the header timeout.
  std::shared_ptr<SSL_CTX> tls;
  // 0: one per processor the process may run on. Two threads saturate on parsing and sending
  // long before the cores do.
  int io_threads = 0;
  int blocking_threads = 64;
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds idle_timeout{120000};
  size_t max_header_bytes = 65536;
};

class Server {
 public:
  // api must outlive the server.
  static Result<std::unique_ptr<Server>> Start(API* api, ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // Cancels the API's base context (waiting polls end, WebSocket clients get 1001
  // "SHUTTING_DOWN"), stops accepting, lets requests in flight finish until the deadline and then
  // closes every connection; waits for the WebSocket connections and the threads. Idempotent.
  // The error tells that the deadline cut connections off.
  [[nodiscard]] Error Shutdown(std::chrono::milliseconds deadline = std::chrono::seconds(10));

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  static Result<std::unique_ptr<Server>> Run(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::httpapi
