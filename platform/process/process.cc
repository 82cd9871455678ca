/*
 * Runs a child process on three pipes from a single poll loop, and offers helpers for its
 * environment and for this process's own priority and CPU time. Each round of the loop first looks
 * whether the child has ended, then whether to stop or to kill, and after that waits for a pipe,
 * the child's end or a cancellation. It stops when the child is reaped and both output pipes are
 * closed, when the drain limit passes, or when polling fails.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;

namespace platform::process {
namespace {

using Clock = std::chrono::steady_clock;

// Marks the descriptor as closed with -1, so a second call does nothing; the loop in Run also
// reads -1 as a pipe that is finished.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes without letting a reader that went away raise SIGPIPE in this process: the signal is
// blocked on this thread for the call and taken back if the write raised it.
ssize_t WriteNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  // A SIGPIPE that was already waiting was not raised by this write and must stay. Pending signals
  // of one kind are not counted, so the two could not be told apart afterwards.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t r = ::write(fd, p, n);
  int saved = errno;
  if (r < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The signal calls may have changed errno, and Run decides by it whether to retry or to close
  // the pipe.
  errno = saved;
  return r;
}

// With max 4, "abc" plus "de" becomes "abcde" and loses one byte in front: "bcde". A piece of max
// bytes or more replaces the tail outright, and a max of 0 leaves it empty.
void AppendTail(std::string& tail, size_t max, const char* p, size_t n) {
  if (n >= max) {
    tail.assign(p + n - max, max);
    return;
  }
  tail.append(p, n);
  if (tail.size() > max) tail.erase(0, tail.size() - max);
}

int PollTimeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
  // time is reached.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

}  // namespace

std::string Outcome::WaitStatus() const {
  if (exited) return "exit status " + std::to_string(exit_code);
  std::string name = strsignal(signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

Result<Outcome> Run(const sync::Context& ctx, const Options& opts) {
  if (Error err = ctx.Err(); err) return Unexpected(err);
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err_pipe}) CloseFd(p[0]), CloseFd(p[1]);
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Taken before close_all, whose close calls may change errno.
    Error e = errors::FromErrno(errno, "pipe");
    close_all();
    return Unexpected(e);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // Descriptors this process inherited without close-on-exec do not travel further either.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and the usual dispositions, whatever this thread
  // had set for itself.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so it has to be named here to get its default
  // back.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(opts.path.c_str()));
  for (const std::string& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : opts.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number instead of setting errno, hence strerror(rc) below. argv and envp
  // point into the strings of opts, which must stay unchanged until this call returns.
  int rc = posix_spawn(&pid, opts.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return Unexpected(errors::Newf("fork/exec %s: %s", opts.path.c_str(), std::strerror(rc)));
  }
  // The child holds its own copies. With out[1] or err_pipe[1] still open here, the reads below
  // would never see the end of the stream.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err_pipe[1]);
  int to_child = in[1], from_out = out[0], from_err = err_pipe[0];
  // One thread serves three pipes: a blocking write to a child that is itself stuck writing output
  // would leave both waiting for good.
  for (int fd : {to_child, from_out, from_err}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  if (opts.input.empty()) CloseFd(to_child);

  // Readable when the child ends, so that the loop needs no timer to notice it.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  uint64_t after = 0;
  if (wake >= 0) {
    after = ctx.AfterFunc([wake] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
  }

  Outcome res;
  size_t written = 0;
  bool reaped = false, killed = false;
  std::optional<Clock::time_point> drain_until;
  char buf[65536];
  Error failure;
  while (true) {
    if (!reaped) {
      int status = 0;
      struct rusage ru {};
      pid_t w = ::wait4(pid, &status, WNOHANG, &ru);
      if (w == pid) {
        reaped = true;
        res.exited = WIFEXITED(status);
        res.exit_code = res.exited ? WEXITSTATUS(status) : 0;
        res.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        res.cpu_nanos = (int64_t{ru.ru_utime.tv_sec} + ru.ru_stime.tv_sec) * 1000000000 +
                        (int64_t{ru.ru_utime.tv_usec} + ru.ru_stime.tv_usec) * 1000;
        drain_until = Clock::now() + opts.drain_limit;
        CloseFd(to_child);
      }
    }
    // Both conditions are needed: a child can close its output and run on, and a grandchild can
    // hold the pipes after the child has ended.
    if (reaped && from_out < 0 && from_err < 0) break;
    if (reaped && Clock::now() >= *drain_until) {
      res.drain_cut = true;
      break;
    }
    // Never after the reap: the number may belong to another process by then.
    if (!killed && !reaped && ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }

    struct pollfd fds[5];
    int n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = {fd, events, 0};
    };
    add(to_child, POLLOUT);
    add(from_out, POLLIN);
    add(from_err, POLLIN);
    // An ended child leaves pidfd readable, and nothing reads the counter of wake, so both are
    // left out once they have been acted on; otherwise poll would return at once in every round.
    if (!reaped) add(pidfd, POLLIN);
    if (!killed) add(wake, POLLIN);
    std::optional<Clock::time_point> until = drain_until;
    // While the child runs, the context's deadline limits the wait. After a kill there is no limit
    // until the reap, and from then on the drain limit counts.
    if (!reaped && !killed) until = ctx.Deadline();
    int timeout = PollTimeout(until);
    // Without a descriptor for the child's end, look for it a few times a second.
    if (!reaped && pidfd < 0) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      failure = errors::FromErrno(errno, "poll");
      ::kill(pid, SIGKILL);
      killed = true;
      ::waitpid(pid, nullptr, 0);
      break;
    }
    for (int i = 0; i < n; i++) {
      // pidfd and wake have no branch below: their readiness just ends the wait, and the top of
      // the loop looks at the child and the context.
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == to_child) {
        ssize_t w = WriteNoSigpipe(fd, opts.input.data() + written, opts.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A child that stops reading just gets no more: what it made of it is its answer.
        if (written == opts.input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
          CloseFd(to_child);
        }
      } else if (fd == from_out || fd == from_err) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          if (fd == from_out) {
            res.output.append(buf, static_cast<size_t>(r));
          } else {
            AppendTail(res.stderr_tail, opts.stderr_tail, buf, static_cast<size_t>(r));
          }
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          CloseFd(fd == from_out ? from_out : from_err);
        }
      }
    }
  }
  // Taken back before wake is closed, since the callback writes to it.
  if (after != 0) ctx.StopAfterFunc(after);
  for (int* fd : {&to_child, &from_out, &from_err, &pidfd, &wake}) CloseFd(*fd);
  if (failure) return Unexpected(failure);
  // A context that ended meanwhile wins over a finished outcome, even a successful one.
  if (Error err = ctx.Err(); err) return Unexpected(err);
  return res;
}

std::vector<std::string> Environment(const std::vector<std::string_view>& remove,
                                     const std::vector<std::string>& set) {
  auto name_of = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view kv = *e;
    std::string_view name = name_of(kv);
    // An inherited PATH goes if remove names it or set holds a PATH=value; otherwise the child
    // would get two. remove does not apply to the entries of set.
    bool drop = std::find(remove.begin(), remove.end(), name) != remove.end() ||
                std::any_of(set.begin(), set.end(),
                            [&](const std::string& s) { return name_of(s) == name; });
    if (!drop) out.emplace_back(kv);
  }
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

Result<std::string> Executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Unexpected(errors::FromErrno(errno, "readlink", "/proc/self/exe"));
  // readlink writes no terminating zero, so the length comes from its result.
  return std::string(buf, static_cast<size_t>(n));
}

// On Linux the 0 in these calls stands for the calling thread, and threads it starts later take
// the values over.
void LowerOwnPriority() {
  (void)::setpriority(PRIO_PROCESS, 0, 19);
  struct sched_param p {};
  (void)::sched_setscheduler(0, SCHED_IDLE, &p);
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
}

std::string Priority() { return ::sched_getscheduler(0) == SCHED_IDLE ? "idle" : "normal"; }

int64_t OwnCPUTime() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace platform::process
