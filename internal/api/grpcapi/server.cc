#include "internal/api/grpcapi/server.h"

#include <absl/synchronization/mutex.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/proto_buffer_writer.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "internal/api/fastpb/fastpb.h"
#include "internal/api/rpc/worker_pool.h"

namespace korvane::grpcapi {
namespace {

namespace sync = platform::sync;
using rpc::Message;

grpc::Status ToGrpc(const rpc::Status& st) {
  return grpc::Status(static_cast<grpc::StatusCode>(st.code()), st.message());
}

// The wire's decoder, so that the same bytes are accepted, or refused with the same status,
// on both transports. A message in one slice, as small ones arrive, is decoded in place.
rpc::Status Parse(const grpc::ByteBuffer& buffer, Message& message) {
  std::string joined;
  std::string_view data;
  grpc::Slice single;
  if (buffer.TrySingleSlice(&single).ok()) {
    data = std::string_view(reinterpret_cast<const char*>(single.begin()), single.size());
  } else {
    std::vector<grpc::Slice> slices;
    if (grpc::Status st = buffer.Dump(&slices); !st.ok()) {
      return rpc::Status(rpc::StatusCode::kInvalidArgument,
                         "malformed request: " + st.error_message());
    }
    joined.reserve(buffer.Length());
    for (const grpc::Slice& s : slices) {
      joined.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    data = joined;
  }
  if (platform::Error err = fastpb::Unmarshal(data, message); err) {
    return rpc::Status(rpc::StatusCode::kInvalidArgument, "malformed request: " + err.Message());
  }
  return rpc::Status();
}

rpc::Status Serialize(const Message& message, grpc::ByteBuffer& buffer) {
  bool own = false;
  grpc::Status st = grpc::SerializationTraits<Message>::Serialize(message, &buffer, &own);
  if (!st.ok()) {
    return rpc::Status(rpc::StatusCode::kInternal,
                       "response does not encode: " + st.error_message());
  }
  return rpc::Status();
}

sync::Context CallContextFor(const grpc::ServerContext& ctx) {
  auto deadline = ctx.deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) {
    return sync::Context::WithCancel(sync::Context::Background());
  }
  auto left = deadline - std::chrono::system_clock::now();
  return sync::Context::WithDeadline(
      sync::Context::Background(),
      sync::Clock::now() + std::chrono::duration_cast<sync::Clock::duration>(left));
}

void FillCall(const grpc::ServerContext& ctx, const std::string& method, rpc::CallContext& call) {
  call.method = method;
  call.peer = ctx.peer();
  call.metadata.reserve(ctx.client_metadata().size());
  for (const auto& [key, value] : ctx.client_metadata()) {
    call.metadata.emplace_back(std::string(key.data(), key.size()),
                               std::string(value.data(), value.size()));
  }
  call.ctx = CallContextFor(ctx);
}

// The messages of one stream that may wait behind its write in flight.
constexpr size_t kMaxQueuedWrites = 64;
constexpr size_t kMaxQueuedBytes = size_t{1} << 20;

// Calls waiting for a client, per method and completion queue. A call that arrives while none
// waits is held by gRPC until one is requested again, which happens as each one starts.
constexpr int kWaitingCallsPerMethod = 4;

// Every served method, raw (requests and responses as bytes) and asynchronous, index i being
// the server's i-th method. gRPC reads a call's single request before it hands the call over,
// so a unary call costs one completion to start and one to finish.
class TableService final : public grpc::Service {
 public:
  explicit TableService(const std::vector<const rpc::Method*>& methods) {
    for (size_t i = 0; i < methods.size(); i++) {
      const rpc::Method* m = methods[i];
      AddMethod(new grpc::internal::RpcServiceMethod(
          m->full_name.c_str(),
          m->server_streaming() ? grpc::internal::RpcMethod::SERVER_STREAMING
                                : grpc::internal::RpcMethod::NORMAL_RPC,
          nullptr));
      MarkMethodRaw(static_cast<int>(i));
    }
  }

  void RequestUnary(int index, grpc::ServerContext* ctx, grpc::ByteBuffer* request,
                    grpc::ServerAsyncResponseWriter<grpc::ByteBuffer>* responder,
                    grpc::ServerCompletionQueue* cq, void* tag) {
    RequestAsyncUnary(index, ctx, request, responder, cq, cq, tag);
  }

  void RequestStream(int index, grpc::ServerContext* ctx, grpc::ByteBuffer* request,
                     grpc::ServerAsyncWriter<grpc::ByteBuffer>* writer,
                     grpc::ServerCompletionQueue* cq, void* tag) {
    RequestAsyncServerStreaming(index, ctx, request, writer, cq, cq, tag);
  }
};

class StreamCall;
class UnaryCall;

// The unary calls that may block, run by the threads that took them from their queues, at most
// kMaxUnaryWorkers at once; further ones wait for one of those threads.
class Blocking {
 public:
  // True: the caller runs c now. False: c waits, and a thread that ends its call runs it.
  bool Admit(UnaryCall* c) {
    std::lock_guard lock(mu_);
    if (running_ < kMaxUnaryWorkers) {
      running_++;
      return true;
    }
    waiting_.push_back(c);
    return false;
  }
  // The next waiting call for a thread that ended one, or nullptr: the thread is done.
  UnaryCall* Next() {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      running_--;
      return nullptr;
    }
    UnaryCall* c = waiting_.front();
    waiting_.pop_front();
    return c;
  }

 private:
  std::mutex mu_;
  size_t running_ = 0;              // guarded by mu_
  std::deque<UnaryCall*> waiting_;  // guarded by mu_
};

struct Shared {
  std::vector<const rpc::MethodTable*> tables;
  std::vector<const rpc::Method*> served;  // the service's methods by index
  rpc::Interceptor* interceptor = nullptr;
  // Threads that poll a completion queue, or run a call that may block after handing their
  // queue on to another: one per queue, plus the blocking calls.
  std::unique_ptr<rpc::WorkerPool> pollers;
  Blocking blocking;
  // Calls of methods with an asynchronous form started and not yet answered, on either path.
  // A call alone takes the blocking path: its thread syncs the log itself, with no wake-up of
  // another, where an answer from a completion would wake one. Past kMaxAsyncCalls a call
  // takes it too, so that what waits in memory stays bounded.
  std::atomic<size_t> async_calls{0};
  rpc::WorkerPool streams{kMaxStreamWorkers};
  std::unique_ptr<TableService> service;
  grpc::AsyncGenericService unknown;  // every name no table holds
  // Set when the server stops: calls that end request no successor.
  std::atomic<bool> stopping{false};

  // The streams whose handlers run, so that a shutdown can end them: they never end by
  // themselves, and a graceful stop would otherwise wait its whole limit for them.
  std::mutex streams_mu;
  std::unordered_set<StreamCall*> open_streams;  // guarded by streams_mu
  bool ending_streams = false;                   // guarded by streams_mu

  // The call objects alive. A call may still start an operation on its queue until it is
  // deleted, and one started on a queue that was shut down aborts the process: a stop shuts
  // the queues down only once this is zero.
  std::atomic<int64_t> calls{0};
  std::mutex calls_mu;
  std::condition_variable calls_gone;
};

// A call's part in the completion queues: each operation it starts comes back as its tag.
class Call {
 public:
  explicit Call(Shared& shared) : shared_calls_(shared) {
    shared_calls_.calls.fetch_add(1, std::memory_order_relaxed);
  }
  virtual ~Call() {
    if (shared_calls_.calls.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(shared_calls_.calls_mu);
      shared_calls_.calls_gone.notify_all();
    }
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // False: this thread handed its queue on to another and polls it no more.
  virtual bool Proceed(int op, bool ok) = 0;

 protected:
  // Drops one of the tags still to come; the last one deletes the call.
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // The tags still to come once the call started: its finish, and for a call that watches
  // for cancellation its end.
  std::atomic<int> refs_{0};

 private:
  Shared& shared_calls_;
};

struct Tag {
  Call* call;
  int op;
  bool Deliver(bool ok) const { return call->Proceed(op, ok); }
};

enum Op { kStarted, kFinished, kDone, kWritten, kHeaderSent };

// Takes the completions of cq until it is shut down, or until the thread hands it on.
void Poll(Shared& shared, grpc::ServerCompletionQueue* cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) {
    if (!static_cast<Tag*>(tag)->Deliver(ok)) return;
  }
}

// One unary call, run by the thread that took it from its queue. A quick method runs between
// the queue's other completions; any other may block (a synced commit, a lease wait), so its
// thread first hands the queue on to another thread: the call itself waits for no thread to
// wake up. Either answers by finishing the call directly.
class UnaryCall final : public Call {
 public:
  UnaryCall(Shared& shared, int index, grpc::ServerCompletionQueue* cq)
      : Call(shared), shared_(shared), index_(index), method_(*shared.served[index]), cq_(cq) {
    // A quick call ends before a cancellation could reach it.
    if (!method_.quick) ctx_.AsyncNotifyWhenDone(&done_tag_);
    shared_.service->RequestUnary(index_, &ctx_, &request_buffer_, &responder_, cq_, &started_tag_);
  }

  bool Proceed(int op, bool ok) override {
    switch (op) {
      case kStarted:
        return Start(ok);
      case kDone:
        if (ctx_.IsCancelled()) call_.ctx.Cancel();
        Release();
        return true;
      default:
        Release();
        return true;
    }
  }

  // Runs the blocking calls this thread is given until none waits. REQUIRES: admitted.
  static void RunBlocking(Shared& shared, UnaryCall* c) {
    // Bounded: each turn ends a call, and the waiting ones are bounded by the pending calls.
    while (c != nullptr) {
      c->Run();  // c may be gone once it returns
      c = shared.blocking.Next();
    }
  }

 private:
  bool Start(bool ok) {
    if (!ok) {  // the server stops: this call never started, so no other tag comes
      delete this;
      return true;
    }
    if (!shared_.stopping.load(std::memory_order_relaxed)) new UnaryCall(shared_, index_, cq_);
    refs_.store(method_.quick ? 1 : 2, std::memory_order_relaxed);
    started_ = std::chrono::steady_clock::now();
    FillCall(ctx_, method_.full_name, call_);
    request_ = method_.NewRequest();
    rpc::Status st = Parse(request_buffer_, *request_);
    request_buffer_.Clear();
    if (!st.ok()) {
      FinishWith(st);
      return true;
    }
    if (method_.quick) {
      Run();
      return true;
    }
    if (method_.async_unary != nullptr) {
      const size_t before = shared_.async_calls.fetch_add(1, std::memory_order_relaxed);
      if (before > 0 && before < kMaxAsyncCalls) {
        StartAsync();
        return true;
      }
      counted_ = true;
    }
    if (!shared_.blocking.Admit(this)) return true;  // a thread that ends its call runs it
    Shared& shared = shared_;
    grpc::ServerCompletionQueue* cq = cq_;
    shared.pollers->Spawn([&shared, cq] { Poll(shared, cq); });
    RunBlocking(shared, this);
    return false;
  }

  void Run() {
    std::unique_ptr<Message> response = method_.NewResponse();
    rpc::Status st = shared_.interceptor != nullptr
                         ? shared_.interceptor->Unary(call_, method_, *request_, *response)
                         : method_.CallUnary(call_, *request_, *response);
    if (st.ok()) st = Serialize(*response, response_buffer_);
    method_.latency->Record(std::chrono::steady_clock::now() - started_);
    // Uncounted before the answer: the client's next call must find this one over.
    if (counted_) shared_.async_calls.fetch_sub(1, std::memory_order_relaxed);
    // The call may be gone once it is finished: nothing below touches it.
    if (st.ok()) {
      responder_.Finish(response_buffer_, grpc::Status::OK, &finished_tag_);
    } else {
      FinishWith(st);
    }
  }

  // Started on this thread and finished from the call's completion, which may run on the
  // store's completion thread: a Finish only queues its operation.
  void StartAsync() {
    response_ = method_.NewResponse();
    rpc::UnaryDone done = [this](rpc::Status st) {
      if (st.ok()) st = Serialize(*response_, response_buffer_);
      method_.latency->Record(std::chrono::steady_clock::now() - started_);
      shared_.async_calls.fetch_sub(1, std::memory_order_relaxed);
      // The call may be gone once it is finished: nothing below touches it.
      if (st.ok()) {
        responder_.Finish(response_buffer_, grpc::Status::OK, &finished_tag_);
      } else {
        FinishWith(st);
      }
    };
    if (shared_.interceptor != nullptr) {
      shared_.interceptor->UnaryAsync(call_, method_, *request_, *response_, std::move(done));
    } else {
      method_.StartUnary(call_, *request_, *response_, std::move(done));
    }
  }

  void FinishWith(const rpc::Status& st) {
    for (const auto& [k, v] : call_.trailers) ctx_.AddTrailingMetadata(k, v);
    responder_.FinishWithError(ToGrpc(st), &finished_tag_);
  }

  Shared& shared_;
  const int index_;
  const rpc::Method& method_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncResponseWriter<grpc::ByteBuffer> responder_{&ctx_};
  grpc::ByteBuffer request_buffer_;
  grpc::ByteBuffer response_buffer_;
  std::unique_ptr<Message> request_;
  std::unique_ptr<Message> response_;  // an asynchronous call's
  bool counted_ = false;               // counted in async_calls, and run on the blocking path
  rpc::CallContext call_;
  std::chrono::steady_clock::time_point started_;
  Tag started_tag_{this, kStarted};
  Tag finished_tag_{this, kFinished};
  Tag done_tag_{this, kDone};
};

// One server stream: its handler runs on a stream worker for as long as the stream lasts.
class StreamCall final : public Call, public rpc::ServerStream {
 public:
  StreamCall(Shared& shared, int index, grpc::ServerCompletionQueue* cq)
      : Call(shared), shared_(shared), index_(index), method_(*shared.served[index]), cq_(cq) {
    ctx_.AsyncNotifyWhenDone(&done_tag_);
    shared_.service->RequestStream(index_, &ctx_, &request_buffer_, &writer_, cq_, &started_tag_);
  }

  bool Proceed(int op, bool ok) override {
    switch (op) {
      case kStarted:
        Start(ok);
        break;
      case kWritten:
        OnWriteDone(ok);
        break;
      case kHeaderSent:
        OnSendInitialMetadataDone(ok);
        break;
      case kDone:
        if (ctx_.IsCancelled()) call_.ctx.Cancel();
        Release();
        break;
      default:
        Release();
        break;
    }
    return true;
  }

  static grpc::Status ShuttingDown() {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down");
  }

  // Ends the stream for a shutdown: its handler sees the call cancelled and returns, and the
  // client is told why. REQUIRES: shared_.streams_mu is held and the stream is open.
  void EndForShutdownLocked() {
    ended_for_shutdown_ = true;
    call_.ctx.Cancel();
  }

  // Called from the stream thread only. One write is in flight at a time and a few more wait
  // behind it, so the stream thread goes back to its work instead of sleeping until each write
  // completes; a client that stops reading holds it at the bound.
  bool Send(const Message& message) override {
    grpc::ByteBuffer buf;
    if (!Serialize(message, buf).ok()) return false;
    header_sent_ = true;  // the first message carries the headers
    const size_t bytes = buf.Length();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] {
      return write_failed_ || queued_.empty() ||
             (queued_.size() < kMaxQueuedWrites && queued_bytes_ < kMaxQueuedBytes);
    });
    if (write_failed_) return false;
    if (write_pending_) {
      queued_.push_back(std::move(buf));
      queued_bytes_ += bytes;
      return true;
    }
    write_pending_ = true;
    response_buffer_ = std::move(buf);
    lock.unlock();
    writer_.Write(response_buffer_, &written_tag_);
    return true;
  }

  bool SendHeader() override {
    if (header_sent_) return true;
    header_sent_ = true;
    {
      std::lock_guard lock(mu_);
      if (write_failed_) return false;
      header_pending_ = true;
    }
    writer_.SendInitialMetadata(&header_tag_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !header_pending_; });
    return !write_failed_;
  }

 private:
  void Start(bool ok) {
    if (!ok) {
      delete this;
      return;
    }
    if (!shared_.stopping.load(std::memory_order_relaxed)) new StreamCall(shared_, index_, cq_);
    refs_.store(2, std::memory_order_relaxed);
    started_ = std::chrono::steady_clock::now();
    FillCall(ctx_, method_.full_name, call_);
    request_ = method_.NewRequest();
    rpc::Status st = Parse(request_buffer_, *request_);
    request_buffer_.Clear();
    if (!st.ok()) {
      FinishWith(st);
      return;
    }
    {
      std::lock_guard lock(shared_.streams_mu);
      if (!shared_.ending_streams) {
        shared_.open_streams.insert(this);
        shared_.streams.Spawn([this] { Run(); });
        return;
      }
    }
    writer_.Finish(ShuttingDown(), &finished_tag_);
  }

  void OnSendInitialMetadataDone(bool ok) {
    std::lock_guard lock(mu_);
    header_pending_ = false;
    if (!ok) write_failed_ = true;
    cv_.notify_all();
  }

  void OnWriteDone(bool ok) {
    {
      std::lock_guard lock(mu_);
      if (!ok) {
        write_failed_ = true;
        queued_.clear();
        queued_bytes_ = 0;
      }
      if (queued_.empty()) {
        write_pending_ = false;
      } else {
        response_buffer_ = std::move(queued_.front());
        queued_.pop_front();
        queued_bytes_ -= std::min(queued_bytes_, response_buffer_.Length());
      }
      cv_.notify_all();
      if (!write_pending_) return;
    }
    writer_.Write(response_buffer_, &written_tag_);
  }

  // Returns once every message sent has been written or the stream has failed.
  void Drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !write_pending_; });
  }

  void Run() {
    rpc::Status st = shared_.interceptor != nullptr
                         ? shared_.interceptor->Stream(call_, method_, *request_, *this)
                         : method_.CallStream(call_, *request_, *this);
    method_.latency->Record(std::chrono::steady_clock::now() - started_);
    Drain();  // no Finish while a write is in flight
    bool ended_for_shutdown;
    {
      std::lock_guard lock(shared_.streams_mu);
      shared_.open_streams.erase(this);
      ended_for_shutdown = ended_for_shutdown_;
    }
    // After Finish the call may be deleted at any time: nothing below touches it.
    if (ended_for_shutdown) {
      writer_.Finish(ShuttingDown(), &finished_tag_);
    } else {
      FinishWith(st);
    }
  }

  void FinishWith(const rpc::Status& st) {
    if (!st.ok()) {
      for (const auto& [k, v] : call_.trailers) ctx_.AddTrailingMetadata(k, v);
    }
    writer_.Finish(ToGrpc(st), &finished_tag_);
  }

  Shared& shared_;
  const int index_;
  const rpc::Method& method_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncWriter<grpc::ByteBuffer> writer_{&ctx_};
  grpc::ByteBuffer request_buffer_;
  std::unique_ptr<Message> request_;
  rpc::CallContext call_;
  std::chrono::steady_clock::time_point started_;
  bool header_sent_ = false;         // stream thread only
  bool ended_for_shutdown_ = false;  // guarded by shared_.streams_mu

  std::mutex mu_;
  std::condition_variable cv_;
  grpc::ByteBuffer response_buffer_;     // the write in flight
  bool write_pending_ = false;           // a write is in flight
  std::deque<grpc::ByteBuffer> queued_;  // behind it
  size_t queued_bytes_ = 0;
  bool header_pending_ = false;
  bool write_failed_ = false;

  Tag started_tag_{this, kStarted};
  Tag finished_tag_{this, kFinished};
  Tag done_tag_{this, kDone};
  Tag written_tag_{this, kWritten};
  Tag header_tag_{this, kHeaderSent};
};

// A call of a name that no table holds: answered at once, from the interceptor when there is
// one.
class UnknownCall final : public Call {
 public:
  UnknownCall(Shared& shared, grpc::ServerCompletionQueue* cq)
      : Call(shared), shared_(shared), cq_(cq) {
    shared_.unknown.RequestCall(&ctx_, &stream_, cq_, cq_, &started_tag_);
  }

  bool Proceed(int op, bool ok) override {
    if (op != kStarted || !ok) {
      delete this;
      return true;
    }
    if (!shared_.stopping.load(std::memory_order_relaxed)) new UnknownCall(shared_, cq_);
    FillCall(ctx_, ctx_.method(), call_);
    rpc::Status st =
        shared_.interceptor != nullptr
            ? shared_.interceptor->Unknown(call_)
            : rpc::Status(rpc::StatusCode::kUnimplemented, "unknown method " + ctx_.method());
    for (const auto& [k, v] : call_.trailers) ctx_.AddTrailingMetadata(k, v);
    stream_.Finish(ToGrpc(st), &finished_tag_);
    return true;
  }

 private:
  Shared& shared_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::GenericServerContext ctx_;
  grpc::GenericServerAsyncReaderWriter stream_{&ctx_};
  rpc::CallContext call_;
  Tag started_tag_{this, kStarted};
  Tag finished_tag_{this, kFinished};
};

// Completion queues, each polled by one thread at a time. A connection stays with the queue
// that accepted it, and with gRPC's poll engine (PollQueuesOnTheirOwnThreads) each queue's
// thread polls its connections itself, so queues serve in parallel without waking each other.
// Under the default engine, where one process-wide poller is handed from thread to thread,
// every queue more costs wake-ups instead. Half the cores the process may run on, two to eight.
size_t CompletionThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
  return std::clamp<size_t>(cpus / 2, 2, 8);
}

}  // namespace

struct Server::Impl {
  Shared shared;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs;
  std::unique_ptr<grpc::Server> server;  // destroyed before the queues and the services
  bool shut_down = false;
};

platform::Result<std::unique_ptr<Server>> Server::Start(std::vector<const rpc::MethodTable*> tables,
                                                        const std::string& address,
                                                        rpc::Interceptor* interceptor,
                                                        const Options& options) {
  // gRPC's library takes its mutexes with the cycle check of debugging builds, which costs a
  // graph lookup per lock; the server's own locks have their tests.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  auto impl = std::make_unique<Impl>();
  Shared& shared = impl->shared;
  shared.tables = std::move(tables);
  shared.interceptor = interceptor;
  {
    std::unordered_set<std::string_view> names;
    for (const rpc::MethodTable* t : shared.tables) {
      for (const rpc::Method& m : t->methods()) {
        // The first table holding a name serves it.
        if (names.insert(m.full_name).second) shared.served.push_back(&m);
      }
    }
  }
  shared.service = std::make_unique<TableService>(shared.served);
  grpc::ServerBuilder builder;
  int port = 0;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!options.tls_cert_pem.empty() || !options.tls_key_pem.empty()) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({options.tls_key_pem, options.tls_cert_pem});
    creds = grpc::SslServerCredentials(ssl);
  }
  builder.AddListeningPort(address, creds, &port);
  // Without this gRPC binds with SO_REUSEPORT, and a second server on a busy port would share
  // it silently instead of failing.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  auto ms = [](std::chrono::milliseconds d) { return static_cast<int>(d.count()); };
  if (options.keepalive_time.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, ms(options.keepalive_time));
  }
  if (options.keepalive_timeout.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ms(options.keepalive_timeout));
  }
  if (options.min_client_ping_interval.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                               ms(options.min_client_ping_interval));
  }
  if (options.permit_pings_without_calls) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  }
  if (options.max_receive_message_bytes > 0) {
    builder.SetMaxReceiveMessageSize(options.max_receive_message_bytes);
  }
  builder.RegisterService(shared.service.get());
  builder.RegisterAsyncGenericService(&shared.unknown);
  const size_t threads = CompletionThreads();
  for (size_t i = 0; i < threads; i++) impl->cqs.push_back(builder.AddCompletionQueue());
  impl->server = builder.BuildAndStart();
  if (impl->server == nullptr || port == 0) {
    impl->server.reset();
    for (auto& cq : impl->cqs) {
      cq->Shutdown();
      Poll(shared, cq.get());  // drains
    }
    return platform::Unexpected(
        platform::errors::Newf("grpc: cannot listen on %s", address.c_str()));
  }
  for (auto& cq : impl->cqs) {
    for (size_t i = 0; i < shared.served.size(); i++) {
      for (int n = 0; n < kWaitingCallsPerMethod; n++) {
        if (shared.served[i]->server_streaming()) {
          new StreamCall(shared, static_cast<int>(i), cq.get());
        } else {
          new UnaryCall(shared, static_cast<int>(i), cq.get());
        }
      }
    }
    new UnknownCall(shared, cq.get());
  }
  shared.pollers = std::make_unique<rpc::WorkerPool>(kMaxUnaryWorkers + impl->cqs.size() + 1);
  for (auto& cq : impl->cqs) {
    shared.pollers->Spawn([&shared, cq = cq.get()] { Poll(shared, cq); });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl), port));
}

Server::Server(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

Server::~Server() { Shutdown(); }

// An immediate deadline cancels the calls in flight; their handlers see the
// context cancelled or a failed send, return, and their threads end.
void Server::Shutdown() { Shutdown(std::chrono::system_clock::now()); }

void Server::EndStreams() {
  Shared& s = impl_->shared;
  std::lock_guard lock(s.streams_mu);
  s.ending_streams = true;
  for (StreamCall* r : s.open_streams) r->EndForShutdownLocked();
}

void Server::Shutdown(std::chrono::system_clock::time_point deadline) {
  if (impl_->shut_down) return;
  EndStreams();
  impl_->shut_down = true;
  impl_->shared.stopping.store(true);
  // The completion threads go on while the calls in flight end: their finishes come to them.
  impl_->server->Shutdown(deadline);
  impl_->server->Wait();
  impl_->shared.streams.Close();
  {
    // The cancelled calls' handlers see their contexts end and finish; the bound is for one
    // that does not, which then meets a queue shut down.
    Shared& s = impl_->shared;
    std::unique_lock lock(s.calls_mu);
    if (!s.calls_gone.wait_for(lock, std::chrono::seconds(60),
                               [&] { return s.calls.load(std::memory_order_acquire) == 0; })) {
      gpr_log(GPR_ERROR, "grpc: %lld calls still running 60 s after the stop",
              static_cast<long long>(s.calls.load()));
    }
  }
  for (auto& cq : impl_->cqs) cq->Shutdown();
  impl_->shared.pollers->Close();  // the queues drain, and the threads that polled them end
}

namespace {

namespace logging = platform::logging;

struct LibraryLogs {
  std::mutex mu;
  std::shared_ptr<logging::Logger> log;  // guarded by mu
  google::protobuf::LogHandler* protobuf_default = nullptr;
  bool installed = false;  // guarded by mu
  logging::PerSecondLimit protobuf_limit{1};
};

// Never destroyed: library threads may log while the process exits.
LibraryLogs& Logs() {
  static LibraryLogs* l = new LibraryLogs;
  return *l;
}

std::shared_ptr<logging::Logger> CurrentLog() {
  std::lock_guard g(Logs().mu);
  return Logs().log;
}

std::string_view BaseName(const char* file) {
  std::string_view f = file != nullptr ? file : "";
  size_t slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

void FromGrpc(gpr_log_func_args* args) {
  std::shared_ptr<logging::Logger> log = CurrentLog();
  if (log == nullptr) {
    // gRPC's own function is not public: its form, without the time.
    std::fprintf(stderr, "%s %s:%d] %s\n", gpr_log_severity_string(args->severity),
                 std::string(BaseName(args->file)).c_str(), args->line,
                 args->message != nullptr ? args->message : "");
    return;
  }
  logging::Level level = logging::Level::kError;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = logging::Level::kDebug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = logging::Level::kInfo;
  if (!log->Enabled(level)) return;
  const std::string at = std::string(BaseName(args->file)) + ":" + std::to_string(args->line);
  const logging::Attr attrs[] = {logging::Str("component", "grpc"), logging::Str("at", at)};
  log->Log(level, args->message != nullptr ? args->message : "", attrs);
}

void FromProtobuf(google::protobuf::LogLevel pb_level, const char*, int,
                  const std::string& message) {
  std::shared_ptr<logging::Logger> log = CurrentLog();
  if (log == nullptr) return;
  logging::Level level = logging::Level::kError;
  if (pb_level == google::protobuf::LOGLEVEL_INFO) level = logging::Level::kInfo;
  if (pb_level == google::protobuf::LOGLEVEL_WARNING) level = logging::Level::kWarn;
  if (!log->Enabled(level)) return;
  const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  if (!Logs().protobuf_limit.Allow(second)) return;
  const logging::Attr attrs[] = {logging::Str("component", "protobuf")};
  log->Log(level, message, attrs);
}

}  // namespace

void PollQueuesOnTheirOwnThreads() {
  if (grpc_is_initialized() != 0) return;
  // 0: an engine the operator chose stays.
  (void)setenv("GRPC_POLL_STRATEGY", "poll", 0);
}

void RouteLibraryLogs(std::shared_ptr<logging::Logger> log) {
  LibraryLogs& l = Logs();
  std::lock_guard g(l.mu);
  l.log = std::move(log);
  if (l.log != nullptr && !l.installed) {
    gpr_set_log_function(FromGrpc);  // stays: without a logger it writes standard error
    l.protobuf_default = google::protobuf::SetLogHandler(FromProtobuf);
    l.installed = true;
  } else if (l.log == nullptr && l.installed) {
    google::protobuf::SetLogHandler(l.protobuf_default);
    l.installed = false;
  }
}

}  // namespace korvane::grpcapi
