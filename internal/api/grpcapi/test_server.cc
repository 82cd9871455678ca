/*
 * Runs a complete server on a data directory, for tests that need a real peer process. Start
 * assembles the engine, creates two collections, then opens a gRPC and a wire listener on free
 * loopback ports over the same parts. Stop takes these down in the opposite direction, front ends
 * before the parts they call into. The command-line entry prints the ports, serves until its
 * standard input ends and reports failures through its exit code.
 */
#include "internal/api/grpcapi/test_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace korvane::grpcapi::testing {

namespace pb = ::korvane::v1;
using platform::Error;
using platform::Result;

namespace {

constexpr char kInstance[] = "rpc-test";
constexpr char kVersion[] = "0.1.0";

// O_EXCL: an existing file (an older token's) is never overwritten or widened.
Error WriteTokenFile(const std::string& path, const std::string& text) {
  // Mode 0600 keeps the token readable by its owner alone from the moment the file exists.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return platform::errors::Newf("token file %s: %s", path.c_str(), strerror(errno));
  const std::string line = text + "\n";
  // A short write counts as a failure, and fsync makes sure that success means the token is on
  // disk.
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return platform::errors::Newf("token file %s: write failed", path.c_str());
  return Error();
}

}  // namespace

Result<std::unique_ptr<TestServer>> TestServer::Start(TestServerOptions opts) {
  using platform::Unexpected;
  // Each early return below destroys this object, whose destructor runs Stop; Stop therefore has
  // to cope with parts that were never set.
  std::unique_ptr<TestServer> t(new TestServer());
  server::AssemblyOptions ao;
  ao.dir = opts.dir;
  ao.cfg.data_dir = opts.dir;
  ao.instance_id = kInstance;
  ao.version = kVersion;
  ao.commit = "000000000000";
  ao.tick = opts.tick;
  auto parts = server::Assemble(std::move(ao));
  if (!parts) return Unexpected(parts.error());
  t->parts_ = std::move(*parts);
  server::Assembly& a = *t->parts_;
  pb::Schema players;
  auto* coins = players.add_fields();
  coins->set_name("coins");
  coins->set_type(pb::FIELD_TYPE_LONG);
  if (auto r = a.engine->EnsureCollection("game", "players", pb::COLLECTION_KIND_PLAYER, &players,
                                          nullptr);
      !r) {
    return Unexpected(r.error());
  }
  if (auto r =
          a.engine->EnsureCollection("game", "world", pb::COLLECTION_KIND_GLOBAL, nullptr, nullptr);
      !r) {
    return Unexpected(r.error());
  }

  // Method names are looked up in the wire server's table first, then in the health table. The
  // authenticator is the interceptor, so calls pass through it.
  auto grpc = Server::Start({&a.wire->methods(), &a.health}, "127.0.0.1:0", a.authenticator.get());
  if (!grpc) return Unexpected(grpc.error());
  t->grpc_ = std::move(*grpc);
  auto lis = wire::TcpListener::Listen("127.0.0.1:0");
  if (!lis) return Unexpected(lis.error());
  t->listener_ = std::move(*lis);
  // The port was chosen by the system, so it is known only now; it is published before the wire
  // server starts serving.
  a.info->SetWirePort(static_cast<uint32_t>(t->listener_->Port()));
  // The thread keeps a raw pointer to the heap object, which stays put when the unique_ptr is
  // moved to the caller.
  TestServer* self = t.get();
  t->serving_ =
      std::jthread([self] { self->serve_err_ = self->parts_->wire->Serve(*self->listener_); });

  // Only a store without tokens gets an admin token, so a restart on a directory that has some
  // writes no file.
  if (a.tokens->Empty() && !opts.token_file.empty()) {
    auto admin = a.tokens->Create("admin", pb::ROLE_ADMIN);
    if (!admin) return Unexpected(admin.error());
    if (Error err = WriteTokenFile(opts.token_file, admin->text); err) return Unexpected(err);
  }
  return t;
}

Error TestServer::Stop(const platform::sync::Context& ctx) {
  if (stopped_) return Error();
  stopped_ = true;
  if (parts_ && parts_->wire) parts_->wire->Stop(ctx);
  // Assigning an empty jthread joins the old one. It must follow the wire Stop, which makes Serve
  // return, and precede the read of serve_err_, which that thread writes.
  serving_ = {};
  // The gRPC server uses tables and the authenticator owned by parts_, so it has to be gone before
  // they are closed.
  if (grpc_) grpc_->Shutdown();
  grpc_.reset();
  Error err = serve_err_;
  if (parts_) {
    // The first error wins: a failure to close is reported only when serving ended without one.
    if (Error cerr = parts_->Close(); cerr && !err) err = cerr;
    parts_.reset();
  }
  return err;
}

// An error is dropped here; a caller who wants it calls Stop first, which turns this call into a
// no-op.
TestServer::~TestServer() { (void)static_cast<bool>(Stop(platform::sync::Context::Background())); }

int RunTestServer(int argc, char** argv) {
  TestServerOptions opts;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // A flag given last, without its value, fails the bounds check and ends in the usage message
    // with exit code 2.
    if (a == "--dir" && i + 1 < argc) {
      opts.dir = argv[++i];
    } else if (a == "--token-file" && i + 1 < argc) {
      opts.token_file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --dir DIR [--token-file FILE]\n", argv[0]);
      return 2;
    }
  }
  if (opts.dir.empty()) {
    std::fprintf(stderr, "usage: %s --dir DIR [--token-file FILE]\n", argv[0]);
    return 2;
  }
  auto srv = TestServer::Start(opts);
  if (!srv) {
    std::fprintf(stderr, "start: %s\n", srv.error().Message().c_str());
    return 1;
  }
  // The flush matters when standard output is a pipe, since the parent would otherwise wait for
  // lines still in the buffer. "ready" comes last, after both ports.
  std::cout << "grpc " << (*srv)->grpc_port() << "\nwire " << (*srv)->wire_port() << "\nready\n"
            << std::flush;
  std::string line;
  // Input is ignored; closing the pipe, or the death of the parent holding it, is the signal to
  // stop.
  while (std::getline(std::cin, line)) {
  }
  if (Error err = (*srv)->Stop(platform::sync::Context::Background()); err) {
    std::fprintf(stderr, "stop: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace korvane::grpcapi::testing
