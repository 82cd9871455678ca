// Serves rpc::MethodTables over gRPC: every method of the tables is registered raw and
// asynchronous, and the calls are taken from a few completion queues, each polled by one
// thread at a time. Calls go through the interceptor when one is given; names no table holds
// go to the interceptor too (without one they answer code 12). Quick methods (reads answered
// from memory) run on the polling thread between the queue's other completions. Every other
// unary handler may block (a synced commit, a lease wait): its thread hands the queue on to
// another and runs it, at most kMaxUnaryWorkers at once, further calls waiting for one of
// them to end. Streams run on a pool of at most kMaxStreamWorkers threads; streams past the
// cap wait for a thread. Trailers a failed handler set travel with its status.
//
// Thread-safety: Start, port and Shutdown belong to one owner thread; calls are
// served concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/rpc/method_table.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"

namespace korvane::grpcapi {

inline constexpr size_t kMaxUnaryWorkers = 1024;
// Calls of asynchronous methods (answered from their commit's completion) in flight at once.
inline constexpr size_t kMaxAsyncCalls = 8192;
inline constexpr size_t kMaxStreamWorkers = 4096;

// How the server listens and treats its connections; the defaults are gRPC's own.
struct Options {
  // PEM certificate chain and private key; both empty: plaintext. TLS 1.2 is the lowest
  // version gRPC accepts.
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // Ping a connection idle this long, close it when no answer comes within the timeout; 0
  // leaves gRPC's defaults.
  std::chrono::milliseconds keepalive_time{0};
  std::chrono::milliseconds keepalive_timeout{0};
  // Clients pinging more often than this are told off and cut; 0 leaves gRPC's default.
  std::chrono::milliseconds min_client_ping_interval{0};
  // Whether clients may ping while they have no call open.
  bool permit_pings_without_calls = false;
  // Largest request message in bytes; 0 leaves gRPC's default (4 MiB).
  int max_receive_message_bytes = 0;
};

class Server {
 public:
  // Starts serving the tables on `address` ("127.0.0.1:0" picks a free port); a
  // name is looked up in the tables in order. Tables and interceptor must stay
  // unchanged and outlive the server; interceptor may be nullptr.
  static platform::Result<std::unique_ptr<Server>> Start(
      std::vector<const rpc::MethodTable*> tables, const std::string& address,
      rpc::Interceptor* interceptor = nullptr, const Options& options = {});
  static platform::Result<std::unique_ptr<Server>> Start(const rpc::MethodTable& table,
                                                         const std::string& address) {
    return Start(std::vector<const rpc::MethodTable*>{&table}, address);
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Shuts down if still serving.
  ~Server();

  // The port the server listens on.
  int port() const { return port_; }

  // Ends every server stream at once with UNAVAILABLE "server is shutting down", and so every
  // stream that starts from now on; unary calls go on. Streams never end by themselves, so a
  // graceful stop begins here. Safe from any thread; idempotent.
  void EndStreams();

  // Cancels the calls in flight, waits for them and for their stream threads. Idempotent.
  void Shutdown();
  // Ends the streams (EndStreams), takes no new calls and lets the unary calls in flight
  // finish until deadline, then cancels the rest; returns once every call and worker has
  // ended. Idempotent.
  void Shutdown(std::chrono::system_clock::time_point deadline);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl, int port);

  std::unique_ptr<Impl> impl_;
  int port_;
};

// Sends gRPC's and protobuf's own log lines, which they would write to standard error in
// formats of their own, through log (which drops what is below its level): gRPC's with
// "component" grpc and "at" (file:line), protobuf's with "component" protobuf, at most one a
// second, since a client can make one for every message it sends (a string field holding
// invalid UTF-8). Process-wide: the last call wins; nullptr gives the libraries their own
// again, which must happen before log's destination closes.
void RouteLibraryLogs(std::shared_ptr<platform::logging::Logger> log);

// Has gRPC poll each completion queue's connections on that queue's own thread (its poll()
// engine), unless GRPC_POLL_STRATEGY names an engine already. gRPC's default engine lets one
// thread of the whole process wait for the sockets and hands that role to the next waiting
// thread with a wake-up for every event, so every call pays a cross-thread wake-up or two,
// and queues polled by their own threads do not. It changes the process's environment, which
// gRPC reads once when it starts: call it first in main, before any thread or gRPC object
// exists; later calls change nothing.
void PollQueuesOnTheirOwnThreads();

}  // namespace korvane::grpcapi
