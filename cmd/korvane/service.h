// Running as a Windows service: the `service` subcommand that installs and removes the service,
// and the handler that runs the server under the service control manager.
//
// The manager is reached through the small interface below. This build has no Windows backend;
// on other systems StandInServiceManager answers: the process is never a service, and a
// connection fails, so `korvane service ...` reports that the manager cannot be reached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "platform/errors/errors.h"
#include "platform/sync/sync.h"

namespace korvane::cmd {

using platform::Error;
using platform::Result;

// A system error code carried by a manager's error (1062: the service is not active).
struct SystemErrorCode final : platform::ErrorDetail {
  explicit SystemErrorCode(uint32_t c) : code(c) {}
  uint32_t code;
};
constexpr uint32_t kErrorServiceNotActive = 1062;

enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning };

// What a created service is registered with.
struct ServiceSettings {
  std::string display_name;
  std::string description;
  std::string executable;
  std::vector<std::string> arguments;  // each one argument, spaces and all
  bool own_process = true;             // a service in its own process
  bool automatic_delayed_start = true;
  uint32_t error_control = 0;  // ignore: the system's start does not depend on it
  // No account: the manager's default, the local system account.
};

class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  // Restart after each delay on the first, second and every later failure; the count returns
  // to zero after reset without failure.
  [[nodiscard]] virtual Error SetRecoveryActions(
      const std::vector<std::chrono::milliseconds>& restarts, std::chrono::seconds reset) = 0;
  [[nodiscard]] virtual Error Start() = 0;
  virtual Result<ServiceState> Query() = 0;
  // Sends the stop control.
  [[nodiscard]] virtual Error Stop() = 0;
  [[nodiscard]] virtual Error Delete() = 0;
  virtual void Close() = 0;
};

class ManagerConnection {
 public:
  virtual ~ManagerConnection() = default;
  virtual Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name) = 0;
  virtual Result<std::unique_ptr<ServiceHandle>> Create(const std::string& name,
                                                        const ServiceSettings& settings) = 0;
  virtual void Disconnect() = 0;
};

// One request of the manager to a running service, or the end of the server.
enum class ServiceRequest { kStop, kShutdown, kInterrogate, kOther };
struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  bool accepts_stop = false;
  bool accepts_shutdown = false;
  uint32_t wait_hint_ms = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The requests a service receives, and the end of its server, in arrival order. The dispatcher
// pushes requests from its thread; the handler's server task pushes its end. Thread-safe.
class ServiceEvents {
 public:
  struct Event {
    std::optional<ServiceRequest> request;  // absent: the server ended with code
    ServiceStatus current;                  // the status an interrogation carries
    int code = 0;
  };
  void Push(ServiceRequest request, ServiceStatus current = {});
  void PushServerEnd(int code);
  Event Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
};

// Runs the server under the manager: the handler protocol of the dispatcher.
class ServiceHandler {
 public:
  using ServerFunc = std::function<int(platform::sync::Context stop)>;
  explicit ServiceHandler(ServerFunc server) : server_(std::move(server)) {}

  struct Outcome {
    bool service_specific = false;
    uint32_t code = 0;
  };
  // Reports each status through report and returns once the service is to stop; the
  // dispatcher then reports stopped with the outcome's code.
  Outcome Execute(const std::vector<std::string>& args, ServiceEvents& events,
                  const std::function<void(const ServiceStatus&)>& report);
  // What the server function returned.
  int ExitCode() const { return exit_code_; }

 private:
  ServerFunc server_;
  int exit_code_ = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Whether the manager started this process (false when that cannot be told).
  virtual bool IsService() = 0;
  // Runs the dispatcher with handler until the service stops.
  [[nodiscard]] virtual Error RunDispatcher(ServiceHandler& handler) = 0;
  virtual Result<std::unique_ptr<ManagerConnection>> Connect() = 0;
};

// The manager of systems without one.
class StandInServiceManager final : public ServiceManager {
 public:
  bool IsService() override { return false; }
  Error RunDispatcher(ServiceHandler&) override;
  Result<std::unique_ptr<ManagerConnection>> Connect() override;
};

// What the subcommand needs besides the manager.
struct ServiceCommandEnv {
  ServiceManager* manager = nullptr;
  // Loads and validates a configuration file, as the server does at start.
  std::function<Result<config::Config>(const std::string& path)> load_config;
  // The running executable's path.
  std::function<Result<std::string>()> executable;
  platform::sync::TimeSource* time = platform::sync::TimeSource::Real();
};

// `korvane service <verb> ...`: the arguments after "service". Returns the exit code.
int RunServiceCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      const ServiceCommandEnv& env);
int InstallService(ManagerConnection& m, const std::string& name, const std::string& config_path,
                   std::ostream& out, std::ostream& err, const ServiceCommandEnv& env);
int UninstallService(ManagerConnection& m, const std::string& name, std::ostream& out,
                     std::ostream& err, const ServiceCommandEnv& env);

struct AsService {
  int code = 0;
  bool ran = false;  // false: not started by the manager; serve on the console
};
AsService RunAsService(ServiceManager& manager, ServiceHandler::ServerFunc server);

}  // namespace korvane::cmd
