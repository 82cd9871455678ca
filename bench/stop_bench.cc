// A stop as an operator makes it: SIGTERM to the running program, timed to its exit, with open
// gRPC server streams (subscriptions) and WebSocket connections beside a stop of the same
// program with none, in the same run. Writers keep writing across the stop, and after it the
// program starts again and every acknowledged write is read back.
//
//   stop_bench [--korvane=PATH] [--runs=N] [--streams=N] [--websockets=N] [--per_channel=N]
//              [--show_log=1] [--dir=DIR]
//
// Printed per stop: SIGTERM to exit, the "stopped" line to exit, how the streams ended and how
// many writes were acknowledged; then the medians and maxima of each kind of stop.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/flags.h"
#include "bench/temp_dir.h"
#include "bench/ws_client.h"
#include "korvane/v1/data.grpc.pb.h"
#include "korvane/v1/messages.grpc.pb.h"
#include "platform/testutil/log_attr.h"

namespace {

namespace pb = korvane::v1;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvane::bench::WsClient;
using korvane::bench::WsLoop;

struct Flags {
  // The default path is worked out from the benchmark's own executable, not the working directory:
  // /b/bench/stop_bench gives /b/bench/../cmd/korvane/korvane, which normalises to
  // /b/cmd/korvane/korvane.
  std::string korvane =
      (fs::read_symlink("/proc/self/exe").parent_path() / "../cmd/korvane/korvane")
          .lexically_normal()
          .string();
  int runs = 5;
  int streams = 1000;
  int websockets = 1000;
  // Empty means a temporary directory is made and removed again after a run that returns 0.
  std::string dir;
  int show_log = 0;       // 1: print the program's lines of each stop with streams
  int per_channel = 100;  // streams on one connection
};

constexpr int kWriters = 4;
constexpr int kWebSocketsPerAddress = 50;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The program running in a directory: its output read on a thread of its own, with the moment
// the "stopped" line came.
class Program {
 public:
  // Forks and execs the program with stdout and stderr on one pipe. If the fork fails, pid_ stays
  // -1, the reader meets the end of the pipe at once and Ready returns "".
  Program(const std::string& path, const std::string& dir) {
    int fds[2];
    if (pipe(fds) != 0) return;
    // The argument array is built before the fork, because a child forked from a threaded process
    // should make only async-signal-safe calls until exec.
    std::vector<std::string> args{path, "-config", "korvane.yaml"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      // The config name is relative, so the child must be in dir before it execs. A relative
      // program path would be looked up from dir too.
      if (chdir(dir.c_str()) != 0) _exit(127);
      execv(path.c_str(), argv.data());
      // _exit rather than exit, so that a failed exec does not run the parent's exit handlers or
      // flush its copied stdio buffers.
      _exit(127);
    }
    // The parent's copy of the write end has to go, or read would never report the end of the pipe
    // once the program exits.
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard g(mu_);
        out_.append(buf, static_cast<size_t>(n));
        // The search covers all output so far, since one read can end in the middle of a line.
        // Only the first sighting is stamped, with the moment this side read it.
        if (stopped_at_ == Clock::time_point{} && out_.find("msg=stopped") != std::string::npos) {
          stopped_at_ = Clock::now();
        }
        cv_.notify_all();
      }
      close(fd);
      std::lock_guard g(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Program() {
    // Once the process has been reaped its pid may belong to another one, so the kill is skipped.
    // The kill must precede the join, as the reader runs until the pipe closes.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // The ready line, or "" when the program ended first.
  std::string Ready() {
    std::unique_lock g(mu_);
    // Both outcomes wake this wait: a complete ready line, or the end of the output when the
    // program dies during startup.
    cv_.wait(g, [&] { return eof_ || Line("korvane is ready") != ""; });
    return Line("korvane is ready");
  }
  pid_t pid() const { return pid_; }
  // Blocks until the program exits and returns the raw wait status, to be decoded with WIFEXITED
  // and its relatives. Call it once per program; afterwards the destructor neither signals nor
  // waits.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  // A zero time point means the "stopped" line has not been read.
  Clock::time_point StoppedAt() {
    std::lock_guard g(mu_);
    return stopped_at_;
  }
  std::string Output() {
    std::lock_guard g(mu_);
    return out_;
  }

 private:
  // The whole line around the first match; the caller holds mu_. A line without its newline yet
  // counts as absent, so that a caller never parses a cut-off attribute. In "a\nkorvane is ready
  // x\n" the match is at 2, the newline before it at 1, and the result runs from 2 up to 20.
  std::string Line(std::string_view needle) const {
    size_t at = out_.find(needle);
    if (at == std::string::npos) return "";
    size_t end = out_.find('\n', at);
    if (end == std::string::npos) return "";
    size_t begin = out_.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return out_.substr(begin, end - begin);
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  // Guards out_, eof_ and stopped_at_, which the reader thread writes and the other methods read.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
  Clock::time_point stopped_at_{};
};

// One subscription: started, its headers read, then read until it ends with its status.
struct Stream {
  // Names the operation now pending. A stream has one operation in flight at a time, so its own
  // address serves as the queue tag and the phase tells what completed.
  enum Phase { kStart, kHeaders, kRead, kFinish } phase = kStart;
  // Declared before call so that it is destroyed after it: a context has to outlive its RPC.
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientAsyncReader<pb::ChannelMessage>> call;
  pb::ChannelMessage msg;
  grpc::Status status;
};

// The streams of one stop, on connections of per_channel each, driven by one queue.
class Streams {
 public:
  Streams(const std::string& address, const std::string& token, int n, int per_channel) {
    for (int i = 0; i < n; i++) {
      // Opens a new channel at every per_channel-th stream: 1000 streams at 100 each give channels
      // at i = 0, 100, ... 900, ten in all. The max keeps a zero or negative flag from reaching
      // the modulo.
      if (i % std::max(per_channel, 1) == 0) {
        grpc::ChannelArguments args;
        // gRPC lets channels with equal target and arguments share a connection; the differing
        // value of i keeps them apart.
        args.SetInt("korvane.bench.channel", i);  // a connection of its own
        channels_.push_back(pb::MessageService::NewStub(
            grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args)));
      }
      auto s = std::make_unique<Stream>();
      s->ctx.AddMetadata("authorization", "Bearer " + token);
      s->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
      pb::SubscribeRequest req;
      // Subscriptions are spread over ten names, bench.stop0 to bench.stop9.
      req.add_channels("bench.stop" + std::to_string(i % 10));
      s->call = channels_.back()->PrepareAsyncSubscribe(&s->ctx, req, &cq_);
      s->call->StartCall(s.get());
      // The vector holds pointers, so a stream's address, already in use as a tag, stays valid
      // when the vector grows.
      streams_.push_back(std::move(s));
    }
    thread_ = std::thread([this] { Run(); });
  }
  // Cancelling makes pending reads fail, which leads each stream through Finish to its end. The
  // queue is shut down after that wait because no operation may be started on a queue that is shut
  // down; Next then drains and returns false, and the thread can be joined.
  ~Streams() {
    for (auto& s : streams_) s->ctx.TryCancel();
    {
      std::unique_lock g(mu_);
      cv_.wait_for(g, std::chrono::seconds(30), [&] { return ended_ == streams_.size(); });
    }
    cq_.Shutdown();
    thread_.join();
  }
  // Waits until every stream is open or ended, at most 60 s; the open ones.
  size_t WaitOpen() {
    // open_ is not lowered when a stream ends, so the result counts streams that ever opened.
    std::unique_lock g(mu_);
    cv_.wait_for(g, std::chrono::seconds(60), [&] { return open_ + ended_ >= streams_.size(); });
    return open_;
  }
  // Waits until every stream has ended, at most limit; those ended by "server is shutting
  // down", and all that ended.
  std::pair<size_t, size_t> WaitEnded(std::chrono::seconds limit) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, limit, [&] { return ended_ >= streams_.size(); });
    return {shutting_down_, ended_};
  }

 private:
  // Moves each stream on by one step per completion, always starting the next operation before
  // going back to the queue. Whatever fails along the way leads to Finish, which is where the
  // status comes from.
  void Run() {
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
      auto* s = static_cast<Stream*>(tag);
      switch (s->phase) {
        case Stream::kStart:
          if (!ok) {
            s->phase = Stream::kFinish;
            s->call->Finish(&s->status, s);
            break;
          }
          s->phase = Stream::kHeaders;
          s->call->ReadInitialMetadata(s);
          break;
        case Stream::kHeaders:
          // Failed headers only leave the stream out of the open count. The Read below then fails
          // as well and takes it to Finish.
          if (ok) {
            std::lock_guard g(mu_);
            open_++;
            cv_.notify_all();
          }
          s->phase = Stream::kRead;
          s->call->Read(&s->msg, s);
          break;
        case Stream::kRead:
          if (ok) {
            s->call->Read(&s->msg, s);
          } else {
            s->phase = Stream::kFinish;
            s->call->Finish(&s->status, s);
          }
          break;
        case Stream::kFinish: {
          std::lock_guard g(mu_);
          ended_++;
          // A dropped connection also yields UNAVAILABLE, so the message is compared too, to count
          // only streams the server ended itself.
          if (s->status.error_code() == grpc::StatusCode::UNAVAILABLE &&
              s->status.error_message() == "server is shutting down") {
            shutting_down_++;
          }
          cv_.notify_all();
          break;
        }
      }
    }
  }

  // Declared first and so destroyed last, after the stubs and calls that use it.
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<pb::MessageService::Stub>> channels_;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t open_ = 0, ended_ = 0, shutting_down_ = 0;
};

// One fixed record per writer, the same across starts, so a single value per writer is enough to
// check.
pb::RecordRef WriterRef(int w) {
  pb::RecordRef ref;
  ref.set_namespace_("bench");
  ref.set_collection("stop");
  ref.set_id("w" + std::to_string(w));
  return ref;
}

// On the heap because a ClientContext can be neither copied nor moved, and new for each RPC
// because it cannot be reused. In Call(token).get() the temporary lives until the end of the full
// expression, which covers a synchronous call.
std::unique_ptr<grpc::ClientContext> Call(const std::string& token) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->AddMetadata("authorization", "Bearer " + token);
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return c;
}

struct StopFigures {
  double to_exit_ms = 0;
  // Stays -1 when no "stopped" line was seen.
  double after_stopped_ms = -1;
};

// Takes a copy to sort. For an even count it gives the upper middle value: {1, 2, 3, 4} gives 3.
// Empty input gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Max(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Alternates both kinds of stop on one data directory, so each start can check the writes of the
// one before. With runs = 5 the loop goes from 0 to 10: five stops of each kind and a final start.
// Returns 1 on a failed setup or a lost write.
int Run(const Flags& f) {
  // The temporary stream closes at the end of the statement, so the config is on disk before the
  // program starts. Port 0 lets the system choose, which is why the addresses are read from the
  // ready line.
  std::ofstream(f.dir + "/korvane.yaml")
      << "listen: 127.0.0.1:0\nwire_listen: \"off\"\nhttp:\n  listen: 127.0.0.1:0\n";
  // The last acknowledged value of each writer's record, checked at the next start.
  std::vector<int64_t> acked(kWriters, -1);
  int64_t lost = 0, checked = 0;
  std::vector<double> plain_exit, plain_after, loaded_exit, loaded_after;
  int timed_out = 0;
  std::string token;

  for (int run = 0; run <= 2 * f.runs; run++) {
    // Even runs stop with nothing open, odd ones with the streams and connections; the last
    // start only reads the acknowledged writes back.
    const bool last = run == 2 * f.runs;
    const bool loaded = run % 2 == 1;
    Program p(f.korvane, f.dir);
    const std::string ready = p.Ready();
    if (ready.empty()) {
      fprintf(stderr, "the program ended before it was ready:\n%s\n", p.Output().c_str());
      return 1;
    }
    const std::string listen = platform::testutil::Attr(ready, "listen");
    const int http_port =
        std::stoi(platform::testutil::Attr(ready, "http")
                      .substr(platform::testutil::Attr(ready, "http").rfind(':') + 1));
    if (token.empty()) std::getline(std::ifstream(f.dir + "/data/initial-admin-token"), token);
    auto channel = grpc::CreateChannel(listen, grpc::InsecureChannelCredentials());
    auto data = pb::DataService::NewStub(channel);

    if (run == 0) {
      pb::EnsureCollectionRequest ensure;
      ensure.set_namespace_("bench");
      ensure.set_collection("stop");
      ensure.set_kind(pb::COLLECTION_KIND_GLOBAL);
      pb::FieldSchema* field = ensure.mutable_schema()->add_fields();
      field->set_name("n");
      field->set_type(pb::FIELD_TYPE_LONG);
      pb::EnsureCollectionResponse ensured;
      if (grpc::Status st = data->EnsureCollection(Call(token).get(), ensure, &ensured); !st.ok()) {
        fprintf(stderr, "ensure: %s\n", st.error_message().c_str());
        return 1;
      }
    } else {
      for (int w = 0; w < kWriters; w++) {
        // A writer with no acknowledged write has nothing to compare and is not counted as
        // checked.
        if (acked[w] < 0) continue;
        pb::GetRequest get;
        *get.mutable_ref() = WriterRef(w);
        pb::GetResponse got;
        grpc::Status st = data->Get(Call(token).get(), get, &got);
        const auto it = got.record().fields().find("n");
        // A failed call, a missing record or a missing field all become -1, which is below any
        // acknowledged value and therefore counts as lost.
        const int64_t n = st.ok() && got.found() && it != got.record().fields().end()
                              ? it->second.long_value()
                              : -1;
        checked++;
        // Reading back more than was acknowledged is fine: with 41 acknowledged, write 42 may have
        // been applied while its reply was lost. Only a smaller value is a loss.
        if (n < acked[w]) {
          lost++;
          fprintf(stderr, "writer %d: %lld acknowledged, %lld read back\n", w,
                  static_cast<long long>(acked[w]), static_cast<long long>(n));
        }
      }
    }
    if (last) {
      kill(p.pid(), SIGTERM);
      p.Wait();
      break;
    }

    std::unique_ptr<Streams> streams;
    std::unique_ptr<WsLoop> loop;
    std::vector<std::unique_ptr<WsClient>> sockets;
    std::atomic<int> ws_ready{0};
    size_t open_streams = 0;
    if (loaded) {
      streams = std::make_unique<Streams>(listen, token, f.streams, f.per_channel);
      loop = std::make_unique<WsLoop>([&](WsClient*, std::string_view m) {
        if (m.find("\"type\":\"ready\"") != m.npos) ws_ready++;
      });
      for (int i = 0; i < f.websockets; i++) {
        const int a = i / kWebSocketsPerAddress;
        auto c = std::make_unique<WsClient>();
        int status = 0;
        if (!c->Open("127.0." + std::to_string(10 + a / 250) + "." + std::to_string(1 + a % 250),
                     http_port, token, &status)) {
          // A refused upgrade is reported and skipped, so the later waits compare with
          // sockets.size() rather than the flag.
          fprintf(stderr, "websocket %d: upgrade answered %d\n", i, status);
          continue;
        }
        loop->Add(c.get());
        sockets.push_back(std::move(c));
      }
      open_streams = streams->WaitOpen();
      // Polls for at most 1000 times 10 ms, 10 s, then carries on with the sockets that are ready.
      for (int i = 0; i < 1000 && ws_ready < static_cast<int>(sockets.size()); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }

    // Writers until the stop refuses them; what each had acknowledged last is checked at the
    // next start.
    std::atomic<bool> stop_writers{false};
    std::atomic<int64_t> writes{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&, w] {
        auto stub = pb::DataService::NewStub(channel);
        // Continues from the last acknowledged value. If the next one had been applied without a
        // reply, it is simply set again.
        for (int64_t i = acked[w] + 1; !stop_writers; i++) {
          pb::ApplyRequest req;
          *req.mutable_ref() = WriterRef(w);
          pb::Operation* op = req.add_operations();
          op->set_field("n");
          op->mutable_set()->set_long_value(i);
          pb::ApplyResponse resp;
          // Leaves before acked is updated, so a write with an unknown outcome is never claimed as
          // acknowledged.
          if (!stub->Apply(Call(token).get(), req, &resp).ok()) break;
          acked[w] = i;
          writes++;
        }
      });
    }
    // Gives the writers time to get going, so that the signal lands among running writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const auto sigterm = Clock::now();
    kill(p.pid(), SIGTERM);
    const int status = p.Wait();
    // Taken right after the wait, before the writers are joined, so their wind-down is not part of
    // the figure.
    const auto exited = Clock::now();
    stop_writers = true;
    for (auto& t : writers) t.join();
    const std::string out = p.Output();
    if (out.find("graceful shutdown timed out") != std::string::npos) timed_out++;
    StopFigures fig;
    fig.to_exit_ms = Ms(exited - sigterm);
    if (p.StoppedAt() != Clock::time_point{}) fig.after_stopped_ms = Ms(exited - p.StoppedAt());
    (loaded ? loaded_exit : plain_exit).push_back(fig.to_exit_ms);
    // Drops the -1 of a missing line, and also a negative difference, which arises when the reader
    // stamped the line after the exit was timed.
    if (fig.after_stopped_ms >= 0)
      (loaded ? loaded_after : plain_after).push_back(fig.after_stopped_ms);
    std::string ends;
    if (loaded) {
      auto [shutting_down, ended] = streams->WaitEnded(std::chrono::seconds(30));
      // At most 300 times 10 ms, 3 s, for the WebSocket side to notice the end.
      for (int i = 0; i < 300 && loop->ended() < static_cast<int>(sockets.size()); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ends = ", streams " + std::to_string(open_streams) + " open, " + std::to_string(ended) +
             " ended (" + std::to_string(shutting_down) + " by \"server is shutting down\")" +
             ", websockets " + std::to_string(ws_ready.load()) + " ready, " +
             std::to_string(loop->ended()) + " ended";
    }
    // A death by signal is shown the way shells do, as 128 plus the signal number: SIGKILL, 9,
    // prints 137.
    printf(
        "stop %d (%s): SIGTERM to exit %.0f ms, \"stopped\" to exit %.0f ms, exit status %d, "
        "%lld writes acknowledged%s\n",
        run, loaded ? "streams and websockets" : "nothing open", fig.to_exit_ms,
        fig.after_stopped_ms, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
        static_cast<long long>(writes.load()), ends.c_str());
    if (loaded && f.show_log != 0) {
      // Backs up to the start of the line holding the first match. With no match, or a match on
      // the first line, the whole output is printed.
      size_t at = out.find("shutting down");
      if (at != std::string::npos) at = out.rfind('\n', at);
      printf("%s", out.substr(at == std::string::npos ? 0 : at + 1).c_str());
    }
    fflush(stdout);
  }
  printf(
      "stop_bench: nothing open: SIGTERM to exit median %.0f ms, max %.0f ms; \"stopped\" to "
      "exit median %.0f ms, max %.0f ms\n",
      Median(plain_exit), Max(plain_exit), Median(plain_after), Max(plain_after));
  // The second goal covers both kinds of stop, so a slow exit with nothing open can make it MISSED
  // as well.
  printf(
      "stop_bench: %d streams and %d websockets: SIGTERM to exit median %.0f ms, max %.0f ms "
      "(goal <= 1000: %s); \"stopped\" to exit median %.0f ms, max %.0f ms (goal <= 100: %s)\n",
      f.streams, f.websockets, Median(loaded_exit), Max(loaded_exit),
      Max(loaded_exit) <= 1000 ? "met" : "MISSED", Median(loaded_after), Max(loaded_after),
      Max(loaded_after) <= 100 && Max(plain_after) <= 100 ? "met" : "MISSED");
  // The total counts one value per writer and start, not every write: at most 4 times 10, 40, with
  // runs = 5.
  printf("stop_bench: %d drains timed out; %lld of %lld acknowledged writes lost\n", timed_out,
         static_cast<long long>(lost), static_cast<long long>(checked));
  // Only lost writes fail the run; a missed goal is printed but does not change the exit code.
  return lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  bench::FlagSet flags;
  flags.String("korvane", &f.korvane);
  flags.Int("runs", &f.runs);
  flags.Int("streams", &f.streams);
  flags.Int("websockets", &f.websockets);
  flags.String("dir", &f.dir);
  flags.Int("show_log", &f.show_log);
  flags.Int("per_channel", &f.per_channel);
  flags.Parse(argc, argv);
  // Both sides hold a descriptor per connection; the program inherits the limit.
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  // Noted before f.dir is filled in, since afterwards the two cases look alike.
  const bool own_dir = f.dir.empty();
  if (own_dir) f.dir = bench::MakeTempDir("stop_bench");
  if (f.dir.empty()) return 1;
  int rc = Run(f);
  // A directory given by the user is never removed, and a temporary one is kept after a failure so
  // its data can be examined.
  if (own_dir && rc == 0) fs::remove_all(f.dir);
  return rc;
}
