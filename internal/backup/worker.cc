/*
 * Runs a backup job in a child process and holds it to a share of the CPU. The parent's RunWorker
 * sends the job as JSON on the child's input and reads a JSON result from its output; in the
 * child, WorkerMain decodes the job and hands it to RunJob, which verifies, packs and checks in
 * that order. A stage that fails is reported inside the result with exit status 0, while a nonzero
 * status means that no result was delivered. One Pacer serves the three stages, and CPULimit
 * lowers its rate when the rest of the cgroup is busy. Times are in nanoseconds.
 */
#include "internal/backup/worker.h"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <thread>

#include "platform/cgroup/cgroup.h"
#include "platform/process/process.h"
#include "platform/text/text.h"

namespace korvane::backup {
namespace {

namespace errors = platform::errors;
namespace json = boost::json;
namespace process = platform::process;
using platform::Unexpected;

constexpr size_t kStderrTail = 4096;
// The most CPU time a Pacer can save up, 20 ms. It bounds the burst that may follow a stretch
// spent waiting, for example on the disk.
constexpr int64_t kCreditCap = 20'000'000;
// Rate reads the cgroup's counters no more often than this, 50 ms, and repeats its last answer in
// between.
constexpr int64_t kStatEvery = 50'000'000;

// Monotonic, so setting the system clock does not disturb it; just the difference of two readings
// has a meaning.
int64_t WallNanos() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Lowers the case of key alone, so want has to be given in lower case. This lets ParseResult find
// the "Entries" that ResultJSON writes.
bool KeyIs(std::string_view key, std::string_view want) {
  return key.size() == want.size() &&
         std::equal(key.begin(), key.end(), want.begin(), [](char a, char b) {
           // The cast matters: tolower is undefined for negative values, which a plain char may
           // hold.
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The first JSON value of text as an object. Parse errors name no part of the input: a job
// holds the backup key.
Result<json::object> FirstObject(std::string_view text, const char* what) {
  json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  // write_some stops after one complete value, so text behind it, such as WorkerMain's newline, is
  // ignored. If the value is still open, finish turns a cut-off or empty input into an error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Unexpected(errors::Newf("cannot decode the %s: %s", what, ec.message().c_str()));
  json::value v = p.release();
  if (!v.is_object()) return Unexpected(errors::Newf("cannot decode the %s: want an object", what));
  return std::move(v.as_object());
}

Error Want(std::string_view key, const char* type) {
  return errors::Newf("cannot decode %.*s: want %s", static_cast<int>(key.size()), key.data(),
                      type);
}

// Null leaves out as it was, so the field keeps its default; another type is an error. The other
// getters treat null the same way.
Error GetString(const json::value& v, std::string_view key, std::string& out) {
  if (v.is_string()) {
    out = std::string(v.as_string());
  } else if (!v.is_null()) {
    return Want(key, "a string");
  }
  return Error();
}

Error GetNumber(const json::value& v, std::string_view key, double& out) {
  if (v.is_number()) {
    // The reader takes 1e400 as infinity, which no writer of these messages can write back.
    const double d = v.to_number<double>();
    if (!std::isfinite(d)) return Want(key, "a finite number");
    out = d;
  } else if (!v.is_null()) {
    return Want(key, "a number");
  }
  return Error();
}

// Whole numbers that fit are taken exactly. A number written with a fraction, such as 1.0, is
// parsed as a double and refused, as is one above INT64_MAX.
Error GetInt(const json::value& v, std::string_view key, int64_t& out) {
  if (v.is_int64()) {
    out = v.as_int64();
  } else if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.as_uint64());
  } else if (!v.is_null()) {
    return Want(key, "an integer");
  }
  return Error();
}

// The parser delivers small values as signed and those above INT64_MAX as unsigned, so both kinds
// are accepted: 5 comes through the second branch, 2^63 through the first, and -1 is refused.
Error GetUint(const json::value& v, std::string_view key, uint64_t& out) {
  if (v.is_uint64()) {
    out = v.as_uint64();
  } else if (v.is_int64() && v.as_int64() >= 0) {
    out = static_cast<uint64_t>(v.as_int64());
  } else if (!v.is_null()) {
    return Want(key, "an unsigned integer");
  }
  return Error();
}

std::string Number(double v) { return platform::text::FormatFloat(v); }

// The stats are those counted before the failure; they stay zero when verification itself failed.
WorkerResult Failed(std::string stage, const Error& err, Stats stats = {}) {
  WorkerResult r;
  r.stage = std::move(stage);
  r.error = err.Message();
  r.stats = stats;
  return r;
}

}  // namespace

// The text contains the identity when there is one, so the caller has to overwrite it after use,
// as RunWorker does.
std::string JobJSON(const Job& job) {
  json::object o;
  o["checkpoint"] = job.checkpoint;
  o["partial"] = job.partial;
  o["name"] = job.name;
  // Parsed back so that the manifest nests as an object instead of a quoted string; ParseJob
  // serializes it again for ParseManifest.
  o["manifest"] = json::parse(ManifestJSON(job.manifest));
  if (!job.identity.empty()) o["identity"] = job.identity;
  o["cpus"] = job.cpus;
  return json::serialize(o);
}

// Unknown keys are skipped and absent ones leave the defaults of Job, so neither is an error. The
// first field of a wrong type ends the parse.
Result<Job> ParseJob(std::string_view text) {
  auto o = FirstObject(text, "job");
  if (!o) return Unexpected(o.error());
  Job job;
  for (const auto& kv : *o) {
    std::string_view k = kv.key();
    const json::value& v = kv.value();
    Error err;
    if (KeyIs(k, "checkpoint")) {
      err = GetString(v, k, job.checkpoint);
    } else if (KeyIs(k, "partial")) {
      err = GetString(v, k, job.partial);
    } else if (KeyIs(k, "name")) {
      err = GetString(v, k, job.name);
    } else if (KeyIs(k, "identity")) {
      err = GetString(v, k, job.identity);
    } else if (KeyIs(k, "cpus")) {
      err = GetNumber(v, k, job.cpus);
    } else if (KeyIs(k, "manifest")) {
      auto m = ParseManifest(json::serialize(v));
      if (!m) return Unexpected(errors::Wrap(m.error(), "manifest"));
      job.manifest = std::move(*m);
    }
    if (err) return Unexpected(err);
  }
  return job;
}

std::string ResultJSON(const WorkerResult& r) {
  // Built by hand so that the unsigned counts and integer times stay exact.
  std::string s = "{\"stats\":{\"Entries\":" + std::to_string(r.stats.entries) +
                  ",\"Records\":" + std::to_string(r.stats.records) + "}";
  // Serializing through json::string adds the quotes and escapes, which error texts may need.
  // Empty fields are left out, and ParseResult then keeps their defaults.
  if (!r.stage.empty()) s += ",\"stage\":" + json::serialize(json::string(r.stage));
  if (!r.error.empty()) s += ",\"error\":" + json::serialize(json::string(r.error));
  s += ",\"priority\":" + json::serialize(json::string(r.priority));
  if (r.cpu_limit != 0) s += ",\"cpu_limit\":" + Number(r.cpu_limit);
  s += ",\"cpu\":" + std::to_string(r.cpu) + ",\"took\":" + std::to_string(r.took) + "}";
  return s;
}

Result<WorkerResult> ParseResult(std::string_view text) {
  auto o = FirstObject(text, "result");
  if (!o) return Unexpected(o.error());
  WorkerResult r;
  for (const auto& kv : *o) {
    std::string_view k = kv.key();
    const json::value& v = kv.value();
    Error err;
    if (KeyIs(k, "stats")) {
      if (v.is_object()) {
        for (const auto& s : v.as_object()) {
          if (KeyIs(s.key(), "entries")) {
            err = GetUint(s.value(), s.key(), r.stats.entries);
          } else if (KeyIs(s.key(), "records")) {
            err = GetUint(s.value(), s.key(), r.stats.records);
          }
          // Leaves err for the check below the chain; going on would let the next count overwrite
          // it.
          if (err) break;
        }
      } else if (!v.is_null()) {
        err = Want(k, "an object");
      }
    } else if (KeyIs(k, "stage")) {
      err = GetString(v, k, r.stage);
    } else if (KeyIs(k, "error")) {
      err = GetString(v, k, r.error);
    } else if (KeyIs(k, "priority")) {
      err = GetString(v, k, r.priority);
    } else if (KeyIs(k, "cpu_limit")) {
      err = GetNumber(v, k, r.cpu_limit);
    } else if (KeyIs(k, "cpu")) {
      err = GetInt(v, k, r.cpu);
    } else if (KeyIs(k, "took")) {
      err = GetInt(v, k, r.took);
    }
    if (err) return Unexpected(err);
  }
  return r;
}

// An error here means that there is no result: the context ended, the child did not start, or it
// stopped without a readable answer. A failed stage comes back as a WorkerRun, so the caller has
// to look at its result too.
Result<WorkerRun> RunWorker(const platform::sync::Context& ctx, const Job& job,
                            const WorkerCommand& cmd) {
  process::Options o;
  // Without a path the program starts itself again, and kWorkerEnv in the child's environment
  // makes IsWorkerProcess true there. Arguments are passed along with an explicit path alone.
  if (cmd.path.empty()) {
    auto exe = process::Executable();
    if (!exe) return Unexpected(exe.error());
    o.path = std::move(*exe);
  } else {
    o.path = cmd.path;
    o.args = cmd.args;
  }
  // The child needs neither secret, and its diagnostics end up in error texts.
  o.env = process::Environment({"KORVANE_S3_SECRET_ACCESS_KEY", "KORVANE_TOKEN"},
                               {std::string(kWorkerEnv) + "=1"});
  o.input = JobJSON(job);
  o.stderr_tail = kStderrTail;
  auto out = process::Run(ctx, o);
  // Overwrites the serialized identity before the returns below, whatever the outcome of the run.
  std::fill(o.input.begin(), o.input.end(), '\0');
  // Checked before the outcome, so that a child ended by cancellation is reported as the context's
  // error and not as a worker that broke down.
  if (ctx.Done()) return Unexpected(ctx.Err());
  if (!out) return Unexpected(errors::Wrap(out.error(), "starting the backup worker"));
  std::string why;
  if (out->Success()) {
    auto r = ParseResult(out->output);
    // This CPU time is the one Run reports for the child; the result's own cpu covers just RunJob.
    if (r) return WorkerRun{out->cpu_nanos, std::move(*r)};
    why = "no answer";
  } else {
    why = out->WaitStatus();
  }
  return Unexpected(errors::Newf("the backup worker stopped: %s %s", why.c_str(),
                                 std::string(platform::text::TrimSpace(out->stderr_tail)).c_str()));
}

bool IsWorkerProcess() {
  const char* v = std::getenv(kWorkerEnv);
  return v != nullptr && std::string_view(v) == "1";
}

// Returns 0 once the answer is written, even if a stage failed, and 2 if the job cannot be decoded
// or the answer cannot be written.
int WorkerMain(std::istream& in, std::ostream& out, std::ostream& err) {
  // One allocator arena: the worker's few threads reuse their buffers and keep memory small.
  ::mallopt(M_ARENA_MAX, 1);
  process::LowerOwnPriority();
  // Reads to the end of input, so the job is not parsed until the parent closes its side.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto job = ParseJob(text);
  // Done before the check on job, so the error path leaves no copy of the identity in this buffer
  // either.
  std::fill(text.begin(), text.end(), '\0');
  if (!job) {
    err << "backup worker: " << job.error().Message() << "\n";
    err.flush();
    return 2;
  }
  // The clocks start after reading and parsing, so cpu and took measure the job alone.
  int64_t start = WallNanos();
  int64_t start_cpu = process::OwnCPUTime();
  WorkerResult r = RunJob(*job);
  std::fill(job->identity.begin(), job->identity.end(), '\0');
  r.cpu = process::OwnCPUTime() - start_cpu;
  r.took = WallNanos() - start;
  r.priority = process::Priority();
  out << ResultJSON(r) << "\n";
  out.flush();
  // After the flush the stream's state tells whether the answer went out; if not, the parent must
  // not see success.
  return out ? 0 : 2;
}

// Empty when no CPU quota is found; Pacer then uses its fixed share.
std::optional<CPULimit> CPULimit::Find(const std::string& membership, const std::string& root,
                                       double share) {
  auto q = platform::cgroup::FindCPUQuota(membership, root);
  if (!q) return std::nullopt;
  return CPULimit(q->stat_path, q->cores, share);
}

CPULimit::CPULimit(std::string stat, double cores, double share)
    : stat_(std::move(stat)), cores_(cores) {
  // At most a quarter of the quota, and a sixteenth of that as the floor. A share of 0.5 under a
  // quota of 1 core gives a base of 0.25 and a floor of about 0.016.
  base_ = std::min(share, cores / 4);
  floor_ = base_ / 16;
  cur_ = base_;
}

// Returns the cores the worker may use now. The first successful reading just sets the baseline
// and returns the base rate; later ones work on the growth since the reading before.
double CPULimit::Rate(int64_t now, int64_t own_cpu) {
  if (read_ && now - at_ < kStatEvery) return cur_;
  auto st = platform::cgroup::ReadCPUStat(stat_);
  // A failed read keeps the current rate and the old baseline, so the next call tries again.
  if (!st) return cur_;
  if (read_ && now > at_) {
    double wall = static_cast<double>(now - at_);
    // The group's usage includes this process, so its own share is taken off. If the group used 90
    // ms in 100 ms and the worker 10 ms of them, the others took 0.8 cores.
    double others = static_cast<double>((st->usage_nanos - usage_) - (own_cpu - own_)) / wall;
    // Takes half of what the others leave: with 1 core and 0.8 in use that is 0.1. New throttling
    // drops the candidate to 0, and the floor then keeps the worker moving slowly.
    double candidate = std::min(base_, (cores_ - others) / 2);
    if (st->throttled > throttled_) candidate = 0;
    cur_ = std::max(candidate, floor_);
  }
  read_ = true;
  at_ = now;
  usage_ = st->usage_nanos;
  own_ = own_cpu;
  throttled_ = st->throttled;
  return cur_;
}

// A share of 0 or less means no pacing, so the search for a quota is skipped.
Pacer::Pacer(double share)
    : Pacer(share,
            share > 0 ? CPULimit::Find("/proc/self/cgroup", "/sys/fs/cgroup", share) : std::nullopt,
            Clocks{WallNanos, process::OwnCPUTime,
                   [](int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }}) {
}

Pacer::Pacer(double share, std::optional<CPULimit> limit, Clocks clocks)
    : cpus_(share), limit_(std::move(limit)), clocks_(std::move(clocks)) {
  // Reads through the member, since the parameter has been moved from. CPU time spent before this
  // point is not charged.
  last_ = clocks_.now();
  last_cpu_ = clocks_.cpu();
}

// Keeps an account in CPU nanoseconds: elapsed time earns credit at the rate, and CPU time used
// spends it. At a rate of 0.25, 10 ms of pure work earn 2.5 ms and leave a debt of 7.5 ms, so it
// sleeps 30 ms.
void Pacer::Pace() {
  if (cpus_ <= 0) return;
  int64_t now = clocks_.now();
  int64_t cpu = clocks_.cpu();
  double rate = limit_ ? limit_->Rate(now, cpu) : cpus_;
  credit_ += static_cast<int64_t>(static_cast<double>(now - last_) * rate) - (cpu - last_cpu_);
  // Taken before the sleep, so the time slept earns credit at the next call and pays off the debt;
  // clearing credit_ as well would count it twice.
  last_ = now;
  last_cpu_ = cpu;
  // Caps savings but not debt, so a long stretch between calls is still paid for in full.
  credit_ = std::min(credit_, kCreditCap);
  if (credit_ < 0 && rate > 0) {
    clocks_.sleep(static_cast<int64_t>(static_cast<double>(-credit_) / rate));
  }
}

// Stops at the first stage that fails and names it in the result. The stages share one pacer, so a
// debt from one carries into the next.
WorkerResult RunStages(const platform::age::X25519Identity* identity, Pacer& pacer,
                       const Job& job) {
  PaceFunc pace = [&pacer] { pacer.Pace(); };
  auto stats = Verify(job.checkpoint, pace);
  if (!stats) return Failed("verify", stats.error());
  Manifest m = job.manifest;
  // Verification has to come first, as the manifest that Pack receives carries the record count
  // found there.
  m.records = stats->records;
  if (Error err = Pack(job.checkpoint, job.partial, m, identity, pace); err) {
    return Failed("pack", err, *stats);
  }
  // Reads the packed file back under the job's name, so success means that it was checked after
  // being written.
  if (auto checked = CheckFile(job.partial, job.name, identity, pace); !checked) {
    return Failed("check", checked.error(), *stats);
  }
  WorkerResult r;
  r.stats = *stats;
  return r;
}

// An identity that does not parse is reported under "pack", before the checkpoint is read. With no
// identity the stages get a null pointer.
WorkerResult RunJob(const Job& job) {
  std::optional<platform::age::X25519Identity> id;
  if (!job.identity.empty()) {
    auto parsed = platform::age::X25519Identity::Parse(job.identity);
    if (!parsed) return Failed("pack", parsed.error());
    id = std::move(*parsed);
  }
  Pacer pacer(job.cpus);
  WorkerResult r = RunStages(id ? &*id : nullptr, pacer, job);
  // Reports the quota's cores, not the rate in use. Without a quota the field keeps its default.
  if (pacer.limit()) r.cpu_limit = pacer.limit()->cores();
  return r;
}

}  // namespace korvane::backup
