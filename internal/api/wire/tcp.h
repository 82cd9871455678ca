// TCP listeners and connections of the wire server, over POSIX sockets.
//
// Thread-safety: a connection is read by one thread and written by one thread at a time;
// CloseRead and Close may be called from any thread while another blocks in Read or Write (a
// blocked Read then returns the end of input). A listener's Close wakes a blocked Accept.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "internal/api/wire/frame.h"

namespace korvane::wire {

class TcpConn final : public Conn {
 public:
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<size_t> Read(std::span<char> buf) override;
  [[nodiscard]] Error Write(std::string_view data) override;
  Result<size_t> WriteNow(std::string_view data) override;
  void SetReadTimeout(std::chrono::milliseconds timeout) override;
  void SetWriteTimeout(std::chrono::milliseconds timeout) override;
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override;
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  void CloseRead() override;
  void Close() override;

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  // Bounds each Write as a whole; 0: none. Relaxed: a plain setting, read at each write.
  std::atomic<int64_t> write_timeout_ms_{0};
  // The read deadline in steady-clock nanoseconds; 0: none. Relaxed, as the write time-out.
  std::atomic<int64_t> read_deadline_ns_{0};
  std::string remote_, local_;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection, or the error that ends accepting (after Close: errors::Closed-like
  // "use of closed listener").
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  virtual void Close() = 0;
  virtual std::string Addr() const = 0;
};

class TcpListener final : public Listener {
 public:
  // "127.0.0.1:0" picks a free port; "[::1]:0" and ":port" (all addresses) work too.
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& address);
  ~TcpListener() override;

  Result<std::unique_ptr<Conn>> Accept() override;
  void Close() override;
  std::string Addr() const override { return addr_; }
  int Port() const { return port_; }

 private:
  TcpListener(int fd, std::string addr, int port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  int fd_;
  std::atomic<bool> closed_{false};
  std::string addr_;
  int port_;
};

// A client connection, for tests and the load client.
Result<std::unique_ptr<TcpConn>> Dial(const std::string& address);

}  // namespace korvane::wire
