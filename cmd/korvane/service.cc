/*
 * Runs the server as a Windows service, and installs or removes that service from the command
 * line. In service mode RunAsService hands a handler to the manager's dispatcher; its Execute
 * starts the server on a second thread and then acts on one queue, which carries both the
 * manager's requests and the server's end. On the command line RunServiceCommand parses the
 * arguments, connects to the manager, installs or uninstalls, and disconnects. The manager, clock,
 * configuration loader and program path come in through ServiceCommandEnv.
 */
#include "cmd/korvane/service.h"

#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/flags/flags.h"

namespace korvane::cmd {

namespace errors = platform::errors;
using platform::sync::Context;

namespace {

constexpr const char* kUsage =
    "usage (in an administrator prompt):\n"
    "  korvane service install -config <file> [-name Korvane]   install it and start it\n"
    "  korvane service uninstall [-name Korvane]                stop it and remove it\n"
    "\n"
    "The service starts with Windows and again after a crash. It logs to\n"
    "korvane.log next to the configuration file. Uninstalling keeps the data,\n"
    "the configuration and the backups.\n";

constexpr auto kStopPoll = std::chrono::milliseconds(300);
// Uninstalling waits longer than the 40 seconds the service asks for while stopping. The error
// text in UninstallService says "a minute" and has to follow this value.
constexpr auto kStopWait = std::chrono::seconds(60);
constexpr uint32_t kStopWaitHintMs = 40000;

}  // namespace

void ServiceEvents::Push(ServiceRequest request, ServiceStatus current) {
  std::lock_guard<std::mutex> l(mu_);
  events_.push_back({request, current, 0});
  cv_.notify_all();
}

void ServiceEvents::PushServerEnd(int code) {
  std::lock_guard<std::mutex> l(mu_);
  events_.push_back({std::nullopt, {}, code});
  cv_.notify_all();
}

// Blocks without a time limit until an event is there; the predicate covers events pushed before
// the call and spurious wake-ups. Events leave in the order they came.
ServiceEvents::Event ServiceEvents::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !events_.empty(); });
  Event e = events_.front();
  events_.pop_front();
  return e;
}

ServiceHandler::Outcome ServiceHandler::Execute(
    const std::vector<std::string>&, ServiceEvents& events,
    const std::function<void(const ServiceStatus&)>& report) {
  report({ServiceState::kStartPending});
  Context stop = Context::WithCancel(Context::Background());
  // The server's end comes through the same queue as the manager's requests, so one wait
  // sees whichever comes first.
  std::jthread server([&] { events.PushServerEnd(server_(stop)); });
  // Reported as soon as the thread exists, not when the server is ready; a failed start shows up
  // afterwards as an end event.
  report({ServiceState::kRunning, true, true});
  Outcome outcome;
  while (true) {
    ServiceEvents::Event e = events.Wait();
    if (!e.request) {
      // Ended by itself: the service must not look as if it stopped on request.
      exit_code_ = e.code;
      // A server that returns 0 unasked still gives 1 here; 3 stays 3, and a negative code becomes
      // 1.
      outcome = {true, static_cast<uint32_t>(e.code > 0 ? e.code : 1)};
      break;
    }
    if (*e.request == ServiceRequest::kStop || *e.request == ServiceRequest::kShutdown) {
      // Sent before Cancel, so the manager has the wait hint before the shutdown begins.
      report({ServiceState::kStopPending, false, false, kStopWaitHintMs});
      stop.Cancel();
      // Requests that arrive during the stop are taken off the queue and dropped; only the
      // server's end leaves the loop, however long that takes.
      while (true) {
        ServiceEvents::Event end = events.Wait();
        if (!end.request) {
          exit_code_ = end.code;
          break;
        }
      }
      outcome = {exit_code_ != 0, static_cast<uint32_t>(exit_code_)};
      break;
    }
    if (*e.request == ServiceRequest::kInterrogate) report(e.current);
  }
  stop.Cancel();
  // The thread works on stop and events by reference, so it has to be finished before this
  // function returns.
  server.join();
  return outcome;
}

Error StandInServiceManager::RunDispatcher(ServiceHandler&) {
  return errors::New("the Windows service manager is not available on this system");
}

Result<std::unique_ptr<ManagerConnection>> StandInServiceManager::Connect() {
  return platform::Unexpected(
      errors::New("the Windows service manager is not available on this system"));
}

int RunServiceCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      const ServiceCommandEnv& env) {
  if (args.empty() || (args[0] != "install" && args[0] != "uninstall")) {
    err << kUsage;
    return 2;
  }
  const std::string verb = args[0];
  platform::flags::FlagSet set("korvane service " + verb, [&](std::string_view s) { err << s; });
  std::string* name = set.String("name", "Korvane", "the service's name");
  std::string* config_path = set.String("config", "", "the configuration file (install)");
  if (set.Parse({args.begin() + 1, args.end()}) != platform::flags::ParseResult::kOK) return 2;

  auto m = env.manager->Connect();
  if (!m) {
    err << "korvane: cannot reach the Windows service manager (run this in an administrator "
           "prompt): "
        << m.error().Message() << "\n";
    return 1;
  }
  int code = verb == "install" ? InstallService(**m, *name, *config_path, out, err, env)
                               : UninstallService(**m, *name, out, err, env);
  (*m)->Disconnect();
  return code;
}

int InstallService(ManagerConnection& m, const std::string& name, const std::string& config_path,
                   std::ostream& out, std::ostream& err, const ServiceCommandEnv& env) {
  if (config_path.empty()) {
    err << "korvane: give the configuration file with -config\n\n" << kUsage;
    return 2;
  }
  std::error_code ec;
  // The service does not start in the prompt's directory, so a relative path would point
  // elsewhere; the service's arguments and the log path below are built from this absolute one.
  std::filesystem::path abs = std::filesystem::absolute(config_path, ec);
  if (ec) {
    err << "korvane: " << config_path << ": " << ec.message() << "\n";
    return 1;
  }
  abs = abs.lexically_normal();
  // Never install a service whose configuration would not start.
  if (auto c = env.load_config(abs.string()); !c) {
    err << "korvane: " << c.error().Message() << "\n";
    return 1;
  }
  auto exe = env.executable();
  if (!exe) {
    err << "korvane: " << exe.error().Message() << "\n";
    return 1;
  }
  // A failure to open is taken to mean that the name is free; Create then reports any other
  // trouble.
  if (auto existing = m.Open(name); existing) {
    (*existing)->Close();
    err << "korvane: a service named " << name
        << " is already installed; uninstall it first, or give another -name\n";
    return 1;
  }
  std::string log_path = (abs.parent_path() / "korvane.log").string();
  ServiceSettings settings;
  settings.display_name = name;
  settings.description = "Korvane database server";
  settings.executable = *exe;
  settings.arguments = {"serve", "-config", abs.string(), "-log-file", log_path};
  auto svc = m.Create(name, settings);
  if (!svc) {
    err << "korvane: installing the service: " << svc.error().Message() << "\n";
    return 1;
  }
  std::unique_ptr<ServiceHandle> s = std::move(*svc);
  const std::chrono::milliseconds restart(5000);
  // Three restarts, each after 5 seconds. A failure here is only a warning: the installation goes
  // on and can still return 0.
  if (Error e = s->SetRecoveryActions({restart, restart, restart}, std::chrono::seconds(86400));
      e) {
    err << "korvane: the service will not restart after a crash: " << e.Message() << "\n";
  }
  // The service stays installed when the start fails, so a second install under this name is
  // refused until it is uninstalled.
  if (Error e = s->Start(); e) {
    err << "korvane: installed, but it does not start (see " << log_path << "): " << e.Message()
        << "\n";
    s->Close();
    return 1;
  }
  s->Close();
  out << "Installed and started the service " << name << ".\n  program: " << *exe
      << "\n  configuration: " << abs.string() << "\n  log: " << log_path << "\n"
      << "It starts with Windows. Minecraft servers on other machines need the ports open in the "
         "Windows firewall.\n";
  return 0;
}

int UninstallService(ManagerConnection& m, const std::string& name, std::ostream& out,
                     std::ostream& err, const ServiceCommandEnv& env) {
  auto opened = m.Open(name);
  if (!opened) {
    err << "korvane: no service named " << name << ": " << opened.error().Message() << "\n";
    return 1;
  }
  std::unique_ptr<ServiceHandle> s = std::move(*opened);
  auto close = [&](int code) {
    s->Close();
    return code;
  };
  // When the state cannot be read, the stop is skipped and Delete decides.
  if (auto state = s->Query(); state && *state != ServiceState::kStopped) {
    if (Error e = s->Stop(); e) {
      const auto* code = errors::FindDetail<SystemErrorCode>(e);
      // The service may have stopped by itself between Query and Stop; that error is no reason to
      // give up.
      if (code == nullptr || code->code != kErrorServiceNotActive) {
        err << "korvane: stopping the service: " << e.Message() << "\n";
        return close(1);
      }
    }
    auto deadline = env.time->Now() + kStopWait;
    while (true) {
      // Asked before the deadline is checked, so a service that stopped during the last sleep
      // still counts as stopped. A failed query ends the wait too.
      auto now_state = s->Query();
      if (!now_state || *now_state == ServiceState::kStopped) break;
      if (env.time->Now() >= deadline) {
        err << "korvane: the service did not stop within a minute\n";
        return close(1);
      }
      env.time->SleepUntil(std::stop_token(), env.time->Now() + kStopPoll);
    }
  }
  if (Error e = s->Delete(); e) {
    err << "korvane: removing the service: " << e.Message() << "\n";
    return close(1);
  }
  out << "Stopped and removed the service " << name
      << ". The data, the configuration and the backups are kept.\n";
  return close(0);
}

// Returns {0, false} when the process does not run as a service, so the caller can tell and carry
// on in the ordinary way. Otherwise the flag is true and the code is the handler's exit code, or 1
// when the dispatcher fails.
AsService RunAsService(ServiceManager& manager, ServiceHandler::ServerFunc server) {
  if (!manager.IsService()) return {0, false};
  ServiceHandler handler(std::move(server));
  if (Error e = manager.RunDispatcher(handler); e) return {1, true};
  return {handler.ExitCode(), true};
}

}  // namespace korvane::cmd
