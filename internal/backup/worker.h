// The backup worker: a child copy of this executable that does the heavy part of a backup
// (the verify pass over the checkpoint, writing the archive, reading it back) at the system's
// lowest priority, paced to a CPU share, so that a backup takes no processor time the game
// servers need. The work is driven from one thread; the archive's pipeline stages run beside it
// on threads that inherit its priority, and the pace counts the whole process's CPU time.
//
// The parent writes one job (JSON) to the child's standard input; the child answers with one
// result (JSON and a line feed) on its standard output and exits 0. Exit code 2 means the job
// could not be read or the result not written; any other end is a crash. The backup key's
// identity travels only through the pipe, and no error text of either side quotes the job.
//
// Thread-safety: RunWorker may be called from any thread (the manager runs one at a time); the
// child side and the pacer are used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/backup/archive.h"
#include "internal/backup/verify.h"
#include "platform/errors/errors.h"
#include "platform/sync/sync.h"

namespace korvane::backup {

// A process whose environment holds exactly "1" here is a backup worker.
inline constexpr const char* kWorkerEnv = "KORVANE_BACKUP_WORKER";

struct Job {
  std::string checkpoint;  // the checkpoint directory to back up
  std::string partial;     // the archive file to create
  std::string name;        // the backup's file name; ".age" at the end means encrypted
  Manifest manifest;       // format, created_at, server_version and instance_id filled
  std::string identity;    // the backup key's identity text; empty: not encrypted
  double cpus = 0;         // CPU share in processors; 0 or less: unpaced
};

struct WorkerResult {
  Stats stats;
  std::string stage;  // "verify", "pack" or "check" on failure; empty on success
  std::string error;  // the failure's text; empty on success
  std::string priority;
  double cpu_limit = 0;  // processors the container's quota allows; 0: none found
  int64_t cpu = 0;       // CPU time spent on the job, nanoseconds
  int64_t took = 0;      // wall time of the job, nanoseconds
};

std::string JobJSON(const Job& job);
// Unrecognised members are ignored and names match in any letter case.
Result<Job> ParseJob(std::string_view text);
std::string ResultJSON(const WorkerResult& r);
Result<WorkerResult> ParseResult(std::string_view text);

// --- Parent side ---

// The program the parent starts; empty path: this executable, without arguments.
struct WorkerCommand {
  std::string path;
  std::vector<std::string> args;
};

struct WorkerRun {
  int64_t cpu_nanos = 0;  // the ended child's user and system time, from the system
  WorkerResult result;
};

// Runs one job in a child. The child's environment is this one's without the object-storage
// secret and the admin token, plus the worker marker. A context that ends kills the child and
// returns the context's error. Errors: "starting the backup worker: ...", "the backup worker
// stopped: <exit status or "no answer"> <its last standard-error text>".
Result<WorkerRun> RunWorker(const platform::sync::Context& ctx, const Job& job,
                            const WorkerCommand& cmd = {});

// --- Child side ---

// Whether this process was started as a backup worker.
bool IsWorkerProcess();
// Reads the job from in, runs it, writes the result to out; the exit code. Diagnostics go to
// err.
int WorkerMain(std::istream& in, std::ostream& out, std::ostream& err);

// The tightest CPU quota of the process's control group, and the share it leaves the worker:
// at most a quarter of the quota, at most half of what the rest of the group leaves free, never
// below a sixteenth of that, and down to that floor while the group is throttled.
class CPULimit {
 public:
  // None when the group sets no quota.
  static std::optional<CPULimit> Find(const std::string& membership, const std::string& root,
                                      double share);
  double cores() const { return cores_; }
  double base() const { return base_; }
  double floor() const { return floor_; }
  // The share to use now, given the wall clock and the own CPU time (nanoseconds); reads the
  // group's statistics at most every 50 ms.
  double Rate(int64_t now, int64_t own_cpu);

 private:
  CPULimit(std::string stat, double cores, double share);
  std::string stat_;
  double cores_, base_, floor_, cur_;
  bool read_ = false;
  int64_t at_ = 0, usage_ = 0, own_ = 0, throttled_ = 0;
};

// Holds the process to its CPU share by sleeping off CPU time used beyond the share of the
// wall time passed. Bursts are cut at 20 ms of credit; a debt is paid back from later time.
class Pacer {
 public:
  struct Clocks {
    std::function<int64_t()> now;  // wall clock, nanoseconds
    std::function<int64_t()> cpu;  // own CPU time, nanoseconds
    std::function<void(int64_t)> sleep;
  };
  // The share alone, with the system's clocks and the process's control group.
  explicit Pacer(double share);
  Pacer(double share, std::optional<CPULimit> limit, Clocks clocks);

  void Pace();
  const std::optional<CPULimit>& limit() const { return limit_; }

 private:
  double cpus_;
  std::optional<CPULimit> limit_;
  Clocks clocks_;
  int64_t credit_ = 0, last_ = 0, last_cpu_ = 0;
};

// The stages of a job with a parsed identity (or none) and a pacer.
WorkerResult RunStages(const platform::age::X25519Identity* identity, Pacer& pacer, const Job& job);
WorkerResult RunJob(const Job& job);

}  // namespace korvane::backup
