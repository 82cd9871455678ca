// The byte stream of one HTTP connection, plain TCP or TLS over TCP, behind one type, so that
// the HTTP and WebSocket code is compiled once for both: the library's composed operations over
// TLS are costly to instantiate, and they are instantiated here once, in conn_stream.cc, for
// type-erased handlers. Included only by the translation units that hold the HTTP library.
//
// It is an asynchronous read and write stream, and tells the WebSocket code how to close and
// tear down the connection. A read or write of some bytes passes at most kMaxBuffers buffers of
// its sequence on, which the contract of such calls allows (they may do less than given).
//
// Thread-safety: used on the connection's I/O loop only.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <memory>

namespace boost::asio::ssl {
class context;
}

namespace korvane::httpapi {

namespace asio = boost::asio;
namespace beast = boost::beast;

class ConnStream {
 public:
  using executor_type = asio::any_io_executor;
  static constexpr size_t kMaxBuffers = 16;

  explicit ConnStream(beast::tcp_stream tcp);
  ConnStream(ConnStream&&) noexcept;
  ConnStream& operator=(ConnStream&&) = delete;
  ~ConnStream();

  executor_type get_executor() { return tcp().get_executor(); }
  // The TCP stream under it, for its time-outs and for closing the socket. A TLS stream's
  // reads and writes run on it, so its time-outs bound them too.
  beast::tcp_stream& tcp();
  bool secure() const { return secure_ != nullptr; }

  // From now on the connection speaks TLS with ctx (which must outlive the stream); the server's
  // handshake comes next, given the bytes of the client's hello already read from the socket.
  void StartTLS(asio::ssl::context& ctx);
  asio::awaitable<beast::error_code> Handshake(asio::const_buffer already_read);

  // Ends the sending side after the last answer; the stream stays open for its owner to close.
  // Over TCP a half-close. Over TLS a close alert, written by the deadline, without waiting for
  // the peer's, as a half-close does not wait for the peer either.
  asio::awaitable<void> EndSending(std::chrono::steady_clock::time_point deadline);

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          executor_type ex = asio::get_associated_executor(handler, get_executor());
          ReadSome(Gather<asio::mutable_buffer>(b), std::move(ex), std::move(handler));
        },
        token, buffers);
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          executor_type ex = asio::get_associated_executor(handler, get_executor());
          WriteSome(Gather<asio::const_buffer>(b), std::move(ex), std::move(handler));
        },
        token, buffers);
  }

  // While on, writes leave out every buffer that is a whole "Server: ..." header line: the
  // WebSocket library names itself and its version in the upgrade's answer and offers no way to
  // send none, which plain answers do. Turned on for that answer only, whose header lines the
  // library writes one buffer each.
  void DropServerHeader(bool on) { drop_server_ = on; }

  // How the WebSocket code closes the socket (on its time-outs) and ends the connection after a
  // close handshake; found by argument-dependent lookup.
  friend void beast_close_socket(ConnStream& s) {
    beast::error_code ignored;
    s.tcp().socket().close(ignored);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, ConnStream& s, Handler&& handler) {
    executor_type ex = asio::get_associated_executor(handler, s.get_executor());
    s.Teardown(role, std::move(ex), DoneHandler(std::forward<Handler>(handler)));
  }

 private:
  using IOHandler = asio::any_completion_handler<void(beast::error_code, size_t)>;
  using DoneHandler = asio::any_completion_handler<void(beast::error_code)>;

  // The first buffers of a sequence, as one of fixed type.
  template <class Buffer>
  struct Buffers {
    std::array<Buffer, kMaxBuffers> items;
    size_t count = 0;
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
  };
  template <class Buffer, class Sequence>
  static Buffers<Buffer> Gather(const Sequence& seq) {
    Buffers<Buffer> out;
    for (auto it = asio::buffer_sequence_begin(seq), e = asio::buffer_sequence_end(seq);
         it != e && out.count < kMaxBuffers; ++it) {
      Buffer b(*it);
      if (b.size() > 0) out.items[out.count++] = b;
    }
    return out;
  }

  // A type-erased handler keeps its executor under a type that cannot promise never to run the
  // handler inside the call, which the library's operations need; ex is the handler's executor
  // under one that can.
  void ReadSome(Buffers<asio::mutable_buffer> buffers, executor_type ex, IOHandler handler);
  void WriteSome(Buffers<asio::const_buffer> buffers, executor_type ex, IOHandler handler);
  void Teardown(beast::role_type role, executor_type ex, DoneHandler handler);

  struct Secure;
  beast::tcp_stream plain_;  // moved into secure_ when TLS starts
  std::unique_ptr<Secure> secure_;
  bool drop_server_ = false;
};

}  // namespace korvane::httpapi
