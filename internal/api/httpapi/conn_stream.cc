/*
 * Carries the bytes of one connection over either a plain TCP stream or a TLS stream that takes
 * that TCP stream over. The null state of secure_ picks the branch in the calls below. StartTLS
 * must come before Handshake, which uses secure_ unchecked. Reads, writes and teardown arrive with
 * type-erased handlers, are bound to the executor passed beside them and go to the active stream.
 * Writes may first lose a server header line, whose bytes are still reported to the caller as
 * written.
 */
#include "internal/api/httpapi/conn_stream.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <string_view>

namespace korvane::httpapi {

namespace {
// Errors come back as values from co_await instead of being thrown.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct ConnStream::Secure {
  Secure(beast::tcp_stream tcp, asio::ssl::context& ctx) : stream(std::move(tcp), ctx) {}
  beast::ssl_stream<beast::tcp_stream> stream;
};

ConnStream::ConnStream(beast::tcp_stream tcp) : plain_(std::move(tcp)) {}
ConnStream::ConnStream(ConnStream&&) noexcept = default;
// Defaulted here, where Secure is complete, because unique_ptr needs the full type to delete it.
ConnStream::~ConnStream() = default;

beast::tcp_stream& ConnStream::tcp() {
  // After StartTLS plain_ is moved from, so the socket and its time-outs must be reached through
  // secure_.
  return secure_ ? beast::get_lowest_layer(secure_->stream) : plain_;
}

void ConnStream::StartTLS(asio::ssl::context& ctx) {
  secure_ = std::make_unique<Secure>(std::move(plain_), ctx);
}

asio::awaitable<beast::error_code> ConnStream::Handshake(asio::const_buffer already_read) {
  auto [ec, n] = co_await secure_->stream.async_handshake(asio::ssl::stream_base::server,
                                                          already_read, kTuple);
  co_return ec;
}

asio::awaitable<void> ConnStream::EndSending(std::chrono::steady_clock::time_point deadline) {
  if (!secure_) {
    beast::error_code ec;
    plain_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return;
  }
  // Marking the peer's alert as received makes the shutdown finish once ours is written.
  SSL* ssl = secure_->stream.native_handle();
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  tcp().expires_at(deadline);
  auto [ec] = co_await secure_->stream.async_shutdown(kTuple);
  (void)ec;  // the peer may be gone already; the connection closes either way
}

void ConnStream::ReadSome(Buffers<asio::mutable_buffer> buffers, executor_type ex,
                          IOHandler handler) {
  auto bound = asio::bind_executor(std::move(ex), std::move(handler));
  if (secure_) {
    secure_->stream.async_read_some(buffers, std::move(bound));
  } else {
    plain_.async_read_some(buffers, std::move(bound));
  }
}

namespace {

// Matches only a buffer holding exactly one line: "Server: x\r\n" passes, "Server: x\r\nDate:
// y\r\n" does not, as its first newline is not its last byte. An empty buffer fails the prefix
// test before size() - 1 can wrap.
bool IsServerLine(asio::const_buffer b) {
  std::string_view line(static_cast<const char*>(b.data()), b.size());
  return line.starts_with("Server:") && line.ends_with("\r\n") &&
         line.find('\n') == line.size() - 1;
}

// Completes a write that left out `skipped` bytes after its first `before`. Move-only on
// purpose: the type-erased handler would otherwise look copyable and recurse when copied.
template <class Handler>
struct SkipCounted {
  Handler h;
  size_t before, skipped;
  SkipCounted(Handler handler, size_t b, size_t s) : h(std::move(handler)), before(b), skipped(s) {}
  SkipCounted(SkipCounted&&) = default;
  SkipCounted(const SkipCounted&) = delete;
  void operator()(beast::error_code ec, size_t n) {
    // With before 40 and skipped 30, n = 40 reports 70, but n = 25 reports 25, so the caller
    // offers the remaining 15 bytes and the line again.
    std::move(h)(ec, n >= before ? n + skipped : n);
  }
};

}  // namespace

void ConnStream::WriteSome(Buffers<asio::const_buffer> buffers, executor_type ex,
                           IOHandler handler) {
  // Holds buffers by reference, so it sees the array after a line is removed; it is called only
  // before WriteSome returns.
  auto write = [this, &buffers](auto bound) {
    if (secure_) {
      secure_->stream.async_write_some(buffers, std::move(bound));
    } else {
      plain_.async_write_some(buffers, std::move(bound));
    }
  };
  if (drop_server_) {
    size_t before = 0;
    for (size_t i = 0; i < buffers.count; i++) {
      if (!IsServerLine(buffers.items[i])) {
        before += buffers.items[i].size();
        continue;
      }
      // The caller counts the left-out line as written once the bytes before it are.
      const size_t skipped = buffers.items[i].size();
      std::copy(buffers.items.begin() + i + 1, buffers.items.begin() + buffers.count,
                buffers.items.begin() + i);
      buffers.count--;
      SkipCounted<IOHandler> done(std::move(handler), before, skipped);
      // The line was the only buffer. Posting keeps the handler from running inside this call, and
      // 0 bytes with before 0 is reported as skipped, so the caller moves past the line.
      if (buffers.count == 0) {
        asio::post(ex, [done = std::move(done)]() mutable { done(beast::error_code(), 0); });
      } else {
        write(asio::bind_executor(std::move(ex), std::move(done)));
      }
      return;
    }
  }
  write(asio::bind_executor(std::move(ex), std::move(handler)));
}

void ConnStream::Teardown(beast::role_type role, executor_type ex, DoneHandler handler) {
  using beast::websocket::async_teardown;
  auto bound = asio::bind_executor(std::move(ex), std::move(handler));
  if (secure_) {
    async_teardown(role, secure_->stream, std::move(bound));
  } else {
    async_teardown(role, plain_, std::move(bound));
  }
}

}  // namespace korvane::httpapi
