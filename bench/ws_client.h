// A WebSocket client over a plain socket, for load programs that hold thousands of connections:
// the upgrade (token in its header), masked text frames out, whole text messages in, pings
// answered with pongs. One epoll thread serves many clients through WsLoop. Benchmarks only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::bench {

class WsClient {
 public:
  WsClient() = default;
  ~WsClient() { Close(); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects from source (an address of 127.0.0.0/8) to 127.0.0.1:port and upgrades
  // "GET /v1/ws" with the token in the Authorization header. The answer's status goes to
  // *status (0 when none came); true on 101. Leaves the socket non-blocking.
  bool Open(const std::string& source, int port, const std::string& token, int* status) {
    *status = 0;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &a.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return false;
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
                      token + "\r\n\r\n";
    if (!WriteAll(req)) return false;
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      in_.append(buf, static_cast<size_t>(n));
    }
    if (in_.starts_with("HTTP/1.1 ")) *status = std::atoi(in_.c_str() + 9);
    in_.erase(0, end + 4);
    if (*status != 101) return false;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  int fd() const { return fd_; }

  bool SendText(std::string_view text) { return SendFrame(0x1, text); }

  // Reads what the socket holds and calls fn for each whole text message; false once the
  // connection ended (a close frame, an error or the end of input).
  bool Pump(const std::function<void(std::string_view)>& fn) {
    for (;;) {
      char buf[65536];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    size_t pos = 0;
    bool open = true;
    while (open) {
      if (in_.size() - pos < 2) break;
      const auto* b = reinterpret_cast<const uint8_t*>(in_.data() + pos);
      const bool fin = b[0] & 0x80;
      const int op = b[0] & 0x0f;
      const bool masked = b[1] & 0x80;
      uint64_t len = b[1] & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (in_.size() - pos < 4) break;
        len = uint64_t{b[2]} << 8 | b[3];
        head = 4;
      } else if (len == 127) {
        if (in_.size() - pos < 10) break;
        len = 0;
        for (int i = 0; i < 8; i++) len = len << 8 | b[2 + i];
        head = 10;
      }
      const size_t mask_at = head;
      if (masked) head += 4;
      if (in_.size() - pos < head + len) break;
      std::string payload = in_.substr(pos + head, len);
      if (masked) {
        for (size_t i = 0; i < payload.size(); i++) payload[i] ^= in_[pos + mask_at + i % 4];
      }
      pos += head + len;
      switch (op) {
        case 0x0:
        case 0x1:
          msg_ += payload;
          if (fin) {
            fn(msg_);
            msg_.clear();
          }
          break;
        case 0x8:
          // Echoed and the connection ended from this side too, as the protocol asks and
          // client libraries do, so that the server need not wait for either.
          (void)SendFrame(0x8, payload.substr(0, 2));
          shutdown(fd_, SHUT_WR);
          open = false;
          break;
        case 0x9:
          if (!SendFrame(0xA, payload)) open = false;
          break;
        default:
          break;  // binary messages and pongs are not ours to read
      }
    }
    in_.erase(0, pos);
    return open;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  bool SendFrame(int op, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | op));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(payload.size() >> s));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); i++) f.push_back(payload[i] ^ mask[i % 4]);
    return WriteAll(f);
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(fd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
      } else if (!(n < 0 && errno == EINTR)) {
        return false;
      }
    }
    return true;
  }

  int fd_ = -1;
  std::string in_, msg_;
};

// One thread that pumps every added client as its socket becomes readable, until Stop.
// Add may be called from any thread; fn runs on the loop's thread.
class WsLoop {
 public:
  using OnMessage = std::function<void(WsClient*, std::string_view)>;
  explicit WsLoop(OnMessage fn) : fn_(std::move(fn)), ep_(epoll_create1(0)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~WsLoop() { Stop(); }
  WsLoop(const WsLoop&) = delete;
  WsLoop& operator=(const WsLoop&) = delete;

  void Add(WsClient* c) {
    std::lock_guard g(mu_);
    added_.push_back(c);
  }
  // Clients whose connection ended.
  int ended() const { return ended_.load(); }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    close(ep_);
  }

 private:
  void Run() {
    epoll_event ev[256];
    while (!stop_) {
      std::vector<WsClient*> added;
      {
        std::lock_guard g(mu_);
        added.swap(added_);
      }
      for (WsClient* c : added) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = c;
        epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd(), &e);
        // What came with the upgrade's answer is read without waiting for more.
        Pump(c);
      }
      int n = epoll_wait(ep_, ev, 256, 20);
      for (int i = 0; i < n; i++) Pump(static_cast<WsClient*>(ev[i].data.ptr));
    }
  }

  void Pump(WsClient* c) {
    if (!c->Pump([&](std::string_view m) { fn_(c, m); })) {
      epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd(), nullptr);
      ended_++;
    }
  }

  OnMessage fn_;
  int ep_;
  std::mutex mu_;
  std::vector<WsClient*> added_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ended_{0};
  std::thread thread_;
};

}  // namespace korvane::bench
