#include "internal/api/httpapi/server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string_view>
#include <thread>

#include "internal/api/httpapi/websocket.h"
#include "internal/dberr/dberr.h"
#include "platform/sync/processors.h"

namespace korvane::httpapi {

using tcp = asio::ip::tcp;
namespace sync = platform::sync;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One connection's state that shutdown reaches from outside its coroutine.
struct Conn {
  Conn(tcp::socket s, size_t l)
      : ex(s.get_executor()), loop(l), stream(beast::tcp_stream(std::move(s))) {}
  // The connection's I/O loop: one thread runs it, so its handlers never run at once.
  const asio::any_io_executor ex;
  const size_t loop;
  // Touched on its loop only.
  ConnStream stream;
  bool idle = true;  // waiting for a request
  bool upgraded = false;
};

// The answer to a plain HTTP request on the TLS port, which a client can show to its user.
constexpr std::string_view kPlainOnTLS =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// A TLS record begins with its type (22 for a handshake); text that starts like a request line
// is a client that does not speak TLS at all.
bool LooksLikeHTTP(std::string_view head) {
  for (std::string_view m : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO", "DELET", "PATCH"}) {
    if (head.starts_with(m)) return true;
  }
  return false;
}

// Threads for the calls that may block. A call goes to the most recently idle thread and wakes
// only that one: a shared condition variable would let posting I/O threads and 64 waiting
// workers contend inside its wake-ups.
class BlockingPool {
 public:
  explicit BlockingPool(int n) : workers_(static_cast<size_t>(std::max(1, n))) {
    for (Worker& w : workers_) w.thread = std::thread([this, &w] { Work(w); });
  }
  ~BlockingPool() { Join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <typename F>
  void Post(F&& f) {
    auto task = std::make_unique<TaskOf<std::decay_t<F>>>(std::forward<F>(f));
    Worker* wake = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      tasks_.push_back(std::move(task));
      if (!idle_.empty()) {
        wake = idle_.back();
        idle_.pop_back();
      }
    }
    if (wake != nullptr) wake->ready.release();
  }

  // Runs what was posted, then ends the threads. Nothing may be posted after.
  void Join() {
    std::vector<Worker*> idle;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) return;
      stopping_ = true;
      idle.swap(idle_);
    }
    for (Worker* w : idle) w->ready.release();
    for (Worker& w : workers_) w.thread.join();
  }

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void Run() = 0;
  };
  template <typename F>
  struct TaskOf final : Task {
    explicit TaskOf(F&& f) : f(std::move(f)) {}
    void Run() override { std::move(f)(); }
    F f;
  };
  struct Worker {
    std::binary_semaphore ready{0};
    std::thread thread;
  };

  void Work(Worker& w) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (!tasks_.empty()) {
        std::unique_ptr<Task> t = std::move(tasks_.front());
        tasks_.pop_front();
        l.unlock();
        t->Run();
        t.reset();
        l.lock();
        continue;
      }
      if (stopping_) return;
      idle_.push_back(&w);
      l.unlock();
      w.ready.acquire();
      l.lock();
    }
  }

  std::mutex mu_;
  std::deque<std::unique_ptr<Task>> tasks_;
  std::vector<Worker*> idle_;  // each waits on its own semaphore; the last in is woken first
  bool stopping_ = false;
  std::vector<Worker> workers_;
};

// One event loop per I/O thread, each with its own reactor, timer queue and handler queue:
// connections stay on the loop they were accepted onto, so a request answered on the I/O
// threads never wakes another thread, and the loops share no lock.
struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::atomic<int> conns{0};
};

}  // namespace

struct Server::Impl {
  API* api;
  ServerOptions opts;
  std::vector<std::unique_ptr<Loop>> loops;
  BlockingPool pool;
  std::optional<asio::ssl::context> tls;  // holds a reference to opts.tls
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  bool stopped = false;
  std::mutex mu;
  std::set<std::shared_ptr<Conn>> conns;
  sync::WaitGroup sessions;

  Impl(API* a, ServerOptions o)
      : api(a),
        opts(std::move(o)),
        loops(MakeLoops(opts.io_threads)),
        pool(std::max(1, opts.blocking_threads)),
        acceptor(loops[0]->io) {
    if (opts.tls) {
      SSL_CTX_up_ref(opts.tls.get());
      tls.emplace(opts.tls.get());
    }
  }

  static std::vector<std::unique_ptr<Loop>> MakeLoops(int n) {
    std::vector<std::unique_ptr<Loop>> out(n > 0 ? n : sync::ProcessorCount());
    for (auto& l : out) l = std::make_unique<Loop>();
    return out;
  }
  // The loop with the fewest connections; the first of them on a tie.
  size_t Quietest() const {
    size_t best = 0;
    for (size_t i = 1; i < loops.size(); i++) {
      if (loops[i]->conns.load(std::memory_order_relaxed) <
          loops[best]->conns.load(std::memory_order_relaxed)) {
        best = i;
      }
    }
    return best;
  }

  asio::awaitable<void> Accept();
  asio::awaitable<void> Session(std::shared_ptr<Conn> conn);
  asio::awaitable<bool> Handshake(Conn& conn, const std::string& remote);
  asio::awaitable<Response> Dispatch(Request& req, const API::Routed& routed);
  asio::awaitable<Response> Poll(Request& req);
  asio::awaitable<Response> OnPool(Request& req, int route);
};

asio::awaitable<void> Server::Impl::Accept() {
  for (;;) {
    // Arguments of a co_await are named first: g++ 12 may destroy temporaries of a
    // co_await expression twice.
    const size_t at = Quietest();
    asio::io_context& onto = loops[at]->io;
    auto [ec, socket] = co_await acceptor.async_accept(onto, kTuple);
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) co_return;
      continue;  // a failed accept (out of descriptors) must not end the listener
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(std::move(socket), at);
    {
      std::lock_guard<std::mutex> l(mu);
      if (stopping) continue;
      conns.insert(conn);
    }
    loops[at]->conns.fetch_add(1, std::memory_order_relaxed);
    sessions.Add(1);
    asio::co_spawn(conn->ex, Session(conn), [this, conn](std::exception_ptr e) {
      {
        std::lock_guard<std::mutex> l(mu);
        conns.erase(conn);
      }
      loops[conn->loop]->conns.fetch_sub(1, std::memory_order_relaxed);
      sessions.Done();
      if (e) std::rethrow_exception(e);
    });
  }
}

asio::awaitable<Response> Server::Impl::OnPool(Request& req, int route) {
  auto ex = co_await asio::this_coro::executor;
  auto run = [this, &req, route, ex](auto handler) mutable {
    pool.Post([this, &req, route, ex, handler = std::move(handler)]() mutable {
      Response res = api->Run(req, route);
      asio::post(ex, [handler = std::move(handler), res = std::move(res)]() mutable {
        std::move(handler)(std::move(res));
      });
    });
  };
  Response res = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
      run, asio::use_awaitable);
  co_return res;
}

asio::awaitable<Response> Server::Impl::Poll(Request& req) {
  API::Polled polled = api->StartPoll(req);
  if (polled.answer) co_return std::move(*polled.answer);
  std::unique_ptr<ChangesPoll> poll = std::move(polled.poll);
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  for (;;) {
    auto woke = std::make_shared<bool>(false);
    timer->expires_at(poll->deadline());
    uint64_t id = api->WatchChanges(poll->position(), [ex, timer, woke] {
      asio::post(ex, [timer, woke] {
        *woke = true;
        timer->cancel();
      });
    });
    if (!*woke) co_await timer->async_wait(kTuple);
    api->Unwatch(id);
    if (std::optional<Response> res = poll->Step()) co_return std::move(*res);
  }
}

asio::awaitable<Response> Server::Impl::Dispatch(Request& req, const API::Routed& routed) {
  switch (routed.mode) {
    case API::Mode::kInline:
      co_return api->Run(req, routed.route);
    case API::Mode::kBlocking:
      co_return co_await OnPool(req, routed.route);
    case API::Mode::kPoll:
      co_return co_await Poll(req);
    default:
      co_return routed.answer;
  }
}

asio::awaitable<bool> Server::Impl::Handshake(Conn& conn, const std::string& remote) {
  auto failed = [&](const beast::error_code& ec) {
    if (platform::logging::Logger* log = api->log()) {
      log->Debug("http tls handshake failed",
                 {platform::logging::Str("addr", remote),
                  platform::logging::Err(platform::errors::New(ec.message()))});
    }
    return false;
  };
  beast::tcp_stream& socket = conn.stream.tcp();
  // The handshake is the start of the first request: it has the time its headers have.
  const auto deadline = std::chrono::steady_clock::now() + opts.header_timeout;
  socket.expires_at(deadline);
  // The first bytes tell a TLS client from one that speaks plain HTTP; the handshake is given
  // them after.
  std::array<char, 4096> head;
  size_t have = 0;
  while (have < 5) {
    asio::mutable_buffer rest(head.data() + have, head.size() - have);
    auto [ec, n] = co_await socket.async_read_some(rest, kTuple);
    if (ec) co_return failed(ec);
    have += n;
  }
  if (LooksLikeHTTP(std::string_view(head.data(), have))) {
    socket.expires_after(opts.write_timeout);
    asio::const_buffer answer(kPlainOnTLS.data(), kPlainOnTLS.size());
    co_await asio::async_write(socket, answer, kTuple);
    beast::error_code ec;
    socket.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Closing with the rest of the request unread would reset the connection, and the answer
    // could be lost: the client's end comes first.
    for (;;) {
      asio::mutable_buffer sink(head.data(), head.size());
      auto [rec, n] = co_await socket.async_read_some(sink, kTuple);
      if (rec) break;
    }
    co_return false;
  }
  conn.stream.StartTLS(*tls);
  conn.stream.tcp().expires_at(deadline);
  asio::const_buffer start(head.data(), have);
  beast::error_code ec = co_await conn.stream.Handshake(start);
  if (ec) co_return failed(ec);
  co_return true;
}

asio::awaitable<void> Server::Impl::Session(std::shared_ptr<Conn> conn) {
  ConnStream& stream = conn->stream;
  beast::flat_buffer buf;
  Request base;
  {
    beast::error_code ec;
    tcp::endpoint peer = stream.tcp().socket().remote_endpoint(ec);
    if (!ec) {
      std::string host = peer.address().to_string();
      base.remote =
          (peer.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(peer.port());
    }
  }
  if (tls) {
    const bool secured = co_await Handshake(*conn, base.remote);
    if (!secured) {
      stream.tcp().close();
      co_return;
    }
  }
  bool unread_body = false;  // the last request's body was refused before it was read whole
  for (;;) {
    conn->idle = true;
    if (stopping) break;
    if (buf.size() == 0) {
      stream.tcp().expires_after(opts.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), kTuple);
      if (ec) break;
      buf.commit(n);
    }
    conn->idle = false;
    auto started = sync::Clock::now();
    stream.tcp().expires_after(opts.header_timeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(opts.max_header_bytes));
    // The length is judged once the header is in, so that an oversized body is answered with
    // its own error; chunked bodies meet the limit while they are read.
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, kTuple);
    if (hec) {
      if (hec == http::error::header_limit) {
        http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
        res.set(http::field::connection, "close");
        res.body() = "431 Request Header Fields Too Large";
        res.prepare_payload();
        stream.tcp().expires_after(opts.write_timeout);
        co_await http::async_write(stream, res, kTuple);
      } else if (hec != beast::error::timeout && hec != http::error::end_of_stream &&
                 hec != asio::error::eof && hec != asio::error::operation_aborted &&
                 hec != asio::error::connection_reset &&
                 hec != asio::ssl::error::stream_truncated) {
        http::response<http::string_body> res{http::status::bad_request, 11};
        res.set(http::field::connection, "close");
        res.body() = "400 Bad Request";
        res.prepare_payload();
        stream.tcp().expires_after(opts.write_timeout);
        co_await http::async_write(stream, res, kTuple);
      }
      break;
    }
    Request req = base;
    req.ctx = api->base();
    {
      const auto& h = parser.get();
      req.method = std::string(h.method_string());
      req.target = std::string(h.target());
      for (const auto& f : h)
        req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    bool keep_alive = parser.get().keep_alive();
    boost::optional<uint64_t> length = parser.content_length();
    if (length && *length > kMaxBody) {
      req.body_too_large = true;
    } else if (!parser.is_done()) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        stream.tcp().expires_after(opts.write_timeout);
        auto [cec, cn] = co_await http::async_write(stream, cont, kTuple);
        if (cec) break;
      }
      parser.body_limit(kMaxBody);
      stream.tcp().expires_at(started + opts.read_timeout);
      auto [bec, bn] = co_await http::async_read(stream, buf, parser, kTuple);
      if (bec == http::error::body_limit) {
        req.body_too_large = true;
      } else if (bec) {
        break;
      } else {
        req.body = std::move(parser.get().body());
      }
    }
    if (req.body_too_large) {
      keep_alive = false;
      unread_body = true;
    }
    stream.tcp().expires_never();
    API::Routed routed = api->Route(req);
    if (routed.mode == API::Mode::kWebSocket && !req.body_too_large &&
        beast::websocket::is_upgrade(parser.get())) {
      conn->upgraded = true;
      co_await ServeWebSocket(api, std::move(stream), parser.release(), std::move(req));
      co_return;
    }
    if (routed.mode == API::Mode::kWebSocket) {
      // A plain GET of the WebSocket path: the upgrade is what it lacks.
      routed.mode = API::Mode::kAnswered;
      routed.answer =
          ErrorResponse(dberr::New(dberr::Kind::InvalidArgument, "INVALID_OPERATION",
                                   "this endpoint speaks WebSocket: send an upgrade request"),
                        api->log());
    }
    Response res = co_await Dispatch(req, routed);
    api->Finish(req, res);
    if (stopping) keep_alive = false;
    http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
    for (const Header& h : res.headers) out.insert(h.name, h.value);
    bool head = req.method == "HEAD";
    if (res.status != 204 && res.status != 304) {
      out.content_length(res.body.size());
      if (!head) out.body() = std::move(res.body);
    }
    out.keep_alive(keep_alive);
    stream.tcp().expires_after(opts.write_timeout);
    http::response_serializer<http::string_body> sr(out);
    if (head) sr.split(true);
    // No co_await inside a conditional expression, for the same reason.
    beast::error_code wec;
    if (head) {
      auto [e, n] = co_await http::async_write_header(stream, sr, kTuple);
      wec = e;
    } else {
      auto [e, n] = co_await http::async_write(stream, sr, kTuple);
      wec = e;
    }
    if (wec || !keep_alive) break;
  }
  // Shutdown may close the socket while a TLS close alert is written.
  if (stream.secure()) conn->idle = true;
  co_await stream.EndSending(std::chrono::steady_clock::now() + opts.write_timeout);
  if (unread_body && !stopping) {
    // Closing with the rest of the body unread would reset the connection, and a reset can
    // discard the answer before the client reads it: take in what is still coming first, for a
    // bounded time and amount.
    stream.tcp().expires_after(std::chrono::seconds(2));
    std::array<char, 65536> sink;
    for (size_t drained = 0; drained < kMaxBody;) {
      auto [dec, dn] = co_await stream.tcp().async_read_some(asio::buffer(sink), kTuple);
      if (dec) break;
      drained += dn;
    }
  }
  stream.tcp().close();
}

Result<std::unique_ptr<Server>> Server::Start(API* api, ServerOptions opts) {
  auto impl = std::make_unique<Impl>(api, std::move(opts));
  if (impl->opts.listener_fd >= 0) {
    int fd = impl->opts.listener_fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    beast::error_code ec;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ec.assign(errno, boost::system::system_category());
    } else {
      impl->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    }
    if (ec) {
      ::close(fd);
      return platform::Unexpected(platform::errors::New("serve listener: " + ec.message()));
    }
    return Run(std::move(impl));
  }
  std::string host = impl->opts.address, port = "0";
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  beast::error_code ec;
  tcp::resolver resolver(impl->loops[0]->io);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return platform::Unexpected(platform::errors::New("listen on " + impl->opts.address + ": " +
                                                      (ec ? ec.message() : "no address")));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return platform::Unexpected(
        platform::errors::New("listen on " + impl->opts.address + ": " + ec.message()));
  }
  return Run(std::move(impl));
}

Result<std::unique_ptr<Server>> Server::Run(std::unique_ptr<Impl> impl) {
  Impl* p = impl.get();
  asio::co_spawn(impl->loops[0]->io, p->Accept(), asio::detached);
  for (auto& l : impl->loops) {
    impl->threads.emplace_back([loop = l.get()] { loop->io.run(); });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_->stopped) (void)static_cast<bool>(Shutdown(std::chrono::milliseconds(0)));
}

int Server::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

Error Server::Shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  if (s.stopped) return Error();
  s.stopped = true;
  auto until = sync::Clock::now() + deadline;
  s.api->Shutdown();
  s.stopping = true;
  asio::post(s.loops[0]->io, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  // Idle connections close now, the others after their answer; at the deadline all of them.
  auto close_conns = [&s](bool all) {
    std::lock_guard<std::mutex> l(s.mu);
    for (const auto& c : s.conns) {
      asio::post(c->ex, [c, all] {
        if ((all || c->idle) && !c->upgraded) c->stream.tcp().socket().close();
      });
    }
  };
  close_conns(false);
  bool cut = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(s.mu);
      bool busy = false;
      for (const auto& c : s.conns) busy |= !c->upgraded;
      if (!busy) break;
    }
    if (sync::Clock::now() >= until) {
      cut = true;
      close_conns(true);
      break;
    }
    close_conns(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s.api->WaitWebSockets();
  s.sessions.Wait();
  s.pool.Join();
  for (auto& l : s.loops) l->io.stop();
  for (std::thread& t : s.threads) t.join();
  if (cut)
    return platform::errors::New("graceful shutdown timed out; closing remaining connections");
  return Error();
}

}  // namespace korvane::httpapi
