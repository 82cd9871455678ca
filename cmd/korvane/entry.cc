/*
 * Takes the program from its arguments to a running server and back to an exit code. Run first
 * answers subcommands, which return at once, and otherwise parses the server flags and calls
 * Serve, either under a service manager or with a SignalWatch supplying the stop context. Serve
 * opens the log target, loads the configuration, creates the logger from it, sets the memory limit
 * and then blocks in entry.serve. The order matters: the logger needs the configuration, so
 * earlier errors are written to the log target directly.
 */
#include "cmd/korvane/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "internal/memlimit/memlimit.h"
#include "platform/defer/defer.h"
#include "platform/flags/flags.h"
#include "platform/text/text.h"

namespace korvane::cmd {

namespace errors = platform::errors;
namespace logging = platform::logging;
using platform::Error;
using platform::sync::Context;

namespace {

size_t EditDistance(std::string_view a, std::string_view b) {
  // Edit distance with a single row: before step i, row[j] is the distance between the first i - 1
  // letters of a and the first j of b. diag keeps the upper-left value that the write to row[j -
  // 1] has replaced. Swapped letters cost two: "sevre" to "serve" gives 2.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The known name closest to typed: a slip of a letter or two, or the start of a name.
std::string Nearest(const std::string& typed, const std::vector<std::string>& known) {
  const std::string t = Lower(typed);
  std::string best;
  // Starting at 3 with a strict comparison accepts distances up to 2, and the earlier name wins a
  // tie. A prefix of three letters or more counts as distance 1 at most: "ver" is 4 edits from
  // "version" but still matches. Only typed is lowered, so known names must be lower case. With no
  // match the result is empty.
  size_t best_d = 3;
  for (const std::string& k : known) {
    size_t d = EditDistance(t, k);
    if (t.size() >= 3 && k.starts_with(t)) d = std::min<size_t>(d, 1);
    if (d < best_d) {
      best_d = d;
      best = k;
    }
  }
  return best;
}

}  // namespace

const Error& StartupError() {
  // One shared object, so that Serve can recognise it with errors::Is in an error returned by
  // entry.serve.
  static const Error kStartup = errors::New("startup failed");
  return kStartup;
}

int Run(const Entry& entry, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err) {
  std::vector<std::string> rest = args;
  if (!args.empty()) {
    const std::string& first = args[0];
    if (first == "version") {
      out << "korvane " << kVersion << " (commit " << BuildCommit() << ", protocol " << kProtocolMin
          << "-" << kProtocolMax << ")\n";
      return 0;
    }
    if (first == "service" && entry.service_command) {
      return entry.service_command({args.begin() + 1, args.end()}, out, err);
    }
    // A tool registered without a function counts as unknown, here and in the list of names below.
    if (auto tool = entry.tools.find(first); tool != entry.tools.end() && tool->second) {
      return tool->second({args.begin() + 1, args.end()}, out, err);
    }
    if (first == "serve") {
      rest.erase(rest.begin());
    } else if (!first.starts_with("-") && args.size() > 1) {
      // The server's flags stop at the first positional argument, so the flags of a mistyped
      // subcommand would be dropped and an empty server started on the default ports.
      std::vector<std::string> known{"serve", "version"};
      if (entry.service_command) known.push_back("service");
      for (const auto& [name, tool] : entry.tools) {
        if (tool) known.push_back(name);
      }
      std::sort(known.begin(), known.end());
      err << "korvane: unknown subcommand " << platform::text::Quote(first);
      if (std::string near = Nearest(first, known); !near.empty()) {
        err << "; did you mean " << platform::text::Quote(near) << "?";
      }
      err << "\nThe subcommands are:";
      for (const std::string& k : known) err << " " << k;
      err << "\n";
      return 2;
    }
  }
  platform::flags::FlagSet set("korvane", [&](std::string_view s) { err << s; });
  std::string* config_path =
      set.String("config", "", "path to the YAML configuration file (optional)");
  std::string* log_file = set.String(
      "log-file", "",
      "append the log to this file instead of the standard error (a Windows service has no "
      "console)");
  if (set.Parse(rest) != platform::flags::ParseResult::kOK) return 2;

  if (entry.is_service() && entry.run_as_service) {
    // The paths are copied into the callback, but entry and err are held by reference and must
    // outlive the service's run.
    std::string c = *config_path, l = *log_file;
    return entry.run_as_service([&, c, l](Context stop) { return Serve(entry, stop, c, l, err); });
  }
  // Must exist before Serve starts any thread: new threads inherit the signal mask it sets, and an
  // unblocked thread could take the signal instead of the watcher.
  SignalWatch watch;
  return Serve(entry, watch.context(), *config_path, *log_file, err);
}

int Serve(const Entry& entry, Context stop, const std::string& config_path,
          const std::string& log_file, std::ostream& err) {
  int fd = 2;
  if (!log_file.empty()) {
    fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      err << "korvane: -log-file: open " << log_file << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  // Runs on every return below, and after this function's logger reference is gone, since log is
  // declared later. Descriptor 2 is not ours to close.
  platform::Defer closer([fd] {
    if (fd != 2) ::close(fd);
  });
  auto write_line = [fd](const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    size_t left = text.size();
    // write may take only part of the text, so the loop goes on with the rest; an interrupted call
    // is repeated, and on other errors the line is given up.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
  auto cfg = LoadConfig(config_path);
  if (!cfg) {
    write_line("korvane: " + cfg.error().Message());
    return 1;
  }
  std::shared_ptr<logging::Logger> log = NewLogger(cfg->log.level, cfg->log.format, fd);
  memlimit::Applied mem = memlimit::Set();
  if (mem.container > 0) {
    log->Info("memory limit found", {logging::Int("cgroup_mb", mem.container >> 20),
                                     logging::Int("heap_limit_mb", mem.applied >> 20)});
  }
  Error e = entry.serve(*cfg, log, stop);
  if (!e) return 0;
  if (errors::Is(e, StartupError())) {
    log->Error("startup failed", {logging::Err(e)});
  } else {
    log->Error("server failed", {logging::Err(e)});
  }
  return 1;
}

platform::Result<config::Config> LoadConfig(const std::string& path) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return platform::Unexpected(errors::Newf("getwd: %s", ec.message().c_str()));
  config::Config cfg = config::Default();
  std::filesystem::path base = cwd;
  if (!path.empty()) {
    auto loaded = config::Load(path);
    if (!loaded) return platform::Unexpected(loaded.error());
    cfg = std::move(*loaded);
    // A bare file name has an empty directory, which absolute() refuses: it is the working one.
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    // Relative paths in the configuration count from its own directory: "conf/korvane.yaml"
    // started in /srv gives the base /srv/conf. Without a file, the base is the working directory.
    base = dir.empty() ? cwd : std::filesystem::absolute(dir, ec);
    if (ec) return platform::Unexpected(errors::Newf("%s: %s", path.c_str(), ec.message().c_str()));
  }
  config::ResolvePaths(cfg, base.lexically_normal().string());
  if (Error e = config::Validate(cfg); e) return platform::Unexpected(e);
  return cfg;
}

std::shared_ptr<logging::Logger> NewLogger(const std::string& level, const std::string& format,
                                           int fd) {
  // An unknown level stays at info, and a format other than "json" gives text.
  logging::Level min = logging::Level::kInfo;
  if (level == "debug") min = logging::Level::kDebug;
  if (level == "warn") min = logging::Level::kWarn;
  if (level == "error") min = logging::Level::kError;
  return logging::NewFdWriter(
      fd, format == "json" ? logging::Format::kJSON : logging::Format::kText, min);
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Affects the calling thread and threads it starts later. Blocked signals stay pending until
  // sigtimedwait collects them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatch::SignalWatch() : ctx_(Context::WithCancel(Context::Background())) {
  BlockStopSignals();
  thread_ = std::jthread([ctx = ctx_](std::stop_token st) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    while (!st.stop_requested()) {
      // 100'000'000 ns is 0.1 s, so the destructor waits about that long at most. On a timeout sig
      // is -1 and the loop goes round again.
      timespec tick{0, 100'000'000};  // wake now and then to see a stop request
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) {
        // ctx is a copy that shares its state with ctx_, so this also cancels the context handed
        // to Serve.
        ctx.Cancel();
        return;
      }
    }
  });
}

SignalWatch::~SignalWatch() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace korvane::cmd
