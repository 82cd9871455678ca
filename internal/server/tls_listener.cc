#include "internal/server/tls_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

namespace korvane::server {

namespace errors = platform::errors;

namespace {

using Clock = std::chrono::steady_clock;

std::string Name(int fd, bool remote) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = remote ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? SockaddrText(&ss, len) : "unknown";
}

class TLSConn final : public wire::Conn {
 public:
  TLSConn(int fd, SSL* ssl)
      : fd_(fd), ssl_(ssl), remote_(Name(fd, true)), local_(Name(fd, false)) {}
  ~TLSConn() override {
    SSL_free(ssl_);
    ::close(fd_);
  }
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  Result<size_t> Read(std::span<char> buf) override {
    const int want = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
    // One bound for the whole read: a record sent a byte at a time would otherwise renew it
    // with every byte. A read deadline, when set, caps it.
    const int64_t limit = read_timeout_.load();
    std::optional<Clock::time_point> until;
    if (limit > 0) until = Clock::now() + std::chrono::milliseconds(limit);
    if (const int64_t d = read_deadline_ns_.load(); d != 0) {
      const auto deadline = Clock::time_point(std::chrono::nanoseconds(d));
      if (!until || deadline < *until) until = deadline;
    }
    for (;;) {
      if (read_closed_.load()) return platform::Unexpected(errors::EOF_());
      int n, code;
      {
        std::lock_guard l(mu_);
        n = SSL_read(ssl_, buf.data(), want);
        code = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
        if (n <= 0 && code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)
          ERR_clear_error();
      }
      if (n > 0) return static_cast<size_t>(n);
      if (code == SSL_ERROR_ZERO_RETURN) return platform::Unexpected(errors::EOF_());
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        if (Error e = Wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, "read"); e) {
          return platform::Unexpected(e);
        }
        continue;
      }
      // A peer that closes without a TLS close, or a closed connection, ends the input.
      if (code == SSL_ERROR_SYSCALL || closed_.load()) {
        return platform::Unexpected(errors::EOF_());
      }
      return platform::Unexpected(errors::New("read: tls: the connection failed"));
    }
  }

  Error Write(std::string_view data) override {
    // One deadline for the whole write, not one per wait: a peer that reads a trickle would
    // renew it with every few bytes it takes.
    const int64_t limit = write_timeout_.load();
    std::optional<Clock::time_point> until;
    if (limit > 0) until = Clock::now() + std::chrono::milliseconds(limit);
    while (!data.empty()) {
      if (closed_.load()) return errors::New("write: use of closed connection");
      const int want = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
      int n, code;
      {
        std::lock_guard l(mu_);
        n = SSL_write(ssl_, data.data(), want);
        code = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
        if (n <= 0 && code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)
          ERR_clear_error();
      }
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        if (Error e = Wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, "write"); e) {
          return e;
        }
        continue;
      }
      return errors::New("write: tls: the connection failed");
    }
    return Error();
  }

  void SetReadTimeout(std::chrono::milliseconds t) override { read_timeout_.store(t.count()); }
  void SetWriteTimeout(std::chrono::milliseconds t) override { write_timeout_.store(t.count()); }
  void SetReadDeadline(Clock::time_point deadline) override {
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    // A deadline at the clock's epoch itself would read as none; it has passed anyway.
    read_deadline_ns_.store(deadline == Clock::time_point{} ? 0 : std::max<int64_t>(ns, 1));
  }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

  void CloseRead() override {
    read_closed_.store(true);
    (void)::shutdown(fd_, SHUT_RD);  // wakes a read waiting in poll
  }
  void Close() override {
    // The descriptor stays open until destruction, so a thread blocked on it never sees a
    // number reused by another file.
    if (!closed_.exchange(true)) (void)::shutdown(fd_, SHUT_RDWR);
  }

 private:
  // Waits until the socket is ready for events, the deadline until passes (none: no bound),
  // or the connection closes.
  Error Wait(short events, std::optional<Clock::time_point> until, const char* what) {
    for (;;) {
      int wait = -1;
      if (until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        if (left <= 0) return errors::Newf("%s: i/o timeout", what);
        wait = static_cast<int>(std::min<int64_t>(left, 1 << 30));
      }
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, wait);
      if (rc > 0) return Error();  // ready, or hung up: the next SSL call tells which
      if (rc == 0) return errors::Newf("%s: i/o timeout", what);
      if (errno != EINTR) return errors::Newf("%s: poll: %s", what, std::strerror(errno));
    }
  }

  const int fd_;
  SSL* const ssl_;
  const std::string remote_, local_;
  std::mutex mu_;  // every SSL call on ssl_
  std::atomic<int64_t> read_timeout_{0}, write_timeout_{0};
  std::atomic<int64_t> read_deadline_ns_{0};  // steady-clock nanoseconds; 0: none
  std::atomic<bool> read_closed_{false}, closed_{false};
};

}  // namespace

TLSListener::TLSListener(server::Listener l, std::shared_ptr<SSL_CTX> ctx)
    : fd_(l.fd()), address_(l.address()), port_(l.port()), ctx_(std::move(ctx)) {
  (void)l.Release();
}

TLSListener::~TLSListener() { ::close(fd_); }

Result<std::unique_ptr<wire::Conn>> TLSListener::Accept() {
  for (;;) {
    if (closed_.load()) return platform::Unexpected(errors::New("use of closed listener"));
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (closed_.load()) {
        ::close(fd);
        continue;
      }
      int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* ssl = SSL_new(ctx_.get());
      if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        continue;  // out of memory for this one connection; the listener goes on
      }
      SSL_set_accept_state(ssl);
      return std::unique_ptr<wire::Conn>(new TLSConn(fd, ssl));
    }
    if (closed_.load()) return platform::Unexpected(errors::New("use of closed listener"));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      return platform::Unexpected(errors::Newf("accept: i/o timeout: %s", std::strerror(errno)));
    }
    return platform::Unexpected(errors::FromErrno(errno, "accept"));
  }
}

void TLSListener::Close() {
  // shutdown wakes a thread blocked in accept; the descriptor is closed at destruction.
  if (!closed_.exchange(true)) (void)::shutdown(fd_, SHUT_RDWR);
}

}  // namespace korvane::server
