// Tests only: an S3-compatible object store on loopback (the s3rver peer, installed by
// scripts/bootstrap), started in a temporary directory with one bucket and stopped with the
// object.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/s3/client.h"

namespace platform::s3::s3test {

class Peer {
 public:
  // Starts the store with bucket; an error when it is not installed or does not start.
  static Result<std::unique_ptr<Peer>> Start(const std::string& dir, const std::string& bucket);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Options of a client of this store (its fixed credentials, plain HTTP).
  ClientOptions Options() const;
  static constexpr const char* kKey = "S3RVER";

 private:
  Peer() = default;
  pid_t pid_ = 0;
  int port_ = 0;
};

// A listening socket on 127.0.0.1 at a port the kernel picks, stored in *port.
int ListenOnLoopback(int* port);

// A server on loopback that answers every request with the same bytes and closes the
// connection, for answers no real store gives on demand.
class CannedServer {
 public:
  explicit CannedServer(std::string answer);
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;
  int port() const { return port_; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A server on loopback that answers each request with what answer returns for its head (the
// request line and headers), and closes the connection; it keeps the heads it saw.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<std::string(const std::string& head)> answer);
  // The same, reading the body its Content-Length announces before answering; a request whose
  // body ends early is answered with an empty body.
  explicit ScriptedServer(
      std::function<std::string(const std::string& head, const std::string& body)> answer);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  int port() const { return port_; }
  std::vector<std::string> Heads() const;

 private:
  void Serve();
  std::function<std::string(const std::string&, const std::string&)> answer_;
  bool read_body_ = false;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Whether the peer is installed; tests skip, saying so, when it is not.
bool Installed();

}  // namespace platform::s3::s3test
