// The RPC mode of the kill -9 loop: the RPC test server program runs as the child over one store
// that lives across the cycles, and 16 client threads of this process (8 over gRPC, 8 over the
// wire protocol) each increment one record of their own with Apply, one call at a time, noting
// every acknowledged version. At a random moment the server is killed with SIGKILL and started
// again; before the load resumes every thread's record is read back, and must hold at least the
// last acknowledged version (one more only when a call was in flight at the kill), with its
// counter equal to its version.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/wire/client.h"
#include "korvane/v1/data.grpc.pb.h"

extern char** environ;

namespace {

namespace pb = korvane::v1;
namespace wire = korvane::wire;

constexpr int kThreads = 16;  // the first half over gRPC, the rest over the wire

// The running server: its pid, the write end of its standard input (closing it stops the server
// gracefully) and its ports.
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  int grpc_port = 0;
  int wire_port = 0;
};

bool StartServer(const std::string& server, const std::string& dir, const std::string& token_file,
                 Child* out) {
  int in[2], outp[2];
  if (pipe(in) != 0 || pipe(outp) != 0) {
    perror("pipe");
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, outp[0]);
  std::string d = "--dir", t = "--token-file";
  std::vector<char*> argv = {const_cast<char*>(server.c_str()),     d.data(),
                             const_cast<char*>(dir.c_str()),        t.data(),
                             const_cast<char*>(token_file.c_str()), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, server.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(outp[1]);
  if (rc != 0) {
    fprintf(stderr, "spawn %s: %s\n", server.c_str(), strerror(rc));
    close(in[1]);
    close(outp[0]);
    return false;
  }
  out->pid = pid;
  out->stdin_fd = in[1];
  std::string text;
  char ch;
  while (!text.ends_with("ready\n") && read(outp[0], &ch, 1) == 1) text += ch;
  close(outp[0]);
  if (sscanf(text.c_str(), "grpc %d\nwire %d\n", &out->grpc_port, &out->wire_port) != 2) {
    fprintf(stderr, "the server did not start: %s\n", text.c_str());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(in[1]);
    return false;
  }
  return true;
}

void KillServer(Child& c) {
  kill(c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  close(c.stdin_fd);
}

// Closes the server's input and waits for it; true when it stopped cleanly.
bool StopServer(Child& c) {
  close(c.stdin_fd);
  int status = 0;
  waitpid(c.pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pb::RecordRef Ref(int t) {
  pb::RecordRef r;
  r.set_namespace_("game");
  r.set_collection("world");
  r.set_id("crash-" + std::to_string(t));
  return r;
}

pb::ApplyRequest Increment(int t) {
  pb::ApplyRequest req;
  *req.mutable_ref() = Ref(t);
  auto* op = req.add_operations();
  op->set_field("n");
  op->mutable_increment()->set_long_value(1);
  return req;
}

// One writer's connection: a gRPC stub or a wire connection, calling Apply.
class Writer {
 public:
  Writer(bool over_wire, const Child& c, const std::string& token)
      : wire_(over_wire), token_(token) {
    if (!wire_) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
      stub_ = pb::DataService::NewStub(grpc::CreateCustomChannel(
          "127.0.0.1:" + std::to_string(c.grpc_port), grpc::InsecureChannelCredentials(), args));
      return;
    }
    auto c2 = wire::Client::Connect("127.0.0.1:" + std::to_string(c.wire_port), token);
    if (!c2) return;
    client_ = std::move(*c2);
    apply_ = client_->Index("/korvane.v1.DataService/Apply").value_or(0);
  }

  // The acknowledged version, or -1 when the call failed (the server is gone).
  int64_t Apply(const pb::ApplyRequest& req, int64_t* n) {
    pb::ApplyResponse resp;
    if (!wire_) {
      grpc::ClientContext ctx;
      ctx.AddMetadata("authorization", "Bearer " + token_);
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      if (!stub_->Apply(&ctx, req, &resp).ok()) return -1;
    } else {
      if (client_ == nullptr) return -1;
      auto r = client_->Call(++id_, apply_, &req);
      if (!r || r->type != wire::kFrameResponse ||
          !resp.ParseFromArray(r->body.data() + 4, static_cast<int>(r->body.size()) - 4)) {
        return -1;
      }
    }
    *n = resp.fields().contains("n") ? resp.fields().at("n").long_value() : -1;
    return static_cast<int64_t>(resp.version());
  }

  // The stored version and counter (0, 0 when the record does not exist); false on failure.
  bool Get(int t, int64_t* version, int64_t* n) {
    pb::GetRequest req;
    *req.mutable_ref() = Ref(t);
    pb::GetResponse resp;
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer " + token_);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    if (!stub_->Get(&ctx, req, &resp).ok()) return false;
    *version = resp.found() ? static_cast<int64_t>(resp.record().version()) : 0;
    const auto& f = resp.record().fields();
    *n = f.contains("n") ? f.at("n").long_value() : 0;
    return true;
  }

 private:
  const bool wire_;
  const std::string token_;
  std::unique_ptr<pb::DataService::Stub> stub_;
  std::unique_ptr<wire::Client> client_;
  uint16_t apply_ = 0;
  uint32_t id_ = 0;
};

// Per thread: the last acknowledged version and whether a call was in flight at the kill.
struct alignas(64) State {
  int64_t acked = 0;
  std::atomic<bool> in_flight{false};
  int64_t calls = 0;
  int64_t bad_answers = 0;
};

}  // namespace

int RpcCrashLoop(const std::string& dir, const std::string& server, int cycles, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::filesystem::create_directories(dir);
  const std::string token_file = dir + "/admin-token";
  std::vector<State> st(kThreads);
  int64_t lost = 0, ahead = 0, mismatched = 0, applied_unacked = 0;
  Child child;
  std::string token;
  for (int c = 0; c <= cycles; c++) {
    if (!StartServer(server, dir, token_file, &child)) return 1;
    if (token.empty()) {
      std::ifstream in(token_file);
      std::getline(in, token);
      if (token.empty()) {
        fprintf(stderr, "no admin token in %s\n", token_file.c_str());
        KillServer(child);
        return 1;
      }
    }
    // What the restarted server holds against what was acknowledged.
    Writer check(false, child, token);
    for (int t = 0; t < kThreads; t++) {
      int64_t version, n;
      if (!check.Get(t, &version, &n)) {
        fprintf(stderr, "cycle %d: reading thread %d's record failed\n", c, t);
        KillServer(child);
        return 1;
      }
      const int64_t slack = st[t].in_flight.load() ? 1 : 0;
      if (version < st[t].acked) {
        lost++;
        fprintf(stderr, "cycle %d: thread %d acknowledged version %lld, the store holds %lld\n", c,
                t, static_cast<long long>(st[t].acked), static_cast<long long>(version));
      } else if (version > st[t].acked + slack) {
        ahead++;
        fprintf(stderr, "cycle %d: thread %d holds version %lld past %lld acknowledged\n", c, t,
                static_cast<long long>(version), static_cast<long long>(st[t].acked));
      }
      if (n != version) {
        mismatched++;
        fprintf(stderr, "cycle %d: thread %d counter %lld at version %lld\n", c, t,
                static_cast<long long>(n), static_cast<long long>(version));
      }
      if (version > st[t].acked) applied_unacked++;
      st[t].acked = version;
      st[t].in_flight = false;
    }
    if (c == cycles) break;

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        Writer w(t >= kThreads / 2, child, token);
        const pb::ApplyRequest req = Increment(t);
        State& s = st[t];
        while (!stop.load(std::memory_order_relaxed)) {
          s.in_flight = true;
          int64_t n = 0;
          const int64_t v = w.Apply(req, &n);
          if (v < 0) return;  // the server is gone; in_flight stays set
          s.in_flight = false;
          s.calls++;
          if (v != s.acked + 1 || n != v) s.bad_answers++;
          s.acked = v;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100000 + rng() % 400000));
    KillServer(child);
    stop = true;
    for (auto& th : threads) th.join();
  }
  const bool clean = StopServer(child);
  int64_t calls = 0, bad = 0;
  for (const State& s : st) {
    calls += s.calls;
    bad += s.bad_answers;
  }
  printf(
      "rpc: %d cycles, %lld acknowledged Apply calls (gRPC and wire), %lld lost, %lld ahead of "
      "what was in flight, %lld counters off their version, %lld answers out of order, %lld "
      "applied but unacknowledged at a kill%s\n",
      cycles, static_cast<long long>(calls), static_cast<long long>(lost),
      static_cast<long long>(ahead), static_cast<long long>(mismatched),
      static_cast<long long>(bad), static_cast<long long>(applied_unacked),
      clean ? "" : "; the last server did not stop cleanly");
  return lost + ahead + mismatched + bad == 0 && clean ? 0 : 1;
}
