// Program entry.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/korvane/backup.h"
#include "cmd/korvane/entry.h"
#include "cmd/korvane/history.h"
#include "cmd/korvane/interrupt.h"
#include "cmd/korvane/purge.h"
#include "cmd/korvane/rollback.h"
#include "cmd/korvane/service.h"
#include "cmd/korvane/token.h"
#include "internal/api/grpcapi/server.h"
#include "internal/backup/worker.h"
#include "internal/server/server.h"
#include "platform/defer/defer.h"

int main(int argc, char** argv) {
  using namespace korvane::cmd;
  // A backup worker is this executable started by the server for one job; it runs nothing else.
  if (korvane::backup::IsWorkerProcess()) {
    return korvane::backup::WorkerMain(std::cin, std::cout, std::cerr);
  }
  // Before any thread exists, so that only the signal watcher receives them: the server's, or
  // a tool's (Interruptible).
  BlockStopSignals();
  korvane::grpcapi::PollQueuesOnTheirOwnThreads();
  static StandInServiceManager manager;
  Entry entry;
  entry.serve = [](const korvane::config::Config& cfg,
                   std::shared_ptr<platform::logging::Logger> log, platform::sync::Context stop) {
    korvane::server::Options opts;
    opts.commit = BuildCommit();
    // Until the log's destination closes, when Serve returns.
    korvane::grpcapi::RouteLibraryLogs(log);
    platform::Defer unroute([] { korvane::grpcapi::RouteLibraryLogs(nullptr); });
    auto server = korvane::server::Server::New(std::move(log), cfg, opts);
    if (!server) return platform::errors::Mark(server.error(), StartupError());
    platform::Error err = (*server)->ListenAndServe(stop);
    // Served and closed: the store is closed and every thread joined. What the destructor
    // would still do is give back memory (indexes, caches) and end gRPC's library, which can
    // take seconds on a large store; the exit below gives the memory back at once.
    (void)server->release();
    return err;
  };
  entry.service_command = [](const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err) {
    ServiceCommandEnv env;
    env.manager = &manager;
    env.load_config = LoadConfig;
    env.executable = []() -> platform::Result<std::string> {
      std::error_code ec;
      auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return platform::Unexpected(platform::errors::New(ec.message()));
      return p.string();
    };
    return RunServiceCommand(args, out, err, env);
  };
  entry.tools["token"] = Interruptible(RunToken);
  entry.tools["reset-admin-token"] = Interruptible(RunResetAdmin);
  entry.tools["backup"] = Interruptible(RunBackup);
  entry.tools["restore"] = Interruptible(RunRestore);
  entry.tools["history"] = Interruptible(RunHistory);
  entry.tools["rollback"] = Interruptible(RunRollback);
  entry.tools["purge"] = Interruptible(RunPurge);
  entry.is_service = [] { return manager.IsService(); };
  entry.run_as_service = [](std::function<int(platform::sync::Context)> server) {
    return RunAsService(manager, std::move(server)).code;
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = Run(entry, args, std::cout, std::cerr);
  // Everything that must reach a file has been written and closed by now; static destructors
  // and gRPC's own teardown would only delay the exit.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}
