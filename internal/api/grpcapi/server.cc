#include "internal/api/grpcapi/server.h"

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string_view>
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
// on both transports.
rpc::Status Parse(const grpc::ByteBuffer& buffer, Message& message) {
  grpc::Slice slice;
  if (grpc::Status st = buffer.DumpToSingleSlice(&slice); !st.ok()) {
    return rpc::Status(rpc::StatusCode::kInvalidArgument,
                       "malformed request: " + st.error_message());
  }
  std::string_view data(reinterpret_cast<const char*>(slice.begin()), slice.size());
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

sync::Context CallContextFor(const grpc::GenericCallbackServerContext& ctx) {
  auto deadline = ctx.deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) {
    return sync::Context::WithCancel(sync::Context::Background());
  }
  auto left = deadline - std::chrono::system_clock::now();
  return sync::Context::WithDeadline(
      sync::Context::Background(),
      sync::Clock::now() + std::chrono::duration_cast<sync::Clock::duration>(left));
}

class CallReactor;

// The messages of one stream that may wait behind its write in flight.
constexpr size_t kMaxQueuedWrites = 64;
constexpr size_t kMaxQueuedBytes = size_t{1} << 20;

struct Shared {
  std::vector<const rpc::MethodTable*> tables;
  rpc::Interceptor* interceptor = nullptr;
  rpc::WorkerPool unary{kMaxUnaryWorkers};
  rpc::WorkerPool streams{kMaxStreamWorkers};

  // The streams whose handlers run, so that a shutdown can end them: they never end by
  // themselves, and a graceful stop would otherwise wait its whole limit for them.
  std::mutex streams_mu;
  std::unordered_set<CallReactor*> open_streams;  // guarded by streams_mu
  bool ending_streams = false;                    // guarded by streams_mu

  const rpc::Method* Find(const std::string& name) const {
    for (const rpc::MethodTable* t : tables) {
      if (const rpc::Method* m = t->Find(name)) return m;
    }
    return nullptr;
  }
};

// One call: reads the single request message, then hands it to a pool thread
// that runs the handler and finishes the call.
class CallReactor final : public grpc::ServerGenericBidiReactor, public rpc::ServerStream {
 public:
  CallReactor(Shared& shared, grpc::GenericCallbackServerContext* ctx)
      : shared_(shared), ctx_(ctx), method_(shared.Find(ctx->method())) {
    call_.method = ctx->method();
    call_.peer = ctx->peer();
    for (const auto& [key, value] : ctx->client_metadata()) {
      call_.metadata.emplace_back(std::string(key.data(), key.size()),
                                  std::string(value.data(), value.size()));
    }
    call_.ctx = CallContextFor(*ctx);
    if (method_ == nullptr) {
      rpc::Status st =
          shared_.interceptor != nullptr
              ? shared_.interceptor->Unknown(call_)
              : rpc::Status(rpc::StatusCode::kUnimplemented, "unknown method " + ctx->method());
      FinishWith(st);
      return;
    }
    StartRead(&request_buffer_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
      return;
    }
    auto request = std::shared_ptr<Message>(method_->NewRequest());
    if (rpc::Status st = Parse(request_buffer_, *request); !st.ok()) {
      FinishWith(st);
      return;
    }
    started_ = std::chrono::steady_clock::now();
    if (!method_->server_streaming()) {
      if (method_->quick) {
        RunUnary(*request);
      } else {
        shared_.unary.Spawn([this, request] { RunUnary(*request); });
      }
      return;
    }
    {
      std::lock_guard lock(shared_.streams_mu);
      if (!shared_.ending_streams) {
        shared_.open_streams.insert(this);
        shared_.streams.Spawn([this, request] { RunStream(*request); });
        return;
      }
    }
    Finish(ShuttingDown());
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
  // completes on a gRPC thread; a client that stops reading holds it at the bound.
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
    // Outside the lock: the completion may be delivered on any thread.
    StartWrite(&response_buffer_);
    return true;
  }

  // Returns once every message sent has been written or the stream has failed.
  void Drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !write_pending_; });
  }

  bool SendHeader() override {
    if (header_sent_) return true;
    header_sent_ = true;
    {
      std::lock_guard lock(mu_);
      if (write_failed_) return false;
      header_pending_ = true;
    }
    StartSendInitialMetadata();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !header_pending_; });
    return !write_failed_;
  }

  void OnSendInitialMetadataDone(bool ok) override {
    std::lock_guard lock(mu_);
    header_pending_ = false;
    if (!ok) write_failed_ = true;
    cv_.notify_all();
  }

  void OnWriteDone(bool ok) override {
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
    StartWrite(&response_buffer_);
  }

  void OnCancel() override { call_.ctx.Cancel(); }

  void OnDone() override { delete this; }

 private:
  void RunUnary(const Message& request) {
    std::unique_ptr<Message> response = method_->NewResponse();
    rpc::Status st = shared_.interceptor != nullptr
                         ? shared_.interceptor->Unary(call_, *method_, request, *response)
                         : method_->CallUnary(call_, request, *response);
    if (st.ok()) st = Serialize(*response, response_buffer_);
    method_->latency->Record(std::chrono::steady_clock::now() - started_);
    if (st.ok()) {
      StartWriteAndFinish(&response_buffer_, grpc::WriteOptions(), grpc::Status::OK);
    } else {
      FinishWith(st);
    }
  }

  void RunStream(const Message& request) {
    rpc::Status st = shared_.interceptor != nullptr
                         ? shared_.interceptor->Stream(call_, *method_, request, *this)
                         : method_->CallStream(call_, request, *this);
    method_->latency->Record(std::chrono::steady_clock::now() - started_);
    Drain();  // no Finish while a write is in flight
    bool ended_for_shutdown;
    {
      std::lock_guard lock(shared_.streams_mu);
      shared_.open_streams.erase(this);
      ended_for_shutdown = ended_for_shutdown_;
    }
    // After Finish the reactor may be deleted at any time: nothing below touches it.
    if (ended_for_shutdown) {
      Finish(ShuttingDown());
    } else {
      FinishWith(st);
    }
  }

  void FinishWith(const rpc::Status& st) {
    if (!st.ok()) {
      for (const auto& [k, v] : call_.trailers) ctx_->AddTrailingMetadata(k, v);
    }
    Finish(ToGrpc(st));
  }

  Shared& shared_;
  grpc::GenericCallbackServerContext* const ctx_;
  const rpc::Method* method_;
  rpc::CallContext call_;
  grpc::ByteBuffer request_buffer_;
  grpc::ByteBuffer response_buffer_;
  std::chrono::steady_clock::time_point started_;
  bool header_sent_ = false;         // stream thread only
  bool ended_for_shutdown_ = false;  // guarded by shared_.streams_mu

  std::mutex mu_;
  std::condition_variable cv_;
  bool write_pending_ = false;           // a write is in flight
  std::deque<grpc::ByteBuffer> queued_;  // behind it
  size_t queued_bytes_ = 0;
  bool header_pending_ = false;
  bool write_failed_ = false;
};

class Dispatcher final : public grpc::CallbackGenericService {
 public:
  explicit Dispatcher(Shared& shared) : shared_(shared) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new CallReactor(shared_, ctx);
  }

 private:
  Shared& shared_;
};

}  // namespace

struct Server::Impl {
  Impl() : dispatcher(shared) {}

  Shared shared;
  Dispatcher dispatcher;
  std::unique_ptr<grpc::Server> server;
  bool shut_down = false;
};

platform::Result<std::unique_ptr<Server>> Server::Start(std::vector<const rpc::MethodTable*> tables,
                                                        const std::string& address,
                                                        rpc::Interceptor* interceptor,
                                                        const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->shared.tables = std::move(tables);
  impl->shared.interceptor = interceptor;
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
  builder.RegisterCallbackGenericService(&impl->dispatcher);
  impl->server = builder.BuildAndStart();
  if (impl->server == nullptr || port == 0) {
    return platform::Unexpected(
        platform::errors::Newf("grpc: cannot listen on %s", address.c_str()));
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
  for (CallReactor* r : s.open_streams) r->EndForShutdownLocked();
}

void Server::Shutdown(std::chrono::system_clock::time_point deadline) {
  if (impl_->shut_down) return;
  EndStreams();
  impl_->shut_down = true;
  impl_->server->Shutdown(deadline);
  impl_->server->Wait();
  impl_->shared.streams.Close();
  impl_->shared.unary.Close();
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
