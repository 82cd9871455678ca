/*
 * Turns a host:port text into a listening TCP socket owned by a movable object. Listen resolves
 * the host, tries the addresses in turn and keeps the first that can be bound and listened on,
 * with its address as the kernel reports it. A descriptor of -1 means that nothing is owned.
 */
#include "internal/server/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/config/config.h"

namespace korvane::server {

namespace errors = platform::errors;

// IPv6 hosts get brackets, as in "[::1]:8080", to keep the port apart. Another family, or a length
// too short for its type, gives an empty text and port 0.
std::string SockaddrText(const void* sa, unsigned len, int* port) {
  char host[INET6_ADDRSTRLEN] = {};
  int p = 0;
  std::string out;
  auto* generic = static_cast<const sockaddr*>(sa);
  if (generic->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* in = static_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    p = ntohs(in->sin_port);
    out = std::string(host) + ":" + std::to_string(p);
  } else if (generic->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* in6 = static_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    p = ntohs(in6->sin6_port);
    out = "[" + std::string(host) + "]:" + std::to_string(p);
  }
  if (port != nullptr) *port = p;
  return out;
}

Result<Listener> Listener::Listen(const std::string& address) {
  auto fail = [&](Error e) {
    return platform::Unexpected(errors::Wrapf(e, "listen on %s", address.c_str()));
  };
  config::detail::HostPort hp;
  if (!config::detail::SplitHostPort(address, hp)) {
    return fail(errors::New("must be host:port"));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With no host, AI_PASSIVE yields the wildcard address; AI_NUMERICSERV rejects service names, so
  // the port must be a number.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(),
                         hp.port.empty() ? "0" : hp.port.c_str(), &hints, &res);
  if (rc != 0) return fail(errors::Newf("lookup %s: %s", hp.host.c_str(), gai_strerror(rc)));
  Error last;
  // Each address that fails replaces the one before; only the last reason is told.
  auto note = [&last](Error e) {
    (void)last.ok();
    last = std::move(e);
  };
  Listener l;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      note(errors::FromErrno(errno, "socket"));
      continue;
    }
    // Lets a restarted server bind while old connections linger in TIME_WAIT; a port that
    // another process listens on still fails.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // The error is built before close, which could overwrite errno.
      note(errors::FromErrno(errno, "bind"));
      ::close(fd);
      continue;
    }
    if (::listen(fd, 1024) != 0) {
      note(errors::FromErrno(errno, "listen"));
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    l.fd_ = fd;
    l.bound_ = SockaddrText(&ss, len, &l.port_);
    break;
  }
  ::freeaddrinfo(res);
  if (!l.open()) return fail(last ? last : errors::New("no address"));
  return l;
}

// The source is left with -1, so closing it later does not touch the descriptor that moved.
Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), bound_(std::move(o.bound_)), port_(o.port_) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this check, assigning an object to itself would close its own socket.
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    bound_ = std::move(o.bound_);
    port_ = o.port_;
  }
  return *this;
}

// The caller takes over closing the descriptor; the address text and port stay behind.
int Listener::Release() { return std::exchange(fd_, -1); }

void Listener::Close() {
  // The member becomes -1 as the descriptor is handed to close, so a second Close does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace korvane::server
