// The load of a shared machine, for benchmarks that compare with a peer: a child process of
// many threads that each work for tens of microseconds and sleep for a few hundred, so that
// the scheduler always has tasks waking up beside the benchmark's own. Spinning processes alone
// do not reproduce what parallel builds and fuzzers do to a program that sleeps and wakes often;
// many short sleeps do.
//
// The load lives in a child process so that the benchmark's own counters (getrusage context
// switches, /proc/self/io) see only the benchmark. It starts stopped and runs only between
// Start and Stop, so one program run measures every comparison quiet and then busy, with the
// baselines beside ours in both. The child keeps the benchmark's nice value and CPU affinity
// (pin both with taskset to load the same cores), but never runs real-time: a spinning task
// under a real-time policy would starve the machine.
//
// Construct it first in main, before the program starts any thread: the child is forked.
#pragma once

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The one-minute load average of the machine, printed beside every figure.
inline double LoadAverage() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// The scheduling class and nice value of the calling thread, for the header of a report.
inline std::string SchedulingText() {
  const int policy = sched_getscheduler(0);
  sched_param sp{};
  sched_getparam(0, &sp);
  errno = 0;
  const int nice_value = nice(0);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s priority %d, nice %d",
                policy == SCHED_FIFO ? "SCHED_FIFO"
                : policy == SCHED_RR ? "SCHED_RR"
                                     : "SCHED_OTHER",
                sp.sched_priority, nice_value);
  return buf;
}

class BusyLoad {
 public:
  // How long each load task works and sleeps per cycle, in microseconds (uniformly spread
  // between the bounds).
  static constexpr int kMinWorkUs = 20, kMaxWorkUs = 80;
  static constexpr int kMinSleepUs = 50, kMaxSleepUs = 400;

  // threads == 0: no load, and Phases() names only the quiet phase.
  explicit BusyLoad(int threads) : threads_(threads) {
    if (threads_ <= 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      std::perror("busy load: fork");
      std::exit(1);
    }
    if (pid_ == 0) RunChild(parent);
    // Wait until the child has stopped itself, so that the quiet phase is quiet.
    int status = 0;
    if (waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
      std::fprintf(stderr, "busy load: the load process did not start\n");
      std::exit(1);
    }
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
  ~BusyLoad() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  int threads() const { return threads_; }
  // "quiet", and "busy" when there is a load.
  std::vector<std::string> Phases() const {
    if (threads_ <= 0) return {"quiet"};
    return {"quiet", "busy"};
  }
  // Runs the load during the named phase ("busy"), stops it otherwise.
  void Enter(const std::string& phase) {
    if (pid_ <= 0) return;
    const bool busy = phase == "busy";
    if (busy == running_) return;
    kill(pid_, busy ? SIGCONT : SIGSTOP);
    running_ = busy;
    // Give the load's threads a moment to spread over the processors before measuring.
    if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string Describe() const {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "busy phase: %d load threads in a child process, each working %d-%d us and "
                  "sleeping %d-%d us per cycle",
                  threads_, kMinWorkUs, kMaxWorkUs, kMinSleepUs, kMaxSleepUs);
    return buf;
  }

 private:
  [[noreturn]] void RunChild(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    sched_param sp{};
    sched_setscheduler(0, SCHED_OTHER, &sp);
    // Stopped until the first busy phase; the threads start after that.
    raise(SIGSTOP);
    std::vector<std::thread> ts;
    for (int i = 0; i < threads_; i++)
      ts.emplace_back([i] { Cycle(uint64_t(i) * 0x9E3779B97F4A7C15u + 1); });
    for (auto& t : ts) t.join();
    _exit(0);
  }

  static uint64_t Next(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }

  // Work touches a private buffer the size of a compiler's hot data, so the load also takes
  // its share of the caches.
  static void Cycle(uint64_t seed) {
    std::vector<uint64_t> buf(32 << 10);
    uint64_t s = seed | 1, acc = 0;
    for (;;) {
      const int64_t work_ns =
          (kMinWorkUs + int64_t(Next(s) % (kMaxWorkUs - kMinWorkUs + 1))) * 1000;
      timespec start{}, now{};
      clock_gettime(CLOCK_MONOTONIC, &start);
      do {
        for (int k = 0; k < 256; k++) acc += buf[Next(s) % buf.size()]++;
        clock_gettime(CLOCK_MONOTONIC, &now);
      } while ((now.tv_sec - start.tv_sec) * 1000000000 + (now.tv_nsec - start.tv_nsec) < work_ns);
      const int64_t sleep_ns =
          (kMinSleepUs + int64_t(Next(s) % (kMaxSleepUs - kMinSleepUs + 1))) * 1000;
      timespec d{0, static_cast<long>(sleep_ns)};
      nanosleep(&d, nullptr);
      sink_.store(acc, std::memory_order_relaxed);
    }
  }

  inline static std::atomic<uint64_t> sink_{0};
  int threads_;
  pid_t pid_ = 0;
  bool running_ = false;
};

}  // namespace bench
