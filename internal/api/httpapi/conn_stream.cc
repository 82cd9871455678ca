#include "internal/api/httpapi/conn_stream.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace korvane::httpapi {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct ConnStream::Secure {
  Secure(beast::tcp_stream tcp, asio::ssl::context& ctx) : stream(std::move(tcp), ctx) {}
  beast::ssl_stream<beast::tcp_stream> stream;
};

ConnStream::ConnStream(beast::tcp_stream tcp) : plain_(std::move(tcp)) {}
ConnStream::ConnStream(ConnStream&&) noexcept = default;
ConnStream::~ConnStream() = default;

beast::tcp_stream& ConnStream::tcp() {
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

void ConnStream::WriteSome(Buffers<asio::const_buffer> buffers, executor_type ex,
                           IOHandler handler) {
  auto bound = asio::bind_executor(std::move(ex), std::move(handler));
  if (secure_) {
    secure_->stream.async_write_some(buffers, std::move(bound));
  } else {
    plain_.async_write_some(buffers, std::move(bound));
  }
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
