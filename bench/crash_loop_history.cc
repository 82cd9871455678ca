// The history mode of the kill -9 loop: 16 threads write and now and then delete their own
// eight records each, while a seventeenth thread runs history retention passes; the engine's
// clock runs 20,000 times faster than the wall clock, so that entries pass from full detail to
// downsampled to removed (retention 2 h, downsampled 6 h) within about a second. Even records
// take every write under a token of their own (no two writes share an entry, so every past state
// is exact); odd records take their thread's token, so that writes merge into entries and
// retention folds an hour's entries into one. Each acknowledged write is printed with a time
// read after it returned (later than the write's own, earlier than the record's next write).
// After each kill the parent reopens the store, runs one retention pass, and reads acknowledged
// writes' times that are still available (each record's newest three and about five others):
// an even record must be what the write left, an odd one absent or what one of its writes
// left (an acknowledged one, or one the kill cut off after its commit).
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/crash_engine_open.h"
#include "bench/kill_child.h"

namespace {

namespace pb = korvane::v1;
using korvane::engine::Engine;

constexpr int kThreads = 16;
constexpr int kRecordsPerThread = 8;
constexpr int64_t kSpeed = 20000;
constexpr int64_t kSimStart = 1700002800000;  // an hour boundary

void Line(int fd, const std::string& line) {
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
}

pb::RecordRef Ref(int n) {
  pb::RecordRef r;
  r.set_namespace_("crash");
  r.set_collection("world");
  r.set_id("h" + std::to_string(n));
  return r;
}

int64_t WallNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The simulated clock of every process of one run: strictly increasing within a process, and
// never behind what an earlier process read, as long as the wall clock does not step back.
// A frozen clock stays at the time it was made: the parent reads and runs retention at one
// time, so that nothing leaves the retention while it looks.
class SimClock {
 public:
  SimClock(int64_t wall_start_ns, bool frozen)
      : start_(wall_start_ns), frozen_(frozen ? Scaled() : 0) {}
  int64_t Scaled() const { return kSimStart + (WallNs() - start_) / 1000000 * kSpeed; }
  int64_t Now() {
    if (frozen_ != 0) return frozen_;
    const int64_t scaled = Scaled();
    int64_t last = last_.load(std::memory_order_relaxed);
    for (;;) {
      const int64_t next = std::max(scaled, last + 1);
      if (last_.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
    }
  }

 private:
  const int64_t start_;
  const int64_t frozen_;
  std::atomic<int64_t> last_{0};
};

korvane::engine::HistoryPolicy Policy() {
  korvane::engine::HistoryPolicy p;
  p.granularity = std::chrono::minutes(1);
  p.retention = std::chrono::hours(2);
  p.downsampled = std::chrono::hours(6);
  return p;
}

bool OpenEngine(const std::string& dir, SimClock* clock, bench::OpenEngine* o) {
  bench::CrashEngineOptions opts;
  opts.engine.now_ms = [clock] { return clock->Now(); };
  opts.engine.history = Policy();
  return bench::OpenCrashEngine(dir, {{"world", pb::COLLECTION_KIND_GLOBAL}}, o, opts);
}

// Values are unique across cycles: a past state names the write that left it.
[[noreturn]] void Child(const std::string& dir, int out, int64_t wall_start, int cycle) {
  SimClock clock(wall_start, false);
  bench::OpenEngine o;
  if (!OpenEngine(dir, &clock, &o)) _exit(4);
  Engine* eng = o.eng.get();
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    for (;;) {
      korvane::engine::CompactCounts c = eng->CompactHistory(platform::sync::Context::Background());
      if (c.err) {
        fprintf(stderr, "compact: %s\n", c.err.Message().c_str());
        _exit(5);
      }
      Line(out, "c " + std::to_string(c.merged) + " " + std::to_string(c.removed) + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(wall_start) + t);
      for (int64_t i = 1;; i++) {
        const int n = t * kRecordsPerThread + static_cast<int>(rng() % kRecordsPerThread);
        const int64_t value = int64_t{cycle} * 1000000000 + i;
        korvane::engine::Actor actor{n % 2 == 0 ? std::to_string(value) : std::to_string(t),
                                     "writer"};
        const bool del = rng() % 8 == 0;
        if (del) {
          if (auto r = eng->DeleteBy(actor, Ref(n), 0, std::nullopt); !r) _exit(6);
        } else {
          korvane::record::Operations ops;
          pb::Operation* op = ops.Add();
          op->set_field("n");
          op->mutable_set()->set_long_value(value);
          if (auto r = eng->ApplyBy(actor, Ref(n), ops, 0, std::nullopt); !r) _exit(7);
        }
        const int64_t after = clock.Now();
        Line(out, std::string(del ? "d " : "w ") + std::to_string(n) + " " +
                      std::to_string(del ? 0 : value) + " " + std::to_string(after) + "\n");
      }
    });
  }
  for (auto& t : ts) t.join();
  _exit(0);
}

struct Acked {
  int64_t t = 0;
  bool deleted = false;
  int64_t n = 0;
};

}  // namespace

int HistoryCrashLoop(const std::string& dir, int cycles, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const int64_t wall_start = WallNs();
  std::map<int, std::deque<Acked>> acked;  // by record, its acknowledged writes still checked
  std::map<int, std::set<int64_t>> left;   // by record, the value of every acknowledged write
  int64_t writes = 0, checked = 0, wrong = 0, passes = 0, merged = 0, removed = 0;
  std::filesystem::create_directories(dir);
  for (int c = 0; c < cycles; c++) {
    std::string printed;
    if (!RunChildAndKill([&](int fd) { Child(dir, fd, wall_start, c); },
                         std::chrono::microseconds(50000 + rng() % 500000), c, printed)) {
      return 1;
    }
    std::istringstream in(printed);
    std::string kind;
    while (in >> kind) {
      int64_t a, b;
      int n;
      if (kind == "c") {
        if (!(in >> a >> b)) break;
        passes++;
        merged += a;
        removed += b;
        continue;
      }
      if (!(in >> n >> a >> b)) break;  // a line cut by the kill
      acked[n].push_back(Acked{b, kind == "d", a});
      if (kind == "w") left[n].insert(a);
      writes++;
    }

    SimClock clock(wall_start, true);
    bench::OpenEngine o;
    if (!OpenEngine(dir, &clock, &o)) return 1;
    korvane::engine::CompactCounts pass =
        o.eng->CompactHistory(platform::sync::Context::Background());
    if (pass.err) {
      fprintf(stderr, "cycle %d: compact: %s\n", c, pass.err.Message().c_str());
      return 1;
    }
    passes++;
    merged += pass.merged;
    removed += pass.removed;
    // A write the kill cut off after its commit left a state too.
    for (int n = 1; n < kThreads * kRecordsPerThread; n += 2) {
      auto cur = o.eng->Get(Ref(n));
      if (!cur) return 1;
      if (cur->has_value() && (*cur)->fields().contains("n")) {
        left[n].insert((*cur)->fields().at("n").long_value());
      }
    }
    auto avail = o.eng->HistoryAvailableSince();
    if (!avail) return 1;
    for (auto& [n, list] : acked) {
      while (!list.empty() && list.front().t <= *avail) list.pop_front();
      // The newest three and a few others: a past state costs a walk over the newer entries.
      std::vector<const Acked*> pick;
      for (size_t i = 0; i < list.size(); i++) {
        if (i + 3 >= list.size() || rng() % (list.size() / 5 + 1) == 0) pick.push_back(&list[i]);
      }
      for (const Acked* ap : pick) {
        const Acked& a = *ap;
        auto at = o.eng->GetAt(Ref(n), a.t);
        checked++;
        bool ok = at.has_value();
        const bool has = ok && at->record.has_value() && at->record->fields().contains("n");
        const int64_t got = has ? at->record->fields().at("n").long_value() : 0;
        if (ok && n % 2 == 1) {
          // Merged and folded: the state of some acknowledged write, or none.
          ok = !at->record.has_value() || (has && left[n].contains(got));
        } else if (ok) {
          ok = a.deleted ? !at->record.has_value() : has && got == a.n;
        }
        if (!ok) {
          wrong++;
          fprintf(stderr, "cycle %d: record h%d at %lld is not what its write left (%s)\n", c, n,
                  static_cast<long long>(a.t), at ? "another state" : at.error().Message().c_str());
        }
      }
    }
    if (!o.Close()) return 1;
    if ((c + 1) % 25 == 0) {
      fprintf(stderr, "crash_loop: %d cycles, writes %lld, times checked %lld, wrong %lld\n", c + 1,
              static_cast<long long>(writes), static_cast<long long>(checked),
              static_cast<long long>(wrong));
    }
    if (wrong > 0) break;
  }
  printf(
      "history: cycles %d, seed %llu, acknowledged writes %lld, past states checked %lld, wrong "
      "or missing %lld (retention passes %lld: %lld entries downsampled, %lld removed)\n",
      cycles, static_cast<unsigned long long>(seed), static_cast<long long>(writes),
      static_cast<long long>(checked), static_cast<long long>(wrong),
      static_cast<long long>(passes), static_cast<long long>(merged),
      static_cast<long long>(removed));
  return wrong > 0 ? 1 : 0;
}
