// The wire protocol's server: accepts connections, runs each one's handshake, reads its frames
// and runs unary and server-streaming calls through the method table and the interceptor that
// the gRPC server uses too, writing the answers back through a per-connection write combiner.
//
// Bounds: per connection at most 512 unary calls (reading pauses while all slots are taken),
// 256 streams and request_budget bytes of requests in flight; per server server_request_budget
// bytes of requests in flight over all connections. A request is held against both, first as
// the body read so far (bodies grow as their bytes arrive), then as its decoded message until
// its call ends; one that does not fit is read, dropped and refused with code 8 naming the
// budget. Per server at most max_conns connections, and max_conns_per_host from one client
// host, counted from accept (handshakes included); reading and calls run on one pool of at
// most max_workers reusable threads (a call that finds none waits for one), each connection on
// a thread of its own. A combined write that takes longer than write_timeout as a whole fails
// the connection, so a peer that stops reading, or reads a trickle, frees its calls.
//
// Thread-safety: the method table is filled before Serve and read-only afterwards. Serve may run
// on several threads (one per listener); Stop from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/api/rpc/method_table.h"
#include "internal/api/rpc/worker_pool.h"
#include "internal/api/wire/frame.h"
#include "internal/api/wire/handshake.h"
#include "internal/api/wire/tcp.h"
#include "internal/latency/hist.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"

namespace korvane::wire {

inline constexpr size_t kMaxUnaryCalls = 512;
inline constexpr size_t kMaxStreams = 256;
inline constexpr size_t kMaxQueuedFrames = 512;
inline constexpr uint64_t kRequestBudget = 64ull << 20;
// The server-wide budget without a memory limit, and the least one under a limit: a request of
// the largest frame, body and decoded message, fits in it.
inline constexpr uint64_t kServerRequestBudget = 256ull << 20;
inline constexpr uint64_t kMinServerRequestBudget = 40ull << 20;

// The server-wide request budget for the process's memory budget (0: none): an eighth of it,
// at least kMinServerRequestBudget; kServerRequestBudget without one.
uint64_t ServerRequestBudget(int64_t memory_budget);

struct ServerOptions {
  // Runs around every call (authentication, metrics, error mapping); nullptr calls handlers
  // directly.
  rpc::Interceptor* interceptor = nullptr;
  // The handshake's token check, instance id and version.
  Options handshake;
  // nullptr: nothing is logged.
  std::shared_ptr<platform::logging::Logger> log;
  // A unary call taking at least this long is logged, at most 10 lines a second; 0 disables.
  std::chrono::nanoseconds slow_call{0};
  size_t max_workers = 8192;
  size_t max_conns = 10000;
  size_t max_conns_per_host = 100;
  std::chrono::milliseconds write_timeout{30000};
  // Bytes of requests in flight on one connection, and on the whole server.
  uint64_t request_budget = kRequestBudget;
  uint64_t server_request_budget = kServerRequestBudget;
  // Unix seconds for the slow-call budget; empty: the system clock.
  std::function<int64_t()> now_s;
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Register services through Registrar(server.methods()) before serving.
  rpc::MethodTable& methods() { return methods_; }

  // Accepts connections until Stop; no error after Stop, else the accept error that ended it.
  [[nodiscard]] Error Serve(Listener& listener);

  // Stops accepting, lets unary calls in flight answer, cancels streams, and returns once every
  // connection task has ended; when ctx ends first the sockets are closed at once (it still
  // waits for the tasks).
  void Stop(const platform::sync::Context& ctx);

  // "wire calls" with the latency of every unary call, then each method that served a call.
  std::string LatencyText() const;

  // Open connections, and bytes of requests held against the server's budget; for tests.
  size_t Connections() const;
  uint64_t RequestBytes() const { return requests_.used(); }
  const rpc::WorkerPool& pool() const { return pool_; }

  class Connection;

 private:
  friend class Connection;
  bool SlowBudget();
  const rpc::Method* MethodAt(uint16_t index) const {
    return index < methods_.size() ? &methods_.methods()[index] : nullptr;
  }

  const ServerOptions opts_;
  ByteBudget requests_;
  rpc::MethodTable methods_;
  latency::Hist calls_;
  platform::logging::PerSecondLimit slow_lines_{10};
  // Calls of methods with an asynchronous form in flight, on either path. A call alone runs on
  // its worker, which syncs the log itself with no wake-up of another thread; calls that
  // overlap are answered from their commit's completion.
  std::atomic<size_t> async_calls_{0};
  rpc::WorkerPool pool_;
  rpc::WorkerPool conn_threads_;

  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  std::vector<Listener*> listeners_;
  std::unordered_set<std::shared_ptr<Connection>> conns_;
  std::unordered_map<std::string, size_t> per_host_;
  size_t tasks_ = 0;
  bool closing_ = false;
};

}  // namespace korvane::wire
