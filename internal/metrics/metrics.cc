/*
 * Counts requests by kind and outcome, gathers those counts with storage, disk and memory figures
 * into a Snapshot, and renders it as Prometheus text. Observe updates atomic counters from any
 * thread; Sources::Take later copies them and calls whichever source functions are set.
 * WritePrometheus works only on the copied figures and sends its text through Out, which batches
 * it and remembers the first write error. Durations stay in whole microseconds until Seconds turns
 * them into text.
 */
#include "internal/metrics/metrics.h"

#include <malloc.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "internal/dberr/dberr.h"
#include "internal/fsutil/fsutil.h"
#include "platform/text/text.h"

namespace korvane::metrics {

namespace fs = std::filesystem;

namespace {

// Indexed by the value of Kind, so the order must follow the enum. The entries are string literals
// and so end in a null byte, which lets data() be passed to a %s format.
constexpr std::string_view kKindTexts[kKinds] = {"read", "write", "transaction", "switch", "other"};

// The request duration bounds: 16 µs doubled up to 4194304 µs.
constexpr std::array<uint64_t, 19> kRequestBoundsUS = [] {
  std::array<uint64_t, 19> b{};
  for (size_t i = 0; i < b.size(); i++) b[i] = uint64_t{16} << i;
  return b;
}();

// WAL sync bounds at or above this many microseconds are the histogram's saturated last bucket
// (the longest duration), which only the +Inf line reports.
constexpr uint64_t kMaxBoundUS = 9223372036854775;

uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// The cast drops the fraction, so 1999 ns becomes 1 µs; a negative duration becomes 0 instead of
// wrapping to a huge unsigned number.
uint64_t Micros(std::chrono::nanoseconds d) {
  return NonNegative(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Appends to a buffer and hands it on in chunks; the first failed write ends the output.
class Out {
 public:
  // Only a reference to write is kept, so the function must outlive this object.
  explicit Out(const std::function<Error(std::string_view)>& write) : write_(write) {
    buf_.reserve(2 * kChunk);
  }
  void Put(std::string_view s) {
    buf_.append(s);
    // The whole buffer goes out once it reaches kChunk, not a slice cut at that size, so each
    // chunk before the final one holds at least 4096 bytes.
    if (buf_.size() >= kChunk) Flush();
  }
  // The attribute counts the implicit this as argument 1, which makes the format 2 and the first
  // variadic argument 3.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    Put(platform::errors::VFormat(format, args));
    va_end(args);
  }
  // Sends the remainder and moves the error out, so it must be the last call on the object.
  Error Finish() {
    Flush();
    return std::move(err_);
  }

 private:
  static constexpr size_t kChunk = 4096;
  void Flush() {
    if (!err_ && !buf_.empty()) err_ = write_(buf_);
    // Cleared even when the write was skipped after an error, so later output does not pile up in
    // memory.
    buf_.clear();
  }
  const std::function<Error(std::string_view)>& write_;
  std::string buf_;
  Error err_;
};

void Family(Out& out, const char* name, const char* help, const char* type) {
  out.Printf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// One histogram's cumulative bucket lines, +Inf, sum and count. prefix is empty or ends in a
// comma; pairs and bounds ascend.
void Histogram(Out& out, const char* name, const std::string& prefix, const BucketsUS& pairs,
               const uint64_t* bounds, size_t n_bounds, uint64_t sum_us) {
  uint64_t total = 0;
  // Summed up front because pairs above the last bound never reach running, yet +Inf and the count
  // line must include them.
  for (const auto& [upper, count] : pairs) total += count;
  size_t cursor = 0;
  uint64_t running = 0;
  for (size_t i = 0; i < n_bounds; i++) {
    // The cursor only moves forward, so each pair is added once, at the first bound that is not
    // below its upper limit. With pairs {1, 1} and {22, 1}, the bound 16 prints 1 and the bound 32
    // prints 2.
    while (cursor < pairs.size() && pairs[cursor].first <= bounds[i]) {
      running += pairs[cursor++].second;
    }
    out.Printf("%s_bucket{%sle=\"%s\"} %" PRIu64 "\n", name, prefix.c_str(),
               Seconds(bounds[i]).c_str(), running);
  }
  out.Printf("%s_bucket{%sle=\"+Inf\"} %" PRIu64 "\n", name, prefix.c_str(), total);
  std::string labels;
  // The sum and count lines carry no le label, so the trailing comma goes: kind="read", becomes
  // {kind="read"}. An empty prefix gets no braces at all.
  if (!prefix.empty()) labels = "{" + prefix.substr(0, prefix.size() - 1) + "}";
  out.Printf("%s_sum%s %s\n%s_count%s %" PRIu64 "\n", name, labels.c_str(), Seconds(sum_us).c_str(),
             name, labels.c_str(), total);
}

// The value of a "Name:   N kB" line of /proc/self/status, in the line's own unit.
uint64_t StatusField(const std::string& status, std::string_view field) {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string::npos) end = status.size();
    std::string_view line(status.data() + at, end - at);
    // Requiring the colon right after the name keeps a field from matching a longer name that
    // starts the same way.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      uint64_t v = 0;
      for (char c : line.substr(field.size() + 1)) {
        // Padding before the number is skipped while v is still 0, and the first non-digit after
        // it ends the scan, so "VmRSS:   5120 kB" gives 5120.
        if (c >= '0' && c <= '9') {
          v = v * 10 + static_cast<uint64_t>(c - '0');
        } else if (v != 0) {
          break;
        }
      }
      return v;
    }
    at = end + 1;
  }
  return 0;
}

}  // namespace

std::string_view KindText(Kind kind) {
  const int i = static_cast<int>(kind);
  return i >= 0 && i < kKinds ? kKindTexts[i] : "other";
}

Outcome OutcomeOfStatus(uint32_t code) {
  // In gRPC's numbering the failed codes are UNKNOWN, INTERNAL, UNAVAILABLE and DATA_LOSS; the
  // refused ones are PERMISSION_DENIED, RESOURCE_EXHAUSTED and UNAUTHENTICATED.
  switch (code) {
    case 2:
    case 13:
    case 14:
    case 15:
      return Outcome::kFailed;
    case 7:
    case 8:
    case 16:
      return Outcome::kRefused;
    default:
      return Outcome::kOK;
  }
}

Outcome OutcomeOf(const Error& err) {
  if (!err) return Outcome::kOK;
  // Must come before the fallback at the end, which would count a plain cancellation as a server
  // failure.
  if (platform::errors::Is(err, platform::errors::Canceled())) return Outcome::kOK;
  if (auto e = dberr::As(err)) {
    switch (static_cast<int>(e->kind)) {
      case 0:
      case 8:
        return Outcome::kFailed;
      case 5:
      case 6:
      case 7:
        return Outcome::kRefused;
      default:
        // Kinds 1 to 4 and those above 8 land here as served; only a negative kind counts as
        // failed.
        return static_cast<int>(e->kind) < 0 ? Outcome::kFailed : Outcome::kOK;
    }
  }
  return Outcome::kFailed;
}

void Requests::Observe(Kind kind, std::chrono::nanoseconds took, Outcome outcome) {
  const int i = static_cast<int>(kind);
  // A kind outside the enum is counted under kOther, so the index stays within the array.
  Stats& s = kinds_[i >= 0 && i < kKinds ? i : static_cast<int>(Kind::kOther)];
  // Relaxed throughout: the counters are reports and order no other memory.
  if (outcome == Outcome::kRefused) {
    s.refused.fetch_add(1, std::memory_order_relaxed);
    // Leaving here keeps refusals out of the latency histogram and out of the request count, which
    // Take derives from that histogram.
    return;
  }
  // The histogram and the running sum receive the same truncated value, so a request of 1999 ns
  // adds 1 µs to both.
  const uint64_t us = Micros(took);
  s.took.Record(std::chrono::microseconds(us));
  s.took_us.fetch_add(us, std::memory_order_relaxed);
  if (outcome == Outcome::kFailed) s.failed.fetch_add(1, std::memory_order_relaxed);
}

BucketsUS ToBucketsUS(const std::vector<latency::Bucket>& buckets) {
  BucketsUS out;
  out.reserve(buckets.size());
  // A bucket bounded by the largest nanosecond value comes out as 9223372036854775 µs, which is
  // exactly kMaxBoundUS; WritePrometheus relies on that to recognise it.
  for (const latency::Bucket& b : buckets) out.emplace_back(Micros(b.upper), b.count);
  return out;
}

uint64_t DirSize(const std::string& dir) {
  uint64_t total = 0;
  // Directories still to visit sit in an explicit list, so a deep tree does not use up the call
  // stack.
  std::vector<fs::path> todo{fs::path(dir)};
  while (!todo.empty()) {
    fs::path d = std::move(todo.back());
    todo.pop_back();
    std::error_code ec;
    fs::directory_iterator it(d, ec);
    // A directory that is missing or cannot be opened adds nothing, so a missing dir gives 0.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      // Does not follow symbolic links: a link adds no size, and one that points back up the tree
      // cannot make the walk loop.
      const fs::file_status st = it->symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        todo.push_back(it->path());
      } else if (fs::is_regular_file(st)) {
        const uintmax_t size = it->file_size(sec);
        if (!sec) total += size;
      }
    }
  }
  return total;
}

MemoryStats Memory() {
  MemoryStats m;
  std::ifstream f("/proc/self/status");
  if (f) {
    std::string status((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The kernel reports this field in units of 1024 bytes; the thread count below is a plain
    // number and is not scaled.
    m.used_bytes = StatusField(status, "VmRSS") * 1024;
    m.tasks = StatusField(status, "Threads");
  }
  const struct mallinfo2 mi = mallinfo2();
  // Large blocks are mapped on their own and counted in hblkhd, not in uordblks, so both are
  // needed.
  m.heap_bytes = mi.uordblks + mi.hblkhd;
  return m;
}

std::string Seconds(uint64_t us) {
  return platform::text::FormatFloat(static_cast<double>(us) / 1e6);
}

std::string QuoteLabel(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

Snapshot Sources::Take() const {
  Snapshot s;
  s.at = now_ms ? now_ms() : SystemNowMs();
  s.started_at = started_ms;
  s.version = version;
  s.instance_id = instance_id;
  if (requests != nullptr) {
    for (int i = 0; i < kKinds; i++) {
      const Requests::Stats& k = requests->kinds_[i];
      RequestStats& r = s.requests[i];
      r.latency_us = ToBucketsUS(k.took.Snapshot());
      // Adding up the copied buckets, instead of keeping a separate counter, makes the request
      // count equal the histogram's total even while other threads record.
      for (const auto& [upper, count] : r.latency_us) r.count += count;
      r.failed = k.failed.load(std::memory_order_relaxed);
      r.refused = k.refused.load(std::memory_order_relaxed);
      r.total_us = k.took_us.load(std::memory_order_relaxed);
    }
  }
  if (players_online) s.players_online = players_online();
  if (servers_connected) s.servers_connected = servers_connected();
  // Called once per snapshot, so the storage figures all come from one StoreFigures value.
  if (storage) {
    const StoreFigures f = storage();
    s.storage.cache_bytes = NonNegative(f.cache_bytes);
    s.storage.cache_hits = NonNegative(f.cache_hits);
    s.storage.cache_misses = NonNegative(f.cache_misses);
    s.storage.compaction_debt_bytes = f.compaction_debt_bytes;
    s.storage.wal_sync_us = ToBucketsUS(f.wal_syncs);
    s.storage.wal_sync_total_us = Micros(f.wal_sync_total);
  }
  if (!data_dir.empty()) {
    // Walks the whole data directory on each call, so the cost of a snapshot grows with the number
    // of files.
    s.storage.data_bytes = DirSize(data_dir);
    // When the query fails, both disk figures keep their default of 0.
    if (fsutil::DiskSpaceResult d = fsutil::DiskSpace(data_dir); d.ok) {
      s.storage.disk_free_bytes = d.free;
      s.storage.disk_total_bytes = d.total;
    }
  }
  s.memory = Memory();
  return s;
}

Error Snapshot::WritePrometheus(const std::function<Error(std::string_view)>& write) const {
  Out out(write);
  Family(out, "korvane_info", "The server's version and data directory identity.", "gauge");
  out.Printf("korvane_info{version=%s,instance_id=%s} 1\n", QuoteLabel(version).c_str(),
             QuoteLabel(instance_id).c_str());

  Family(out, "korvane_start_time_seconds",
         "When the server started, in seconds since the Unix epoch.", "gauge");
  // Seconds takes microseconds, hence the factor of 1000: 1765900000123 ms is printed as the text
  // for 1765900000.123 s.
  out.Printf("korvane_start_time_seconds %s\n", Seconds(NonNegative(started_at) * 1000).c_str());

  Family(out, "korvane_requests_total", "Requests served or failed, by kind.", "counter");
  for (int i = 0; i < kKinds; i++) {
    out.Printf("korvane_requests_total{kind=\"%s\"} %" PRIu64 "\n", kKindTexts[i].data(),
               requests[i].count);
  }

  Family(out, "korvane_request_errors_total",
         "Requests that failed (server errors) or were refused (token, permission, rate limit), "
         "by kind.",
         "counter");
  for (int i = 0; i < kKinds; i++) {
    out.Printf("korvane_request_errors_total{kind=\"%s\",outcome=\"failed\"} %" PRIu64 "\n",
               kKindTexts[i].data(), requests[i].failed);
    out.Printf("korvane_request_errors_total{kind=\"%s\",outcome=\"refused\"} %" PRIu64 "\n",
               kKindTexts[i].data(), requests[i].refused);
  }

  Family(out, "korvane_request_duration_seconds", "How long requests took on the server, by kind.",
         "histogram");
  for (int i = 0; i < kKinds; i++) {
    // Ends in a comma because Histogram puts the le label straight after it.
    const std::string prefix = "kind=\"" + std::string(kKindTexts[i]) + "\",";
    Histogram(out, "korvane_request_duration_seconds", prefix, requests[i].latency_us,
              kRequestBoundsUS.data(), kRequestBoundsUS.size(), requests[i].total_us);
  }

  Family(out, "korvane_players_online", "Players a Minecraft server owns now.", "gauge");
  out.Printf("korvane_players_online %" PRId64 "\n", players_online);
  Family(out, "korvane_servers_connected", "Minecraft servers connected now.", "gauge");
  out.Printf("korvane_servers_connected %" PRId64 "\n", servers_connected);

  const struct {
    const char* name;
    const char* help;
    uint64_t value;
  } gauges[] = {
      {"korvane_data_bytes", "What the database takes on disk.", storage.data_bytes},
      {"korvane_disk_free_bytes", "Space left on the disk of the data directory.",
       storage.disk_free_bytes},
      {"korvane_disk_total_bytes", "Size of the disk of the data directory.",
       storage.disk_total_bytes},
      {"korvane_block_cache_bytes", "What the block cache holds.", storage.cache_bytes},
      {"korvane_compaction_debt_bytes", "How far compactions are behind.",
       storage.compaction_debt_bytes},
      {"korvane_memory_used_bytes", "Memory the server holds from the operating system.",
       memory.used_bytes},
      {"korvane_heap_bytes", "Memory in use by live objects.", memory.heap_bytes},
      {"korvane_tasks", "Tasks running.", memory.tasks},
  };
  // Each of these gauges has a single sample without labels, so name, help and value are all a row
  // needs.
  for (const auto& g : gauges) {
    Family(out, g.name, g.help, "gauge");
    out.Printf("%s %" PRIu64 "\n", g.name, g.value);
  }

  Family(out, "korvane_block_cache_hits_total", "Block cache lookups that found the block.",
         "counter");
  out.Printf("korvane_block_cache_hits_total %" PRIu64 "\n", storage.cache_hits);
  Family(out, "korvane_block_cache_misses_total", "Block cache lookups that read from disk.",
         "counter");
  out.Printf("korvane_block_cache_misses_total %" PRIu64 "\n", storage.cache_misses);

  Family(out, "korvane_wal_sync_duration_seconds",
         "How long syncs of the write-ahead log took; every save waits for one.", "histogram");
  std::vector<uint64_t> wal_bounds;
  for (const auto& [upper, count] : storage.wal_sync_us) {
    // The log's own bucket limits serve as bounds, so the set of lines varies with the data. The
    // saturated bucket gets no bound, but Histogram still receives its pair and counts it in +Inf.
    if (upper < kMaxBoundUS) wal_bounds.push_back(upper);
  }
  Histogram(out, "korvane_wal_sync_duration_seconds", "", storage.wal_sync_us, wal_bounds.data(),
            wal_bounds.size(), storage.wal_sync_total_us);
  return out.Finish();
}

std::string Snapshot::PrometheusText() const {
  std::string text;
  Error err = WritePrometheus([&text](std::string_view chunk) {
    text.append(chunk);
    return Error();
  });
  (void)err.ok();  // appending to a string does not fail
  return text;
}

}  // namespace korvane::metrics
