// Redis 7 as a benchmark peer: a child redis-server on 127.0.0.1 and a minimal client of its
// protocol. Benchmarks only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testutil/free_port.h"

namespace korvane::bench {

using platform::testutil::FreePort;

inline int Connect(int port) {
  for (int tries = 0; tries < 200; tries++) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// A minimal client of Redis's protocol: commands as arrays of bulk strings, replies read as far
// as the benchmark needs (their kind and, for arrays, their element count).
class Redis {
 public:
  explicit Redis(int port) : fd_(Connect(port)) {}
  ~Redis() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Append(std::initializer_list<std::string_view> args) {
    out_ += "*" + std::to_string(args.size()) + "\r\n";
    for (std::string_view a : args) {
      out_ += "$" + std::to_string(a.size()) + "\r\n";
      out_.append(a);
      out_ += "\r\n";
    }
  }
  void AppendArgs(const std::vector<std::string>& args) {
    out_ += "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string& a : args) {
      out_ += "$" + std::to_string(a.size()) + "\r\n";
      out_ += a;
      out_ += "\r\n";
    }
  }
  bool Flush() {
    size_t off = 0;
    while (off < out_.size()) {
      ssize_t n = write(fd_, out_.data() + off, out_.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    out_.clear();
    return true;
  }
  // Reads one reply; for an array, its elements too.
  bool Reply(int64_t* count = nullptr) {
    std::string line;
    if (!Line(&line) || line.empty()) return false;
    switch (line[0]) {
      case '+':
      case ':':
        return true;
      case '-':
        fprintf(stderr, "redis: %s\n", line.c_str());
        return false;
      case '$': {
        int64_t n = atoll(line.c_str() + 1);
        if (n < 0) return true;
        std::string b;
        if (!Bytes(static_cast<size_t>(n) + 2, &b)) return false;
        b.resize(static_cast<size_t>(n));
        bulks_.push_back(std::move(b));
        return true;
      }
      case '*': {
        int64_t n = atoll(line.c_str() + 1);
        if (count != nullptr) *count = n;
        for (int64_t i = 0; i < n; i++) {
          if (!Reply()) return false;
        }
        return true;
      }
    }
    return false;
  }
  bool Call(std::initializer_list<std::string_view> args, int64_t* count = nullptr) {
    Append(args);
    bulks_.clear();
    return Flush() && Reply(count);
  }
  // Reads the next reply on a subscribed or blocked connection, as Call does after sending.
  bool Next(int64_t* count = nullptr) {
    bulks_.clear();
    return Reply(count);
  }
  // Bounds every later read: a read that waits longer fails.
  void SetReadTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000),
               static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The bulk strings of the last Call's reply, in order.
  const std::vector<std::string>& bulks() const { return bulks_; }

 private:
  bool Fill() {
    char buf[65536];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool Line(std::string* line) {
    for (;;) {
      size_t p = in_.find("\r\n", pos_);
      if (p != std::string::npos) {
        line->assign(in_, pos_, p - pos_);
        pos_ = p + 2;
        Compact();
        return true;
      }
      if (!Fill()) return false;
    }
  }
  bool Bytes(size_t n, std::string* out) {
    while (in_.size() - pos_ < n) {
      if (!Fill()) return false;
    }
    out->assign(in_, pos_, n);
    pos_ += n;
    Compact();
    return true;
  }
  void Compact() {
    if (pos_ > 65536) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
  }
  int fd_;
  std::string out_, in_;
  std::vector<std::string> bulks_;
  size_t pos_ = 0;
};

struct Child {
  pid_t pid = -1;
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// Redis on 127.0.0.1:port with its files in dir; with durable, every write is fsynced before
// its reply (appendfsync always), otherwise nothing is persisted.
inline Child StartRedis(const std::string& dir, int port, bool durable = true) {
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    std::string p = std::to_string(port);
    execlp("redis-server", "redis-server", "--port", p.c_str(), "--bind", "127.0.0.1", "--dir",
           dir.c_str(), "--appendonly", durable ? "yes" : "no", "--appendfsync", "always", "--save",
           "", "--logfile", (dir + "/redis.log").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return c;
}

}  // namespace korvane::bench
