// The history tool as an operator runs it: `korvane history` of a record with 1,000 history
// entries against the running program on loopback, timed from the fork of the tool to the
// first byte of its output and to its exit (the first page printed, the process gone), so that
// the start of the process is part of the figure; beside it `korvane version`, the same program
// started without a connection, which is the floor of the figure.
//
//   history_cli_bench [--korvane=PATH] [--runs=N] [--entries=N] [--dir=DIR]
//
// PATH defaults to the program of this build tree. The program serves from DIR (default: a new
// directory under the current one), which is removed at the end.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/flags.h"
#include "bench/temp_dir.h"
#include "korvane/v1/data.grpc.pb.h"
#include "korvane/v1/history.grpc.pb.h"
#include "platform/testutil/log_attr.h"

namespace {

namespace pb = korvane::v1;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Flags {
  std::string korvane =
      (fs::read_symlink("/proc/self/exe").parent_path() / "../cmd/korvane/korvane")
          .lexically_normal()
          .string();
  int runs = 50;
  int entries = 1000;
  std::string dir;
};

// Forks path with args in dir and env added to the environment, its standard output and error
// to one pipe; the pid and the pipe's reading end. Everything the child needs is made before the
// fork: this process has gRPC's threads, and the child only execs.
std::pair<pid_t, int> Spawn(const std::string& path, std::vector<std::string> args,
                            const std::string& dir, std::string env) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; e++) envp.push_back(*e);
  if (!env.empty()) envp.push_back(env.data());
  envp.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

using platform::testutil::Attr;

struct Stats {
  double min, median, p90, max;
};

Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back()};
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Run(const Flags& f) {
  std::ofstream(f.dir + "/korvane.yaml")
      << "listen: 127.0.0.1:0\nwire_listen: \"off\"\nhttp:\n  listen: 127.0.0.1:0\n";
  auto [server, out] = Spawn(f.korvane, {"-config", "korvane.yaml"}, f.dir, "");
  if (server < 0) return perror("spawn"), 1;
  std::string log, ready;
  for (char buf[4096];;) {
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) {
      fprintf(stderr, "the program ended before it was ready:\n%s\n", log.c_str());
      return 1;
    }
    log.append(buf, static_cast<size_t>(n));
    size_t at = log.find("korvane is ready");
    if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
      ready = log.substr(at, log.find('\n', at) - at);
      break;
    }
  }
  // The server's later lines are read, and dropped, so that a full pipe never stalls it.
  std::thread drain([fd = out] {
    for (char buf[4096]; read(fd, buf, sizeof buf) > 0;) {
    }
    close(fd);
  });
  const std::string listen = Attr(ready, "listen");
  std::string token;
  std::getline(std::ifstream(f.dir + "/data/initial-admin-token"), token);

  auto channel = grpc::CreateChannel(listen, grpc::InsecureChannelCredentials());
  auto data = pb::DataService::NewStub(channel);
  auto history = pb::HistoryService::NewStub(channel);
  auto ctx = [&] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->AddMetadata("authorization", "Bearer " + token);
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return c;
  };
  int rc = 0;
  do {
    // A transactional field makes every write an entry of its own.
    pb::EnsureCollectionRequest ensure;
    ensure.set_namespace_("bench");
    ensure.set_collection("stats");
    ensure.set_kind(pb::COLLECTION_KIND_GLOBAL);
    pb::FieldSchema* field = ensure.mutable_schema()->add_fields();
    field->set_name("score");
    field->set_type(pb::FIELD_TYPE_LONG);
    field->set_transactional(true);
    pb::EnsureCollectionResponse ensured;
    if (grpc::Status st = data->EnsureCollection(ctx().get(), ensure, &ensured); !st.ok()) {
      fprintf(stderr, "ensure: %s\n", st.error_message().c_str());
      rc = 1;
      break;
    }
    pb::RecordRef ref;
    ref.set_namespace_("bench");
    ref.set_collection("stats");
    ref.set_id("r");
    const auto fill = Clock::now();
    for (int i = 0; i < f.entries && rc == 0; i++) {
      pb::ApplyRequest req;
      *req.mutable_ref() = ref;
      pb::Operation* op = req.add_operations();
      op->set_field("score");
      op->mutable_set()->set_long_value(i * 7919 % 100000);
      pb::ApplyResponse resp;
      if (grpc::Status st = data->Apply(ctx().get(), req, &resp); !st.ok()) {
        fprintf(stderr, "apply: %s\n", st.error_message().c_str());
        rc = 1;
      }
    }
    if (rc != 0) break;
    pb::ListHistoryRequest list;
    *list.mutable_ref() = ref;
    list.set_limit(1000);
    pb::ListHistoryResponse page;
    if (grpc::Status st = history->ListHistory(ctx().get(), list, &page); !st.ok()) {
      fprintf(stderr, "list history: %s\n", st.error_message().c_str());
      rc = 1;
      break;
    }
    printf("history_cli: %d writes in %.0f ms, %d entries in the first 1000 of the history\n",
           f.entries, Ms(Clock::now() - fill), page.entries_size());

    // The tool's runs, and as the floor of them the runs of `korvane version`, which starts the
    // same program and connects nowhere.
    auto time_runs = [&](std::vector<std::string> args, std::vector<double>* first,
                         std::vector<double>* whole, std::string* printed) {
      for (int r = 0; r < f.runs; r++) {
        const auto start = Clock::now();
        auto [pid, fd] = Spawn(f.korvane, args, f.dir, "KORVANE_TOKEN=" + token);
        printed->clear();
        char buf[65536];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
          if (printed->empty()) first->push_back(Ms(Clock::now() - start));
          printed->append(buf, static_cast<size_t>(n));
        }
        close(fd);
        int status = 0;
        waitpid(pid, &status, 0);
        whole->push_back(Ms(Clock::now() - start));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || printed->empty()) {
          fprintf(stderr, "%s failed (status %d):\n%s\n", args[0].c_str(), status,
                  printed->c_str());
          return false;
        }
      }
      return true;
    };
    std::vector<double> first, whole, version_first, version_whole;
    std::string sample, version;
    if (!time_runs({"history", "-addr", listen, "-ns", "bench", "-coll", "stats", "-key", "r"},
                   &first, &whole, &sample) ||
        !time_runs({"version"}, &version_first, &version_whole, &version)) {
      rc = 1;
      break;
    }
    if (rc != 0) break;
    size_t rows = static_cast<size_t>(std::count(sample.begin(), sample.end(), '\n'));
    printf("history_cli: what the tool printed:\n%s", sample.c_str());
    auto report = [&](const char* what, const std::vector<double>& to_first,
                      const std::vector<double>& to_exit) {
      Stats a = Of(to_first), b = Of(to_exit);
      printf(
          "history_cli: %s, %d runs; fork to first output: min %.1f, median %.1f, p90 %.1f, "
          "max %.1f ms; fork to exit: min %.1f, median %.1f, p90 %.1f, max %.1f ms\n",
          what, f.runs, a.min, a.median, a.p90, a.max, b.min, b.median, b.p90, b.max);
    };
    printf("history_cli: the first page, %zu lines\n", rows);
    report("korvane history", first, whole);
    report("korvane version", version_first, version_whole);
  } while (false);
  kill(server, SIGTERM);
  int status = 0;
  waitpid(server, &status, 0);
  drain.join();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  bench::FlagSet flags;
  flags.String("korvane", &f.korvane);
  flags.Int("runs", &f.runs);
  flags.Int("entries", &f.entries);
  flags.String("dir", &f.dir);
  flags.Parse(argc, argv);
  if (f.runs < 1 || f.entries < 1) {
    fprintf(stderr, "--runs and --entries must be at least 1\n");
    return 2;
  }
  const bool own = f.dir.empty();
  if (own) f.dir = bench::MakeTempDir("history-cli");
  if (f.dir.empty()) return 1;
  int rc = Run(f);
  if (own && rc == 0) fs::remove_all(f.dir);
  return rc;
}
