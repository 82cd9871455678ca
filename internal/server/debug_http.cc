/*
 * Accepts connections on one thread and gives each admitted one a thread that reads the headers,
 * calls the handler, writes the answer and closes. The acceptor, the connection threads and Close
 * share conns_ and closed_ under mu_. A connection thread needs mu_ to finish, so joining one
 * while holding it is allowed only once its done flag is set. Finished entries are removed when
 * the next connection arrives, or by Close.
 */
#include "internal/server/debug_http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korvane::server {

namespace {

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

// Waits until fd is ready for events or the deadline passes.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew in each round, so an interrupted poll does not extend the wait. Less than a
    // millisecond left rounds down to 0 and counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    // A hang-up or error counts as ready too: the recv or send that follows then reports it.
    return rc > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

void WriteAll(int fd, std::string_view data, std::chrono::milliseconds limit) {
  auto deadline = limit.count() > 0 ? std::chrono::steady_clock::now() + limit
                                    : std::chrono::steady_clock::time_point::max();
  while (!data.empty()) {
    if (!WaitFor(fd, POLLOUT, deadline)) return;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. Failures are not reported; the rest of the answer is dropped.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

DebugHTTP::DebugHTTP(Listener listener, Handler handler, std::chrono::milliseconds read_header,
                     std::chrono::milliseconds write)
    : handler_(std::move(handler)),
      read_header_(read_header),
      write_(write),
      address_(listener.address()),
      listen_fd_(listener.Release()) {
  // Started in the body, when the members that Accept reads are initialised.
  acceptor_ = std::jthread([this] { Accept(); });
}

void DebugHTTP::Accept() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        std::lock_guard l(mu_);
        if (closed_) return;
        continue;
      }
      return;  // the listener was shut down
    }
    std::lock_guard l(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      it = it->done ? conns_.erase(it) : std::next(it);  // erasing joins the finished thread
    }
    // Close may have gone through conns_ between the accept and this lock; it would not have seen
    // this connection, so it is closed here.
    if (closed_ || conns_.size() >= kMaxConnections) {
      ::close(fd);
      if (closed_) return;
      continue;
    }
    // A list keeps its elements in place, so the reference the thread captures stays valid while
    // others are added or erased.
    Conn& c = conns_.emplace_back();
    c.fd = fd;
    c.thread = std::jthread([this, &c] {
      Serve(c.fd);
      // Closing and setting done happen under one lock, so that Close never shuts down a
      // descriptor number that has since been reused.
      std::lock_guard inner(mu_);
      ::close(c.fd);
      c.done = true;
    });
  }
}

void DebugHTTP::Serve(int fd) {
  // One deadline covers the whole header, so sending it byte by byte gains no time. Zero does not
  // mean unlimited here, as it does for the write limit: the first wait fails.
  auto deadline = std::chrono::steady_clock::now() + read_header_;
  std::string in;
  size_t end = std::string::npos;
  char buf[4096];
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    // Checked before reading on, so the buffer may pass the limit by one read: at 65536 bytes up
    // to 4096 more are taken.
    if (in.size() > kMaxHeaderBytes) {
      WriteAll(fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n",
               write_);
      return;
    }
    if (!WaitFor(fd, POLLIN, deadline)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  std::string_view line(in.data(), in.find("\r\n"));
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  DebugResponse resp;
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
    resp.status = 400;
    resp.body = "bad request line\n";
  } else {
    DebugRequest req;
    req.method = std::string(line.substr(0, sp1));
    // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, so the target is the 12
    // characters from 4, split into path "/metrics" and query "x=1".
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    resp = handler_(req);
    if (req.method == "HEAD") resp.body.clear();
  }
  std::string head =
      "HTTP/1.1 " + std::to_string(resp.status) + " " + std::string(StatusText(resp.status)) +
      "\r\nContent-Type: " + resp.content_type +
      "\r\nContent-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  WriteAll(fd, head + resp.body, write_);
  ::shutdown(fd, SHUT_WR);
}

void DebugHTTP::Close() {
  std::list<Conn> conns;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    // Wakes the acceptor, which then sees closed_.
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (auto& c : conns_) {
      if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // Joined without mu_, which the acceptor takes itself, and before the listening descriptor is
  // closed, so that accept4 cannot run on a reused number.
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard l(mu_);
    conns.swap(conns_);
  }
  // Destroying the entries joins their threads. It happens outside the lock because they take mu_
  // to finish.
  conns.clear();
}

}  // namespace korvane::server
