/*
 * Opens, accepts and drives stream sockets. Listen and Dial resolve a host:port text into a list
 * of addresses, try them in order and wrap the first descriptor that works, which the resulting
 * object owns until its destructor. Read with a deadline and Write alternate non-blocking attempts
 * with poll, so one limit covers the whole operation. Closing takes two steps: Close shuts the
 * socket down, which wakes blocked threads, and destruction releases the descriptor, so the object
 * must outlive the calls still running on it.
 */
#include "internal/api/wire/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane::wire {
namespace {

namespace errors = platform::errors;

// IPv6 text goes in brackets so that the port's colon stands apart: port 80 on ::1 gives [::1]:80,
// a form SplitHostPort can take apart again.
std::string AddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "unknown";
}

std::string Peer(int fd, bool remote) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = remote ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? AddrText(ss) : "unknown";
}

// Reads errno, so it has to run before another call can overwrite the value.
Error Errno(const char* what) { return errors::Newf("%s: %s", what, std::strerror(errno)); }

// Splits "host:port", "[v6]:port" and ":port".
bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  // The last colon splits: [::1]:80 gives [::1] and 80, and the brackets come off below. For :80
  // the host is empty.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return true;
}

// On success the caller owns the list and must pass it to freeaddrinfo on every path out.
Result<addrinfo*> Resolve(const std::string& address, bool passive) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return platform::Unexpected(errors::Newf("address %s: missing port", address.c_str()));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  // An empty host becomes null, which getaddrinfo turns into the wildcard address with AI_PASSIVE
  // and into loopback without it. Listening on :80 thus covers all addresses, while dialling :80
  // reaches this machine.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return platform::Unexpected(errors::Newf("address %s: %s", address.c_str(), gai_strerror(rc)));
  }
  return res;
}

void SetTimeout(int fd, int opt, std::chrono::milliseconds timeout) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. Zero in both fields switches the socket's time-out off.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  (void)setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

}  // namespace

// Takes ownership of fd. Both address texts are read once here, so they stay available after the
// peer has gone or Close has run.
TcpConn::TcpConn(int fd) : fd_(fd), remote_(Peer(fd, true)), local_(Peer(fd, false)) {
  int one = 1;
  (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpConn::~TcpConn() { ::close(fd_); }

Result<size_t> TcpConn::Read(std::span<char> buf) {
  for (;;) {
    int flags = 0;
    // Loaded on each pass, so a deadline changed during a wait counts from the next pass. Without
    // one, recv blocks under the socket's own time-out.
    if (const int64_t deadline = read_deadline_ns_.load(std::memory_order_relaxed); deadline != 0) {
      // The receive time-out restarts with every byte that arrives, so a deadline waits in
      // poll for what it has left and then takes only what is there.
      const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
      // Rounding up makes 0.3 ms poll for 1 ms; rounded down to 0 it would report a time-out
      // early.
      const int64_t left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) return platform::Unexpected(errors::Newf("read: i/o timeout"));
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
      if (rc < 0 && errno != EINTR) return platform::Unexpected(Errno("read: poll"));
      // Neither a signal nor an expired poll ends the read here: the next pass recomputes what is
      // left and reports the time-out.
      if (rc <= 0) continue;
      flags = MSG_DONTWAIT;
    }
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), flags);
    if (n > 0) return static_cast<size_t>(n);
    // Zero means the peer finished sending or the read side was shut down. recv also returns 0 for
    // an empty buf, so callers need to pass room for at least one byte.
    if (n == 0) return platform::Unexpected(errors::EOF_());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (flags != 0) continue;  // woken for nothing: wait again within the deadline
      return platform::Unexpected(errors::Newf("read: i/o timeout"));
    }
    return platform::Unexpected(Errno("read"));
  }
}

// Sends until the socket buffer is full and returns the count taken, which may be 0 or less than
// data.size(); the rest stays with the caller. An error is returned in place of the count.
Result<size_t> TcpConn::WriteNow(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the default SIGPIPE
    // would end the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return platform::Unexpected(Errno("write"));
  }
  return done;
}

Error TcpConn::Write(std::string_view data) {
  // One deadline for the whole write: a peer that reads a trickle would renew a per-send
  // time-out with every few bytes it takes.
  const int64_t limit = write_timeout_ms_.load(std::memory_order_relaxed);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // -1 makes poll wait without end, for a limit of 0. Otherwise the time left is worked out
      // anew for each wait: with a limit of 5000 ms and 4000 ms gone, the next wait gets at most
      // 1000 ms.
      int wait = -1;
      if (limit > 0) {
        const int64_t left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return errors::Newf("write: i/o timeout");
        wait = static_cast<int>(std::min<int64_t>(left, 1 << 30));
      }
      pollfd p{fd_, POLLOUT, 0};
      // Ready, hung up or closed by Close: the next send tells which.
      if (::poll(&p, 1, wait) < 0 && errno != EINTR) return Errno("write: poll");
      continue;
    }
    return Errno("write");
  }
  return Error();
}

void TcpConn::SetReadTimeout(std::chrono::milliseconds timeout) {
  SetTimeout(fd_, SO_RCVTIMEO, timeout);
}

void TcpConn::SetWriteTimeout(std::chrono::milliseconds timeout) {
  write_timeout_ms_.store(timeout.count(), std::memory_order_relaxed);
}

void TcpConn::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  // A deadline at the clock's epoch itself would read as none; it has passed anyway.
  read_deadline_ns_.store(
      deadline == std::chrono::steady_clock::time_point{} ? 0 : std::max<int64_t>(ns, 1),
      std::memory_order_relaxed);
}

// Ends only the receiving half. closed_ stays false, so a later Close still shuts down both
// halves.
void TcpConn::CloseRead() { (void)::shutdown(fd_, SHUT_RD); }

void TcpConn::Close() {
  // The descriptor stays open until destruction, so a thread blocked on it never sees a
  // number reused by another file.
  if (!closed_.exchange(true)) (void)::shutdown(fd_, SHUT_RDWR);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& address) {
  auto res = Resolve(address, true);
  if (!res) return platform::Unexpected(res.error());
  std::string last = "no address";
  for (addrinfo* ai = *res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    freeaddrinfo(*res);
    // Asks the socket, not the request: after binding port 0 this yields the port the kernel
    // picked.
    std::string addr = Peer(fd, false);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return std::unique_ptr<TcpListener>(new TcpListener(fd, addr, port));
  }
  freeaddrinfo(*res);
  return platform::Unexpected(errors::Newf("listen on %s: %s", address.c_str(), last.c_str()));
}

TcpListener::~TcpListener() { ::close(fd_); }

Result<std::unique_ptr<Conn>> TcpListener::Accept() {
  for (;;) {
    if (closed_.load()) return platform::Unexpected(errors::New("use of closed listener"));
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Close may run between the check above and the return of accept4. The new connection is
      // then dropped, and the next pass returns the closed error.
      if (closed_.load()) {
        ::close(fd);
        continue;
      }
      return std::unique_ptr<Conn>(new TcpConn(fd));
    }
    // The shutdown in Close makes accept4 fail, so this check comes before errno is judged.
    if (closed_.load()) return platform::Unexpected(errors::New("use of closed listener"));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Running out of descriptors or memory gets a text of its own, as in "accept: i/o timeout: Too
    // many open files", which sets it apart from the failures below.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      return platform::Unexpected(errors::Newf("accept: i/o timeout: %s", std::strerror(errno)));
    }
    return platform::Unexpected(Errno("accept"));
  }
}

void TcpListener::Close() {
  // shutdown wakes a thread blocked in accept; the descriptor is closed at destruction.
  if (!closed_.exchange(true)) (void)::shutdown(fd_, SHUT_RDWR);
}

Result<std::unique_ptr<TcpConn>> Dial(const std::string& address) {
  auto res = Resolve(address, false);
  if (!res) return platform::Unexpected(res.error());
  std::string last = "no address";
  for (addrinfo* ai = *res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // connect blocks with no limit set here. A connected descriptor passes to the TcpConn; a
    // failed one is closed before the next address is tried.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      freeaddrinfo(*res);
      return std::make_unique<TcpConn>(fd);
    }
    last = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(*res);
  return platform::Unexpected(errors::Newf("dial %s: %s", address.c_str(), last.c_str()));
}

}  // namespace korvane::wire
