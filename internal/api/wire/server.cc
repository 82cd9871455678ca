#include "internal/api/wire/server.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <map>

#include "internal/api/fastpb/fastpb.h"
#include "platform/errors/errors.h"

namespace korvane::wire {
namespace {

namespace errors = platform::errors;
namespace sync = platform::sync;
namespace logging = platform::logging;
using Clock = std::chrono::steady_clock;

// Frames of the calls of one connection, written in order of arrival; frames that queue while
// a write runs go out together in the next one. One sender at a time is the writer, and writes
// until the queue is empty.
class Combiner {
 public:
  Combiner(Conn& w, std::function<void(const Error&)> on_fail)
      : w_(w), on_fail_(std::move(on_fail)) {}

  // Blocks while it writes, and while kMaxQueuedFrames wait (throttling producers while the
  // peer reads slowly).
  void Send(std::string frame) {
    if (failed()) return;
    {
      std::unique_lock lock(qmu_);
      queue_.push_back(std::move(frame));
      if (queue_.size() < kMaxQueuedFrames) {
        if (writing_) return;  // the writer takes this frame too
      } else {
        writable_.wait(lock, [this] { return !writing_; });
      }
      writing_ = true;
    }
    WriteQueued();
  }

  // As Send without blocking, for answers sent from a commit's completion: it writes what the
  // socket takes now. When the socket takes less, the frames stay this caller's to finish: rest
  // holds the unwritten bytes, and the caller must run Finish(rest) where it may block.
  [[nodiscard]] bool Post(std::string frame, std::string& rest) {
    if (failed()) return false;
    {
      std::lock_guard lock(qmu_);
      queue_.push_back(std::move(frame));
      if (writing_) return false;
      writing_ = true;
    }
    for (;;) {
      std::vector<std::string> batch;
      if (!TakeBatch(batch)) return false;
      if (failed()) continue;
      std::string_view data = Join(batch);
      Result<size_t> n = w_.WriteNow(data);
      if (!n) {
        Fail(n.error());
      } else if (*n < data.size()) {
        rest.assign(data.substr(*n));
        ShrinkBuffer();
        return true;
      }
    }
  }

  // After a Post that left bytes: writes them and then what queued meanwhile, as Send's writer.
  void Finish(const std::string& rest) {
    if (!failed()) {
      if (Error err = w_.Write(rest); err) Fail(err);
    }
    WriteQueued();
  }

  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  // REQUIRES: this caller is the writer. Writes until the queue is empty, then stops being it.
  void WriteQueued() {
    for (;;) {
      std::vector<std::string> batch;
      if (!TakeBatch(batch)) return;
      if (failed()) continue;
      if (Error err = w_.Write(Join(batch)); err) Fail(err);
      ShrinkBuffer();
    }
  }

  // The queued frames; false (and no longer the writer) when none are.
  bool TakeBatch(std::vector<std::string>& batch) {
    std::lock_guard lock(qmu_);
    if (queue_.empty()) {
      writing_ = false;
      writable_.notify_all();
      return false;
    }
    batch.swap(queue_);
    return true;
  }

  std::string_view Join(std::vector<std::string>& frames) {
    if (frames.size() == 1) return frames[0];
    buf_.clear();
    for (const std::string& f : frames) buf_.append(f);
    frames.clear();
    return buf_;
  }
  void ShrinkBuffer() {
    if (buf_.capacity() > (1u << 20)) std::string().swap(buf_);
  }

  void Fail(const Error& err) {
    if (!failed_.exchange(true, std::memory_order_acq_rel)) on_fail_(err);
  }

  Conn& w_;
  const std::function<void(const Error&)> on_fail_;
  std::mutex qmu_;
  std::condition_variable writable_;  // signalled when the writer stops
  std::vector<std::string> queue_;    // guarded by qmu_
  bool writing_ = false;              // guarded by qmu_: a sender is the writer
  std::string buf_;                   // the writer's
  // Acquire/release: a sender that sees the flag also sees the connection closed by on_fail.
  std::atomic<bool> failed_{false};
};

// A counting semaphore of unary call slots.
class Slots {
 public:
  explicit Slots(size_t n) : free_(n) {}
  void Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return free_ > 0; });
    free_--;
  }
  void Release() {
    std::lock_guard lock(mu_);
    free_++;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
};

// Counts calls and streams in flight.
class Pending {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    n_++;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t n_ = 0;
};

std::string ResponseFrame(uint32_t id, const rpc::Message* response) {
  std::string frame = Header(kFrameResponse);
  AppendCallID(frame, id);
  if (response != nullptr && fastpb::AppendMarshal(frame, *response)) {
    return ErrorFrame(id, rpc::Status(rpc::StatusCode::kInternal, "could not encode the response"));
  }
  Finish(frame);
  return frame;
}

std::string IDFrame(FrameType type, uint32_t id) {
  std::string frame = Header(type);
  AppendCallID(frame, id);
  Finish(frame);
  return frame;
}

bool QuietEnd(const Error& err) {
  if (errors::Is(err, errors::EOF_())) return true;
  const std::string& m = err.Message();
  return m.find("i/o timeout") != std::string::npos ||
         m.find("Connection reset") != std::string::npos ||
         m.find("Bad file descriptor") != std::string::npos ||
         m.find("Transport endpoint") != std::string::npos;
}

std::chrono::nanoseconds Micros(Clock::duration d) {
  return std::chrono::round<std::chrono::microseconds>(d);
}

}  // namespace

class Server::Connection : public std::enable_shared_from_this<Server::Connection> {
 public:
  Connection(Server* s, std::unique_ptr<Conn> nc, std::string host)
      : s_(s),
        nc_(std::move(nc)),
        host_(std::move(host)),
        out_(*nc_, [this](const Error&) { nc_->Close(); }),
        slots_(kMaxUnaryCalls),
        budget_(s->opts_.request_budget, "one connection") {
    nc_->SetWriteTimeout(s->opts_.write_timeout);
  }

  Conn& nc() { return *nc_; }
  const std::string& host() const { return host_; }

  void Serve() {
    FrameReader reader(*nc_);
    auto base = Hello(*nc_, reader, s_->methods_, s_->opts_.handshake);
    if (!base) {
      if (s_->opts_.log) {
        s_->opts_.log->Debug("wire connection refused",
                             {logging::Str("addr", nc_->RemoteAddr()), logging::Err(base.error())});
      }
      return;
    }
    base_ = std::move(*base);
    ctx_ = sync::Context::WithCancel(sync::Context::Background());
    s_->pool_.Spawn([self = shared_from_this(), &reader] { self->Read(reader); });
    Error err;
    {
      std::unique_lock lock(err_mu_);
      err_cv_.wait(lock, [this] { return ended_; });
      err = err_;
    }
    if (!QuietEnd(err) && s_->opts_.log) {
      s_->opts_.log->Debug("wire connection ended",
                           {logging::Str("addr", nc_->RemoteAddr()), logging::Err(err)});
    }
    EndStreams();
    reqs_.Wait();
    ctx_.Cancel();
  }

 private:
  class Stream;

  void End(Error err) {
    std::lock_guard lock(err_mu_);
    if (ended_) return;
    ended_ = true;
    err_ = std::move(err);
    err_cv_.notify_all();
  }

  // One reading function at a time: it reads until a call, hands reading on, and runs the call;
  // a quick call it runs itself and reads on.
  void Read(FrameReader& reader) {
    for (;;) {
      auto frame = reader.Next(kMaxFrameLength, &budget_, &s_->requests_);
      if (!frame) return End(frame.error());
      if (frame->too_large != 0) {
        return End(
            errors::Newf("frame of %llu bytes", static_cast<unsigned long long>(frame->too_large)));
      }
      if (frame->type == kFrameCancel) {
        auto id = ParseCancel(frame->body);
        if (!id) return End(id.error());
        CancelStream(*id);
        continue;
      }
      if (frame->type != kFrameRequest) {
        return End(errors::Newf("unexpected frame type %d", frame->type));
      }
      if (frame->over_budget != 0) {
        out_.Send(BudgetRefusal(*frame));
        continue;
      }
      auto req = ParseRequest(frame->body);
      if (!req) return End(req.error());
      const Clock::time_point start = Clock::now();
      const rpc::Method* m = s_->MethodAt(req->method);
      if (m != nullptr && m->server_streaming()) {
        sync::Context sctx = sync::Context::WithCancel(ctx_);
        if (rpc::Status st = AddStream(req->call_id, sctx); !st.ok()) {
          sctx.Cancel();
          *frame = Frame{};
          out_.Send(ErrorFrame(req->call_id, st));
          continue;
        }
        reqs_.Add();
        auto self = shared_from_this();
        s_->pool_.Spawn([self, &reader] { self->Read(reader); });
        RunStream(*m, *req, *frame, sctx);
        RemoveStream(req->call_id);
        sctx.Cancel();
        *frame = Frame{};  // the budgets have the bytes back before the connection can end
        reqs_.Done();
        return;
      }
      slots_.Acquire();
      reqs_.Add();
      bool counted = false;  // a lone call of an asynchronous method, run as any other
      if (m != nullptr && m->async_unary != nullptr) {
        if (s_->async_calls_.fetch_add(1, std::memory_order_relaxed) > 0) {
          // Started here and answered from its completion: this thread reads on at once.
          StartAsync(*m, *req, *frame, start);
          continue;
        }
        counted = true;
      }
      // A quick call keeps this thread the reader: the frames behind it wait microseconds.
      const bool quick = m != nullptr && m->quick;
      if (!quick) {
        auto self = shared_from_this();
        s_->pool_.Spawn([self, &reader] { self->Read(reader); });
      }
      const Clock::time_point began = Clock::now();
      std::string reply = Call(m, *req, *frame);
      const Clock::time_point now = Clock::now();
      if (s_->opts_.slow_call > Clock::duration::zero() && now - start >= s_->opts_.slow_call &&
          s_->SlowBudget() && s_->opts_.log) {
        s_->opts_.log->Warn("slow wire call",
                            {logging::Str("method", m != nullptr ? m->full_name : "unknown"),
                             logging::Dur("total", Micros(now - start)),
                             logging::Dur("waited_to_start", Micros(began - start)),
                             logging::Dur("handler", Micros(now - began))});
      }
      // Uncounted before the answer: the client's next call must find this one over.
      if (counted) s_->async_calls_.fetch_sub(1, std::memory_order_relaxed);
      out_.Send(std::move(reply));
      s_->calls_.Record(now - start);
      if (m != nullptr) m->latency->Record(now - start);
      *frame = Frame{};  // the budgets have the bytes back before the connection can end
      slots_.Release();
      reqs_.Done();
      if (!quick) return;
    }
  }

  rpc::CallContext NewCall(const rpc::Method& m, uint32_t timeout_ms, const sync::Context& parent) {
    rpc::CallContext call = base_;
    call.method = m.full_name;
    call.ctx = timeout_ms > 0
                   ? sync::Context::WithTimeout(parent, std::chrono::milliseconds(timeout_ms))
                   : sync::Context::WithCancel(parent);
    return call;
  }

  // Decodes the request of a call out of its frame and trades the body's bytes in the budgets
  // for the decoded message's, so a call that runs or waits holds one counted copy of its
  // request. The frame's charge then holds the message until the call ends. Both copies live
  // only while decoding, so a request that fits once is not refused for needing room twice.
  static rpc::Status Decode(const Request& req, Frame& frame, rpc::Message& request) {
    if (Error err = fastpb::Unmarshal(req.message, request); err) {
      return rpc::Status(rpc::StatusCode::kInvalidArgument, "malformed request: " + err.Message());
    }
    // Measuring walks the message, which only a large one is worth.
    const uint64_t decoded = req.message.size() >= FrameReader::kBufferSize
                                 ? request.SpaceUsedLong()
                                 : req.message.size();
    std::string().swap(frame.body);  // req.message pointed into it
    if (const ByteBudget* full = frame.charge.Resize(decoded); full != nullptr) {
      return BudgetStatus(*full);
    }
    return rpc::Status();
  }

  std::string Call(const rpc::Method* m, const Request& req, Frame& frame) {
    if (m == nullptr) {
      return ErrorFrame(req.call_id,
                        rpc::Status(rpc::StatusCode::kUnimplemented, "unknown method"));
    }
    rpc::CallContext call = NewCall(*m, req.timeout_ms, ctx_);
    std::unique_ptr<rpc::Message> request = m->NewRequest();
    if (rpc::Status st = Decode(req, frame, *request); !st.ok()) {
      call.ctx.Cancel();
      return ErrorFrame(req.call_id, st);
    }
    std::unique_ptr<rpc::Message> response = m->NewResponse();
    rpc::Interceptor* icpt = s_->opts_.interceptor;
    rpc::Status st = icpt != nullptr ? icpt->Unary(call, *m, *request, *response)
                                     : m->CallUnary(call, *request, *response);
    call.ctx.Cancel();
    if (!st.ok()) return ErrorFrame(req.call_id, st, call.trailers);
    return ResponseFrame(req.call_id, response.get());
  }

  void RunStream(const rpc::Method& m, const Request& req, Frame& frame, const sync::Context& sctx);

  // A call answered from its completion, which owns this until it has answered.
  struct AsyncCall {
    std::shared_ptr<Connection> conn;
    const rpc::Method* m = nullptr;
    uint32_t id = 0;
    Clock::time_point start, began;
    Frame frame;  // its budget charge holds the decoded request until the answer
    rpc::CallContext call;
    std::unique_ptr<rpc::Message> request, response;
  };

  void StartAsync(const rpc::Method& m, const Request& req, Frame& frame, Clock::time_point start) {
    auto c = std::make_unique<AsyncCall>();
    AsyncCall* a = c.get();
    a->conn = shared_from_this();
    a->m = &m;
    a->id = req.call_id;
    a->start = start;
    a->began = Clock::now();
    a->call = NewCall(m, req.timeout_ms, ctx_);
    a->request = m.NewRequest();
    rpc::Status st = Decode(req, frame, *a->request);
    a->frame = std::move(frame);
    frame = Frame{};
    if (!st.ok()) return Answer(std::move(c), st);
    a->response = m.NewResponse();
    rpc::UnaryDone done = [c = std::move(c)](rpc::Status st) mutable {
      Connection* self = c->conn.get();
      self->Answer(std::move(c), st);
    };
    rpc::Interceptor* icpt = s_->opts_.interceptor;
    if (icpt != nullptr) {
      icpt->UnaryAsync(a->call, m, *a->request, *a->response, std::move(done));
    } else {
      m.StartUnary(a->call, *a->request, *a->response, std::move(done));
    }
  }

  // Sends an asynchronous call's answer without blocking and ends the call.
  void Answer(std::unique_ptr<AsyncCall> c, const rpc::Status& st) {
    s_->async_calls_.fetch_sub(1, std::memory_order_relaxed);
    c->call.ctx.Cancel();
    std::string reply =
        st.ok() ? ResponseFrame(c->id, c->response.get()) : ErrorFrame(c->id, st, c->call.trailers);
    const Clock::time_point now = Clock::now();
    if (s_->opts_.slow_call > Clock::duration::zero() && now - c->start >= s_->opts_.slow_call &&
        s_->SlowBudget() && s_->opts_.log) {
      s_->opts_.log->Warn(
          "slow wire call",
          {logging::Str("method", c->m->full_name), logging::Dur("total", Micros(now - c->start)),
           logging::Dur("waited_to_start", Micros(c->began - c->start)),
           logging::Dur("handler", Micros(now - c->began))});
    }
    s_->calls_.Record(now - c->start);
    c->m->latency->Record(now - c->start);
    std::shared_ptr<Connection> self = std::move(c->conn);
    c.reset();  // the budgets have the bytes back before the connection can end
    std::string rest;
    if (out_.Post(std::move(reply), rest)) {
      // The socket takes no more now: a worker finishes the write, and the call ends after it,
      // so that the connection stays open for it.
      s_->pool_.Spawn([self = std::move(self), rest = std::move(rest)] {
        self->out_.Finish(rest);
        self->slots_.Release();
        self->reqs_.Done();
      });
      return;
    }
    slots_.Release();
    reqs_.Done();
  }

  rpc::Status AddStream(uint32_t id, const sync::Context& ctx) {
    std::lock_guard lock(smu_);
    if (streams_.contains(id)) {
      return rpc::Status(rpc::StatusCode::kInvalidArgument,
                         errors::Format("stream %u is already running", id));
    }
    if (streams_.size() >= kMaxStreams) {
      return rpc::Status(rpc::StatusCode::kResourceExhausted,
                         errors::Format("at most %zu streams on one connection", kMaxStreams));
    }
    streams_.emplace(id, ctx);
    return rpc::Status();
  }
  void RemoveStream(uint32_t id) {
    std::lock_guard lock(smu_);
    streams_.erase(id);
  }
  void CancelStream(uint32_t id) {
    std::lock_guard lock(smu_);
    if (auto it = streams_.find(id); it != streams_.end()) it->second.Cancel();
  }
  void EndStreams() {
    std::lock_guard lock(smu_);
    for (auto& [id, ctx] : streams_) ctx.Cancel();
  }

  Server* const s_;
  const std::unique_ptr<Conn> nc_;
  const std::string host_;
  Combiner out_;
  Slots slots_;
  ByteBudget budget_;
  Pending reqs_;
  rpc::CallContext base_;
  sync::Context ctx_ = sync::Context::Background();

  std::mutex err_mu_;
  std::condition_variable err_cv_;
  bool ended_ = false;
  Error err_;

  std::mutex smu_;
  std::map<uint32_t, sync::Context> streams_;
};

// The sending side of one wire stream.
class Server::Connection::Stream final : public rpc::ServerStream {
 public:
  Stream(Combiner& out, uint32_t id) : out_(out), id_(id) {}

  bool SendHeader() override {
    if (!header_sent_) {
      header_sent_ = true;
      out_.Send(IDFrame(kFrameHeader, id_));
    }
    return !out_.failed();
  }

  bool Send(const rpc::Message& message) override {
    SendHeader();
    std::string frame = Header(kFrameMessage, 64 + message.ByteSizeLong());
    AppendCallID(frame, id_);
    if (fastpb::AppendMarshal(frame, message)) return false;
    Finish(frame);
    out_.Send(std::move(frame));
    return !out_.failed();
  }

 private:
  Combiner& out_;
  const uint32_t id_;
  bool header_sent_ = false;
};

void Server::Connection::RunStream(const rpc::Method& m, const Request& req, Frame& frame,
                                   const sync::Context& sctx) {
  rpc::CallContext call = NewCall(m, req.timeout_ms, sctx);
  std::unique_ptr<rpc::Message> request = m.NewRequest();
  rpc::Status st = Decode(req, frame, *request);
  if (st.ok()) {
    Stream stream(out_, req.call_id);
    rpc::Interceptor* icpt = s_->opts_.interceptor;
    st = icpt != nullptr ? icpt->Stream(call, m, *request, stream)
                         : m.CallStream(call, *request, stream);
  }
  call.ctx.Cancel();
  out_.Send(st.ok() ? IDFrame(kFrameResponse, req.call_id)
                    : ErrorFrame(req.call_id, st, call.trailers));
}

uint64_t ServerRequestBudget(int64_t memory_budget) {
  if (memory_budget <= 0) return kServerRequestBudget;
  return std::max(static_cast<uint64_t>(memory_budget) / 8, kMinServerRequestBudget);
}

Server::Server(ServerOptions opts)
    : opts_(std::move(opts)),
      requests_(opts_.server_request_budget, "the server"),
      pool_(opts_.max_workers),
      conn_threads_(opts_.max_conns + 1) {}

Server::~Server() {
  Stop(sync::Context::Background());
  conn_threads_.Close();
  pool_.Close();
}

bool Server::SlowBudget() {
  int64_t now = opts_.now_s ? opts_.now_s()
                            : std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  return slow_lines_.Allow(now);
}

Error Server::Serve(Listener& listener) {
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      listener.Close();
      return Error();
    }
    listeners_.push_back(&listener);
  }
  for (;;) {
    auto nc = listener.Accept();
    if (!nc) {
      {
        std::lock_guard lock(mu_);
        if (closing_) return Error();
      }
      if (nc.error().Message().find("i/o timeout") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::lock_guard lock(mu_);
      std::erase(listeners_, &listener);
      return nc.error();
    }
    std::string host = rpc::ClientHost((*nc)->RemoteAddr());
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mu_);
      if (closing_ || conns_.size() >= opts_.max_conns ||
          per_host_[host] >= opts_.max_conns_per_host) {
        (*nc)->Close();
        continue;  // the connection closes as it goes out of scope
      }
      c = std::make_shared<Connection>(this, std::move(*nc), host);
      conns_.insert(c);
      per_host_[host]++;
      tasks_++;
    }
    conn_threads_.Spawn([this, c] {
      c->Serve();
      c->nc().Close();
      std::lock_guard lock(mu_);
      conns_.erase(c);
      if (--per_host_[c->host()] == 0) per_host_.erase(c->host());
      if (--tasks_ == 0) done_cv_.notify_all();
    });
  }
}

void Server::Stop(const sync::Context& ctx) {
  std::unique_lock lock(mu_);
  closing_ = true;
  for (Listener* l : listeners_) l->Close();
  listeners_.clear();
  for (const auto& c : conns_) c->nc().CloseRead();
  while (tasks_ > 0) {
    if (ctx.Done()) {
      for (const auto& c : conns_) c->nc().Close();
      done_cv_.wait(lock, [this] { return tasks_ == 0; });
      break;
    }
    done_cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

size_t Server::Connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

std::string Server::LatencyText() const {
  std::string out = calls_.Describe("wire calls");
  for (const rpc::Method& m : methods_.methods()) {
    if (m.latency->Count() == 0) continue;
    out += m.latency->Describe("wire " + m.full_name);
    out += m.latency->Buckets("wire " + m.full_name);
  }
  return out;
}

}  // namespace korvane::wire
