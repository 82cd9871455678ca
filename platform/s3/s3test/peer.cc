#include "platform/s3/s3test/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::s3::s3test {

namespace {

std::string Binary() {
  const char* src = std::getenv("KORVANE_SOURCE_DIR");
  return std::string(src ? src : ".") + "/scripts/npm/node_modules/.bin/s3rver";
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool Installed() { return ::access(Binary().c_str(), X_OK) == 0; }

Result<std::unique_ptr<Peer>> Peer::Start(const std::string& dir, const std::string& bucket) {
  if (!Installed()) return Unexpected(errors::New("s3rver is not installed"));
  std::unique_ptr<Peer> p(new Peer());
  p->port_ = FreePort();
  std::string port = std::to_string(p->port_);
  // Its listing pages are numbered with DES, which Node's OpenSSL 3 offers only through the
  // legacy provider.
  std::vector<std::string> args = {
      "node", "--openssl-legacy-provider", Binary(), "-d",      dir, "-a", "127.0.0.1", "-p",
      port,   "--configure-bucket",        bucket,   "--silent"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (int rc = posix_spawnp(&p->pid_, "node", nullptr, nullptr, argv.data(), environ); rc != 0) {
    p->pid_ = 0;
    return Unexpected(errors::Newf("start node: error %d", rc));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Accepts(p->port_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return Unexpected(errors::New("s3rver did not start within 30 s"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return p;
}

Peer::~Peer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

int ListenOnLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

CannedServer::CannedServer(std::string answer) : answer_(std::move(answer)) {
  fd_ = ListenOnLoopback(&port_);
  thread_ = std::thread([this] {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;  // the listener was shut down
      // Reads the request head, and whatever body came with it, before answering.
      char buf[65536];
      timeval tv{0, 200000};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
}

CannedServer::~CannedServer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

ScriptedServer::ScriptedServer(std::function<std::string(const std::string&)> answer)
    : answer_([answer = std::move(answer)](const std::string& head, const std::string&) {
        return answer(head);
      }) {
  Serve();
}

ScriptedServer::ScriptedServer(
    std::function<std::string(const std::string&, const std::string&)> answer)
    : answer_(std::move(answer)), read_body_(true) {
  Serve();
}

namespace {

// The Content-Length of a request head, or 0.
size_t ContentLength(const std::string& head) {
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    constexpr std::string_view kName = "content-length:";
    if (strncasecmp(head.c_str() + at + 2, kName.data(), kName.size()) == 0) {
      return std::strtoull(head.c_str() + at + 2 + kName.size(), nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

void ScriptedServer::Serve() {
  fd_ = ListenOnLoopback(&port_);
  thread_ = std::thread([this] {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;  // the listener was shut down
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buf[65536];
      size_t end = std::string::npos;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      if (end == std::string::npos) {
        ::close(c);
        continue;
      }
      std::string head = in.substr(0, end);
      std::string body;
      if (read_body_) {
        const size_t want = ContentLength(head);
        body = in.substr(end + 4);
        while (body.size() < want) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          body.append(buf, static_cast<size_t>(n));
        }
        if (body.size() < want) {
          ::close(c);  // the client gave up on the request
          continue;
        }
      }
      {
        std::lock_guard l(mu_);
        heads_.push_back(head);
      }
      std::string answer = answer_(head, body);
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  });
}

ScriptedServer::~ScriptedServer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

std::vector<std::string> ScriptedServer::Heads() const {
  std::lock_guard l(mu_);
  return heads_;
}

ClientOptions Peer::Options() const {
  ClientOptions o;
  o.endpoint = endpoint();
  o.access_key_id = kKey;
  o.secret_access_key = kKey;
  o.insecure_http = true;
  return o;
}

}  // namespace platform::s3::s3test
