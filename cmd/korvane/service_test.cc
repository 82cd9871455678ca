/*
 * Tests the service subcommand against an in-memory service manager, and the service handler
 * against a queue of requests. The command tests run through a fixture whose manager hands out
 * connections to one shared fake; the command opens, changes and closes services there, and the
 * test then inspects the fake's map, its count of open handles and the two output streams. Time
 * moves only in sleeps, so waiting for a service to stop costs no real time. The handler tests
 * queue their requests, if they need some, before Execute runs, then compare the reported statuses
 * and the outcome.
 */
#include "cmd/korvane/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>

#include "platform/testutil/testutil.h"

namespace korvane::cmd {
namespace {

namespace errors = platform::errors;
using platform::sync::Clock;
using platform::sync::Context;

// Time that moves only when someone sleeps.
class SteppingTime final : public platform::sync::TimeSource {
 public:
  Clock::time_point Now() override { return now_; }
  // A deadline already past leaves the clock where it is, so time never runs backwards, yet it
  // still counts as a sleep. The stop token is ignored.
  bool SleepUntil(std::stop_token, Clock::time_point until) override {
    if (until > now_) now_ = until;
    sleeps++;
    return true;
  }
  int sleeps = 0;

 private:
  // Starts an hour past the clock's epoch, so the current time differs from a default time point.
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
};

// An in-memory service manager.
struct FakeService {
  ServiceSettings settings;
  std::vector<std::chrono::milliseconds> restarts;
  std::chrono::seconds reset{0};
  ServiceState state = ServiceState::kStopped;
  // While set, Query keeps answering "stop pending" and never moves the service to stopped.
  bool refuses_to_stop = false;
  int stop_controls = 0;
  int stop_queries_left = 0;  // queries answered "stop pending" before "stopped"
  // An empty Error means the call succeeds; a test sets one of these two to make Stop or Start
  // fail.
  Error stop_error;
  Error start_error;
};

// Declared ahead because the two types need each other: the handle keeps a pointer to the manager,
// and the manager's inline methods create handles. The handle's methods are therefore defined
// after both.
struct FakeManager;

// Keeps the service's name rather than a reference to its entry and looks the entry up on each
// use. Delete erases the entry from the map, so a kept reference would dangle, while Close still
// works after Delete because it only touches the manager's counter.
class FakeHandle final : public ServiceHandle {
 public:
  FakeHandle(FakeManager* m, std::string name) : m_(m), name_(std::move(name)) {}
  Error SetRecoveryActions(const std::vector<std::chrono::milliseconds>& restarts,
                           std::chrono::seconds reset) override;
  Error Start() override;
  Result<ServiceState> Query() override;
  Error Stop() override;
  Error Delete() override;
  void Close() override;

 private:
  FakeService& svc();
  FakeManager* m_;
  std::string name_;
};

struct FakeManager final : ManagerConnection {
  std::map<std::string, FakeService> services;
  // Raised by Open and Create, lowered by Close. Tests expect 0 after a command, which proves that
  // each path, failing ones included, closes its handles.
  int open_handles = 0;
  bool disconnected = false;
  Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name) override {
    if (!services.contains(name)) {
      return platform::Unexpected(errors::New("The specified service does not exist."));
    }
    open_handles++;
    return std::unique_ptr<ServiceHandle>(new FakeHandle(this, name));
  }
  Result<std::unique_ptr<ServiceHandle>> Create(const std::string& name,
                                                const ServiceSettings& s) override {
    // Makes the entry, or replaces the settings of one already there. A duplicate name is not
    // refused here, so the "already installed" error the install test expects has to come from the
    // command itself.
    services[name].settings = s;
    open_handles++;
    return std::unique_ptr<ServiceHandle>(new FakeHandle(this, name));
  }
  void Disconnect() override { disconnected = true; }
};

// Throws std::out_of_range if the service has been deleted, so using a handle after Delete fails
// the test loudly.
FakeService& FakeHandle::svc() { return m_->services.at(name_); }
Error FakeHandle::SetRecoveryActions(const std::vector<std::chrono::milliseconds>& r,
                                     std::chrono::seconds reset) {
  svc().restarts = r;
  svc().reset = reset;
  return Error();
}
Error FakeHandle::Start() {
  // A failed start leaves the state as it was.
  if (svc().start_error) return svc().start_error;
  svc().state = ServiceState::kRunning;
  return Error();
}
Result<ServiceState> FakeHandle::Query() {
  FakeService& s = svc();
  if (s.state == ServiceState::kStopPending && !s.refuses_to_stop) {
    // Counts down on each query of a stopping service. With stop_queries_left = 3 the first three
    // queries see 3, 2 and 1 and answer "stop pending"; the fourth sees 0 and answers "stopped".
    if (s.stop_queries_left-- <= 0) s.state = ServiceState::kStopped;
  }
  return s.state;
}
Error FakeHandle::Stop() {
  svc().stop_controls++;
  if (svc().stop_error) {
    // "Not active": it stopped meanwhile.
    if (errors::FindDetail<SystemErrorCode>(svc().stop_error)) svc().state = ServiceState::kStopped;
    return svc().stop_error;
  }
  // Only asks for the stop, as a real manager does: the service becomes stopped in a later Query,
  // which makes the command poll.
  svc().state = ServiceState::kStopPending;
  return Error();
}
Error FakeHandle::Delete() {
  m_->services.erase(name_);
  return Error();
}
void FakeHandle::Close() { m_->open_handles--; }

// Runs whole command lines against the fake. The environment points at members of the fixture, so
// state left by one Run is seen by the next Run in the same test.
class ServiceCommand : public ::testing::Test {
 protected:
  struct Manager final : ServiceManager {
    // Not owned, and unset until SetUp points it at the fixture's fake.
    FakeManager* conn;
    bool IsService() override { return false; }
    Error RunDispatcher(ServiceHandler&) override { return Error(); }
    Result<std::unique_ptr<ManagerConnection>> Connect() override {
      // The fake outlives the command; hand out a forwarding connection.
      struct Fwd final : ManagerConnection {
        FakeManager* m;
        explicit Fwd(FakeManager* f) : m(f) {}
        Result<std::unique_ptr<ServiceHandle>> Open(const std::string& n) override {
          return m->Open(n);
        }
        Result<std::unique_ptr<ServiceHandle>> Create(const std::string& n,
                                                      const ServiceSettings& s) override {
          return m->Create(n, s);
        }
        void Disconnect() override { m->Disconnect(); }
      };
      return std::unique_ptr<ManagerConnection>(new Fwd(conn));
    }
  };

  void SetUp() override {
    manager_.conn = &fake_;
    env_.manager = &manager_;
    env_.time = &time_;
    env_.executable = [] { return Result<std::string>("C:/korvane/korvane.exe"); };
    // Reads no file: it records the path it was asked for and fails when the path contains "bad".
    // Tests can therefore name files that do not exist.
    env_.load_config = [this](const std::string& path) -> Result<config::Config> {
      loaded_ = path;
      if (path.find("bad") != std::string::npos) {
        return platform::Unexpected(
            errors::New("invalid configuration:\n  - cache_size_mb 1: must be between 8 and "
                        "1048576"));
      }
      return config::Default();
    };
  }
  // Clears both streams first, so they hold the output of the latest command only.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return RunServiceCommand(args, out_, err_, env_);
  }

  FakeManager fake_;
  Manager manager_;
  SteppingTime time_;
  ServiceCommandEnv env_;
  std::string loaded_;
  std::ostringstream out_, err_;
};

TEST_F(ServiceCommand, UsageErrors) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"start"}}) {
    EXPECT_EQ(Run(args), 2);
    // rfind with position 0 can match only at the start, which makes this a test for a prefix. The
    // two cases are no verb at all and an unknown verb.
    EXPECT_EQ(err_.str().rfind("usage (in an administrator prompt):\n", 0), 0u);
  }
  EXPECT_EQ(Run({"install", "-bogus"}), 2);
  EXPECT_NE(err_.str().find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_EQ(Run({"install"}), 2);
  EXPECT_EQ(err_.str().rfind("korvane: give the configuration file with -config\n\nusage", 0), 0u);
  EXPECT_TRUE(fake_.services.empty());
}

TEST_F(ServiceCommand, InstallRegistersAndStartsTheService) {
  std::string cwd = std::filesystem::current_path().string();
  // The path is relative and has a space in it: the service must be registered with the absolute
  // path, as a single argument.
  ASSERT_EQ(Run({"install", "-config", "my configs/korvane.yaml"}), 0) << err_.str();
  ASSERT_TRUE(fake_.services.contains("Korvane"));
  const FakeService& s = fake_.services.at("Korvane");
  std::string abs = cwd + "/my configs/korvane.yaml";
  // The log goes beside the configuration file under the fixed name korvane.log. InstallFailures
  // shows that the name does not follow the configuration's: /srv/k.yaml gives /srv/korvane.log.
  std::string log = cwd + "/my configs/korvane.log";
  EXPECT_EQ(loaded_, abs);
  EXPECT_EQ(s.settings.arguments,
            (std::vector<std::string>{"serve", "-config", abs, "-log-file", log}));
  EXPECT_EQ(s.settings.display_name, "Korvane");
  EXPECT_EQ(s.settings.description, "Korvane database server");
  EXPECT_TRUE(s.settings.automatic_delayed_start);
  EXPECT_EQ(s.settings.error_control, 0u);
  // Three restarts, each after five seconds; the failure count returns to zero after 86400
  // seconds, one day.
  EXPECT_EQ(s.restarts, (std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(5))));
  EXPECT_EQ(s.reset, std::chrono::seconds(86400));
  EXPECT_EQ(s.state, ServiceState::kRunning);
  EXPECT_EQ(out_.str(),
            "Installed and started the service Korvane.\n  program: "
            "C:/korvane/korvane.exe\n  configuration: " +
                abs + "\n  log: " + log +
                "\nIt starts with Windows. Minecraft servers on other machines need "
                "the ports open in the Windows firewall.\n");
  EXPECT_EQ(fake_.open_handles, 0);
  EXPECT_TRUE(fake_.disconnected);

  // The service from the first install is still in the fake, so the same name is refused and
  // another name is accepted beside it.
  EXPECT_EQ(Run({"install", "-config", "/k.yaml"}), 1);
  EXPECT_EQ(err_.str(),
            "korvane: a service named Korvane is already installed; uninstall it "
            "first, or give another -name\n");
  EXPECT_EQ(Run({"install", "-config", "/k.yaml", "-name", "Korvane2"}), 0);
  EXPECT_EQ(fake_.services.size(), 2u);
  EXPECT_EQ(fake_.open_handles, 0);
}

TEST_F(ServiceCommand, InstallFailures) {
  EXPECT_EQ(Run({"install", "-config", "/etc/bad.yaml"}), 1);
  EXPECT_EQ(
      err_.str(),
      "korvane: invalid configuration:\n  - cache_size_mb 1: must be between 8 and 1048576\n");
  EXPECT_TRUE(fake_.services.empty()) << "an invalid configuration installs nothing";

  // A service that is created but does not start stays installed.
  struct Failing final : ManagerConnection {
    FakeManager* m;
    Result<std::unique_ptr<ServiceHandle>> Open(const std::string& n) override {
      return m->Open(n);
    }
    Result<std::unique_ptr<ServiceHandle>> Create(const std::string& n,
                                                  const ServiceSettings& s) override {
      auto h = m->Create(n, s);
      // Planted after the entry exists and before the handle is returned, so the command's own
      // Start is the call that fails.
      m->services[n].start_error = errors::New("access denied");
      return h;
    }
    void Disconnect() override {}
  } failing;
  failing.m = &fake_;
  std::ostringstream out, err;
  // Called directly rather than through Run, because the fixture's manager always connects to the
  // plain fake.
  EXPECT_EQ(InstallService(failing, "K", "/srv/k.yaml", out, err, env_), 1);
  EXPECT_EQ(err.str(),
            "korvane: installed, but it does not start (see /srv/korvane.log): access "
            "denied\n");
  EXPECT_TRUE(fake_.services.contains("K"));
  EXPECT_EQ(fake_.open_handles, 0);
}

TEST_F(ServiceCommand, UninstallStopsAndRemoves) {
  EXPECT_EQ(Run({"uninstall"}), 1);
  EXPECT_EQ(err_.str(),
            "korvane: no service named Korvane: The specified service does not exist.\n");

  // A stopped service is deleted without a stop control.
  fake_.services["Korvane"].state = ServiceState::kStopped;
  // The -config flag is accepted and has no effect here; the file need not exist.
  EXPECT_EQ(Run({"uninstall", "-config", "ignored.yaml"}), 0);
  EXPECT_TRUE(fake_.services.empty());
  EXPECT_EQ(out_.str(),
            "Stopped and removed the service Korvane. The data, the configuration "
            "and the backups are kept.\n");

  // A running one is stopped, polled every 300 ms, then deleted.
  fake_.services["S"].state = ServiceState::kRunning;
  fake_.services["S"].stop_queries_left = 3;
  EXPECT_EQ(Run({"uninstall", "-name", "S"}), 0) << err_.str();
  // One sleep after each of the three "stop pending" answers; the fourth query finds the service
  // stopped.
  EXPECT_EQ(time_.sleeps, 3);

  // "Not active" is not a failure to stop.
  fake_.services["N"].state = ServiceState::kRunning;
  fake_.services["N"].stop_error =
      errors::WithDetail(errors::New("not active"), std::make_shared<SystemErrorCode>(1062));
  fake_.services["N"].stop_queries_left = 0;
  EXPECT_EQ(Run({"uninstall", "-name", "N"}), 0) << err_.str();
  fake_.services["F"].state = ServiceState::kRunning;
  fake_.services["F"].stop_error = errors::New("denied");
  EXPECT_EQ(Run({"uninstall", "-name", "F"}), 1);
  EXPECT_EQ(err_.str(), "korvane: stopping the service: denied\n");
  EXPECT_EQ(fake_.open_handles, 0);
}

TEST_F(ServiceCommand, UninstallGivesUpOnAServiceThatDoesNotStop) {
  fake_.services["Korvane"].state = ServiceState::kRunning;
  fake_.services["Korvane"].refuses_to_stop = true;
  EXPECT_EQ(Run({"uninstall"}), 1);
  EXPECT_EQ(err_.str(), "korvane: the service did not stop within a minute\n");
  EXPECT_EQ(time_.sleeps, 200);  // 60 s at one query each 300 ms
  // Giving up must leave the service installed: it is deleted only once it has stopped.
  EXPECT_TRUE(fake_.services.contains("Korvane"));
  EXPECT_EQ(fake_.open_handles, 0);
}

TEST(StandInServiceManager, IsNeverAServiceAndCannotBeReached) {
  StandInServiceManager m;
  EXPECT_FALSE(m.IsService());
  EXPECT_FALSE(RunAsService(m, [](Context) { return 0; }).ran);
  // Neither load_config nor executable is set, and calling an empty std::function throws. The
  // command must therefore fail on the connection before it uses either of them.
  ServiceCommandEnv env;
  env.manager = &m;
  std::ostringstream out, err;
  EXPECT_EQ(RunServiceCommand({"install", "-config", "x.yaml"}, out, err, env), 1);
  EXPECT_EQ(err.str().rfind("korvane: cannot reach the Windows service manager (run this in an "
                            "administrator prompt): ",
                            0),
            0u);
}

// The handler protocol, driven as a dispatcher would drive it.
struct Dispatch {
  ServiceEvents events;
  // Guards reports while Execute runs; the tests read the list without it once Execute has
  // returned.
  std::mutex mu;
  std::vector<ServiceStatus> reports;
  void Report(const ServiceStatus& s) {
    std::lock_guard<std::mutex> l(mu);
    reports.push_back(s);
  }
};

TEST(ServiceHandler, AStopRequestEndsTheServerAndReportsItsCode) {
  for (int server_code : {0, 1}) {
    Dispatch d;
    // Atomic because the server function may run on another thread than the test's.
    std::atomic<bool> saw_cancel{false};
    ServiceHandler h([&](Context stop) {
      // A stop while the server still starts cancels the start.
      stop.WaitUntil(Clock::now() + std::chrono::hours(1));
      // Tells a cancelled wait from one that ran out. Without the cancellation the server would
      // sit here for an hour.
      saw_cancel = stop.Done();
      return server_code;
    });
    // All three requests are queued before Execute starts, and they are answered in this order.
    // The interrogation carries the status it expects to be reported back.
    d.events.Push(ServiceRequest::kInterrogate, {ServiceState::kRunning, true, true});
    d.events.Push(ServiceRequest::kOther);
    d.events.Push(ServiceRequest::kStop);
    auto outcome = h.Execute({}, d.events, [&](const ServiceStatus& s) { d.Report(s); });
    EXPECT_TRUE(saw_cancel);
    EXPECT_EQ(h.ExitCode(), server_code);
    // A requested stop with server code 0 is a normal end; code 1 is passed on as a
    // service-specific error.
    EXPECT_EQ(outcome.service_specific, server_code != 0);
    EXPECT_EQ(outcome.code, static_cast<uint32_t>(server_code));
    // Exactly four reports: kOther adds none, and stopped is left to the dispatcher. The
    // stop-pending status accepts no further requests and asks for 40000 ms of patience.
    EXPECT_EQ(d.reports, (std::vector<ServiceStatus>{
                             {ServiceState::kStartPending},
                             {ServiceState::kRunning, true, true},
                             {ServiceState::kRunning, true, true},  // the interrogation
                             {ServiceState::kStopPending, false, false, 40000},
                         }));
  }
}

TEST(ServiceHandler, AServerThatEndsByItselfStopsTheServiceWithAnError) {
  // Ending without being asked counts as a failure even when the server returns 0, so 0 becomes 1
  // while 1 and 3 are kept. ExitCode still gives the server's own value.
  for (auto [server_code, want] : {std::pair{0, 1u}, std::pair{1, 1u}, std::pair{3, 3u}}) {
    Dispatch d;
    ServiceHandler h([&](Context) { return server_code; });
    auto outcome = h.Execute({}, d.events, [&](const ServiceStatus& s) { d.Report(s); });
    EXPECT_TRUE(outcome.service_specific);
    EXPECT_EQ(outcome.code, want);
    EXPECT_EQ(h.ExitCode(), server_code);
    // The last report is still "running": with no stop request there is no stop-pending phase.
    EXPECT_EQ(d.reports.back(), (ServiceStatus{ServiceState::kRunning, true, true}));
  }
}

}  // namespace
}  // namespace korvane::cmd
