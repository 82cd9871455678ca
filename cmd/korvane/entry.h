// The program entry: one executable that is the server and its command-line tools.
//
// Run looks at the first argument: a known subcommand runs its tool; anything else starts the
// server with the remaining arguments as its flags. Exit codes: 0 success, 1 failure, 2 usage.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "platform/errors/errors.h"
#include "platform/logging/log.h"
#include "platform/sync/sync.h"

namespace korvane::cmd {

inline constexpr const char* kVersion = "0.1.0";
inline constexpr int kProtocolMin = 1;
inline constexpr int kProtocolMax = 1;
// The short commit id stamped into the build.
const char* BuildCommit();

// Assembles the server from cfg and serves until stop ends; an error when assembly or serving
// fails. Assembly errors are wrapped in StartupError so that the entry logs them as such.
using ServeFunc = std::function<platform::Error(const config::Config& cfg,
                                                std::shared_ptr<platform::logging::Logger> log,
                                                platform::sync::Context stop)>;
// Marks an error of assembly (as opposed to one of serving).
const platform::Error& StartupError();

// A subcommand: the arguments after its name; returns the exit code.
using Tool =
    std::function<int(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)>;

struct Entry {
  ServeFunc serve;
  // Subcommands by their first argument, compared exactly.
  std::map<std::string, Tool> tools;
  // Subcommands that are not built into this entry answer as unknown: they are served.
  std::function<int(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)>
      service_command;
  std::function<bool()> is_service = [] { return false; };
  std::function<int(std::function<int(platform::sync::Context)>)> run_as_service;
};

// The arguments without the program name.
int Run(const Entry& entry, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err);

// The server path: log destination, configuration, logger, memory limit, assembly, serving.
int Serve(const Entry& entry, platform::sync::Context stop, const std::string& config_path,
          const std::string& log_file, std::ostream& err);

// Defaults overlaid by the file (when path is given), paths resolved against the file's
// directory (or the working directory), validated.
platform::Result<config::Config> LoadConfig(const std::string& path);

// The server's logger at level on the file descriptor.
std::shared_ptr<platform::logging::Logger> NewLogger(const std::string& level,
                                                     const std::string& format, int fd);

// A context cancelled by SIGINT or SIGTERM. Block both signals (BlockStopSignals) before the
// first thread starts, so that only the watcher's thread receives them.
void BlockStopSignals();
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  platform::sync::Context context() const { return ctx_; }

 private:
  platform::sync::Context ctx_;
  std::jthread thread_;
};

}  // namespace korvane::cmd
