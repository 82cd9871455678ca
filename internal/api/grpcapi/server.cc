#include "internal/api/grpcapi/server.h"

#include <google/protobuf/message.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace korvane::grpcapi {
namespace {

namespace sync = platform::sync;
using wire::Message;

grpc::Status ToGrpc(const wire::Status& st) {
  return grpc::Status(static_cast<grpc::StatusCode>(st.code()), st.message());
}

bool Parse(grpc::ByteBuffer& buffer, Message& message) {
  grpc::ProtoBufferReader reader(&buffer);
  return reader.status().ok() && message.ParseFromZeroCopyStream(&reader);
}

wire::Status Serialize(const Message& message, grpc::ByteBuffer& buffer) {
  bool own = false;
  grpc::Status st = grpc::SerializationTraits<Message>::Serialize(message, &buffer, &own);
  if (!st.ok()) {
    return wire::Status(wire::StatusCode::kInternal,
                        "response does not encode: " + st.error_message());
  }
  return wire::Status();
}

// Threads of server streams. A thread marks itself finished as its last act, so
// reaping joins only threads that no longer touch their call.
class StreamThreads {
 public:
  template <typename F>
  void Spawn(F&& body) {
    std::lock_guard lock(mu_);
    Reap();
    auto& entry = threads_.emplace_back();
    Entry* self = &entry;
    entry.thread = std::jthread([this, self, body = std::forward<F>(body)]() mutable {
      body();
      std::lock_guard inner(mu_);
      self->finished = true;
    });
  }

  void JoinAll() {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    all.clear();  // jthread joins
  }

 private:
  struct Entry {
    std::jthread thread;
    bool finished = false;
  };

  // REQUIRES: mu_ held.
  void Reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->finished) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Entry> threads_;
};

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

class Dispatcher;

// One call: reads the single request message, then answers it (unary) or
// hands it to a stream thread (server streaming).
class CallReactor final : public grpc::ServerGenericBidiReactor, public wire::ServerStream {
 public:
  CallReactor(const wire::MethodTable& table, StreamThreads& threads,
              grpc::GenericCallbackServerContext* ctx)
      : threads_(threads), method_(table.Find(ctx->method())) {
    if (method_ == nullptr) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + ctx->method()));
      return;
    }
    call_.method = method_->full_name;
    call_.peer = ctx->peer();
    for (const auto& [key, value] : ctx->client_metadata()) {
      call_.metadata.emplace_back(std::string(key.data(), key.size()),
                                  std::string(value.data(), value.size()));
    }
    call_.ctx = CallContextFor(*ctx);
    StartRead(&request_buffer_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
      return;
    }
    std::unique_ptr<Message> request = method_->NewRequest();
    if (!Parse(request_buffer_, *request)) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                          "request does not decode as " + request->GetTypeName()));
      return;
    }
    started_ = std::chrono::steady_clock::now();
    if (!method_->server_streaming()) {
      std::unique_ptr<Message> response = method_->NewResponse();
      wire::Status st = method_->CallUnary(call_, *request, *response);
      if (st.ok()) st = Serialize(*response, response_buffer_);
      method_->latency->Record(std::chrono::steady_clock::now() - started_);
      if (st.ok()) {
        StartWriteAndFinish(&response_buffer_, grpc::WriteOptions(), grpc::Status::OK);
      } else {
        Finish(ToGrpc(st));
      }
      return;
    }
    threads_.Spawn([this, request = std::move(request)] {
      wire::Status st = method_->CallStream(call_, *request, *this);
      method_->latency->Record(std::chrono::steady_clock::now() - started_);
      // After Finish the reactor may be deleted at any time: nothing below touches it.
      Finish(ToGrpc(st));
    });
  }

  // Called from the stream thread only; one write is in flight at a time.
  bool Send(const Message& message) override {
    {
      std::lock_guard lock(mu_);
      if (write_failed_) return false;
      write_pending_ = true;
    }
    if (!Serialize(message, response_buffer_).ok()) return false;
    // Outside the lock: the completion may be delivered on any thread.
    StartWrite(&response_buffer_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !write_pending_; });
    return !write_failed_;
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    write_pending_ = false;
    if (!ok) write_failed_ = true;
    cv_.notify_all();
  }

  void OnCancel() override { call_.ctx.Cancel(); }

  void OnDone() override { delete this; }

 private:
  StreamThreads& threads_;
  const wire::Method* method_;
  wire::CallContext call_;
  grpc::ByteBuffer request_buffer_;
  grpc::ByteBuffer response_buffer_;
  std::chrono::steady_clock::time_point started_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool write_pending_ = false;
  bool write_failed_ = false;
};

class Dispatcher final : public grpc::CallbackGenericService {
 public:
  Dispatcher(const wire::MethodTable& table, StreamThreads& threads)
      : table_(table), threads_(threads) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new CallReactor(table_, threads_, ctx);
  }

 private:
  const wire::MethodTable& table_;
  StreamThreads& threads_;
};

}  // namespace

struct Server::Impl {
  Impl(const wire::MethodTable& table) : dispatcher(table, threads) {}

  StreamThreads threads;
  Dispatcher dispatcher;
  std::unique_ptr<grpc::Server> server;
  bool shut_down = false;
};

platform::Result<std::unique_ptr<Server>> Server::Start(const wire::MethodTable& table,
                                                        const std::string& address) {
  auto impl = std::make_unique<Impl>(table);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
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

void Server::Shutdown() {
  if (impl_->shut_down) return;
  impl_->shut_down = true;
  // An immediate deadline cancels the calls in flight; their handlers see the
  // context cancelled or a failed send, return, and their threads end.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  impl_->threads.JoinAll();
}

}  // namespace korvane::grpcapi
