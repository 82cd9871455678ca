// A small HTTP/1.1 server for the profiling and metrics listeners: one request per connection,
// answered and closed. These listeners are restricted to loopback and private addresses and see
// a scrape every few seconds, so a thread per connection (at most kMaxConnections at once, more
// are closed unanswered) is simpler than an event loop and costs nothing.
//
// Thread-safety: Close may be called from any thread, once or more; the handler runs on the
// connection threads concurrently and must be thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/listener.h"

namespace korvane::server {

struct DebugRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", undecoded
};

struct DebugResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class DebugHTTP {
 public:
  static constexpr int kMaxConnections = 64;
  static constexpr size_t kMaxHeaderBytes = 65536;

  using Handler = std::function<DebugResponse(const DebugRequest&)>;
  // Serves listener on a thread of its own. read_header: the limit for a request's headers;
  // write: for the answer (0: none).
  DebugHTTP(Listener listener, Handler handler, std::chrono::milliseconds read_header,
            std::chrono::milliseconds write);
  ~DebugHTTP() { Close(); }
  DebugHTTP(const DebugHTTP&) = delete;
  DebugHTTP& operator=(const DebugHTTP&) = delete;

  const std::string& address() const { return address_; }
  // Stops accepting, cuts the open connections and joins every thread.
  void Close();

 private:
  void Accept();
  void Serve(int fd);

  const Handler handler_;
  const std::chrono::milliseconds read_header_;
  const std::chrono::milliseconds write_;
  const std::string address_;
  int listen_fd_;
  std::mutex mu_;
  bool closed_ = false;
  struct Conn {
    int fd;
    std::jthread thread;
    bool done = false;
  };
  std::list<Conn> conns_;
  std::jthread acceptor_;
};

}  // namespace korvane::server
