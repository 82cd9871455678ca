// A listening TCP socket, opened before anything is served so that a busy port fails the start
// with the address that failed.
//
// Not thread-safe: one owner; Close may be called from another thread only while nobody
// accepts (the serving loops take the descriptor and shut it down themselves).
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace korvane::server {

using platform::Error;
using platform::Result;

class Listener {
 public:
  Listener() = default;
  // "host:port", "[v6]:port" or ":port" (every interface); port 0 picks a free one.
  // Errors: "listen on <address>: ..." with the system's reason.
  static Result<Listener> Listen(const std::string& address);
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { Close(); }

  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The bound address, "127.0.0.1:7420" or "[::1]:7420".
  const std::string& address() const { return bound_; }
  int port() const { return port_; }
  // Hands the descriptor to a server that closes it.
  int Release();
  void Close();

 private:
  int fd_ = -1;
  std::string bound_;
  int port_ = 0;
};

// The text form of a socket address: "1.2.3.4:5" or "[::1]:5".
std::string SockaddrText(const void* sa, unsigned len, int* port = nullptr);

}  // namespace korvane::server
