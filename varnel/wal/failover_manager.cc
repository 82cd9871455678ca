/*
 * Keeps a write-ahead log going when its primary directory turns slow or fails, by moving the
 * current writer between two directories. The manager opens both, starts the monitor and makes one
 * writer at a time. The monitor samples that writer's latency and errors and, while the secondary
 * is in use, reads the prober's timings of the primary to decide when to go back. A closed writer
 * hands its log to the manager, which later recycles its file or lists it for deletion. The
 * background loops share a stopper, which must stop before the directory handles are closed.
 */
#include "varnel/wal/failover_manager.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "platform/random/random.h"

namespace varnel::wal {

namespace errors = platform::errors;
using namespace std::chrono_literals;

Error AppendDeletableLogs(std::vector<DeletableLog>* out, const LogicalLog& log);

namespace {

constexpr const char* kWALWriteCategory = "varnel-wal";

// "2006-01-02 15:04:05.123456789 +0000 UTC": date, time with fractional seconds, zone offset and
// zone name.
std::string FormatProcessStart(std::chrono::system_clock::time_point t) {
  // strftime has no field for fractions, so the time is split: 1.5 s after the epoch gives secs 1
  // and frac 500000000.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  struct tm tm;
  localtime_r(&secs, &tm);
  char date[64], zone[64];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  strftime(zone, sizeof zone, "%z %Z", &tm);
  // The padding to nine digits must come before the zeros are trimmed: 5 ms is "005000000" and
  // becomes "005", where an unpadded "5000000" would become "5" and read as half a second. A zero
  // fraction trims to nothing, and the dot is left out.
  std::string f = errors::Format("%09ld", frac);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return std::string(date) + (f.empty() ? "" : "." + f) + " " + zone;
}

}  // namespace

// Zero means unset, so a caller cannot ask for a zero interval. Intervals depend on each other:
// healthy_interval divided by the probe interval, 15s / 1s = 15 by default, is the number of
// samples GetMeanMax needs, and it panics if that exceeds kHistory.
void FailoverOptions::EnsureDefaults() {
  if (primary_dir_probe_interval.count() == 0) primary_dir_probe_interval = 1s;
  if (healthy_probe_latency_threshold.count() == 0) healthy_probe_latency_threshold = 25ms;
  if (healthy_interval.count() == 0) healthy_interval = 15s;
  if (unhealthy_sampling_interval.count() == 0) unhealthy_sampling_interval = 100ms;
  if (!unhealthy_operation_latency_threshold) {
    // A function rather than a value: the monitor calls it on every iteration, so the threshold
    // and the switch that enables failover can change while it runs.
    unhealthy_operation_latency_threshold = [] {
      return std::pair<std::chrono::nanoseconds, bool>(100ms, true);
    };
  }
  if (elevated_write_stall_threshold_lag.count() == 0) elevated_write_stall_threshold_lag = 60s;
  if (time_source == nullptr) {
    // The steady clock is never destroyed: the pointer owns nothing.
    time_source = std::shared_ptr<TimeSource>(TimeSource::Real(), [](TimeSource*) {});
  }
}

// ---------------------------------------------------------------------------------------------
// DirProber

void DirProber::Init(std::shared_ptr<vfs::FS> fs, std::string filename,
                     std::chrono::nanoseconds interval, platform::sync::Stopper* stopper,
                     TimeSource* ts, std::function<void()> iteration_hook) {
  fs_ = std::move(fs);
  filename_ = std::move(filename);
  interval_ = interval;
  ts_ = ts;
  iteration_for_testing_ = std::move(iteration_hook);
  // 102400 bytes, filled once with random data and written whole by every probe. The size is a
  // multiple of 8, so the min below matters only if it is changed to one that is not.
  buf_.resize(100 << 10);
  for (size_t i = 0; i < buf_.size(); i += 8) {
    uint64_t v = platform::random::Uint64();
    std::memcpy(&buf_[i], &v, std::min<size_t>(8, buf_.size() - i));
  }
  // The loop reads the fields set above without a lock, so they must be set before it starts. It
  // begins disabled and probes nothing until it gets kEnable.
  if (!stopper->Start([this](std::stop_token st) { ProbeLoop(st); })) return;
}

// Only queues the command; the loop takes them in order, one per pass, so an enable followed by a
// disable has both effects.
void DirProber::Send(Command c) {
  std::lock_guard l(cmd_mu_);
  commands_.push_back(c);
  cmd_cv_.notify_all();
}

std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> DirProber::GetMeanMax(
    std::chrono::nanoseconds span) {
  // Rounds up, so a span of 1.5 s at one probe a second asks for 2 samples. A span of zero would
  // ask for none and divide by zero below, hence the panic.
  int64_t samples = (span.count() + interval_.count() - 1) / interval_.count();
  if (samples == 0) platform::Panicf("interval is too short");
  if (samples > kHistory) platform::Panicf("interval is too long");
  std::lock_guard l(mu_);
  // Too few probes since enabling count as failed ones, so the caller cannot take a primary for
  // healthy on partial evidence.
  if (next_probe_index_ - first_probe_index_ < samples) return {kFailedProbe, kFailedProbe};
  std::chrono::nanoseconds sum{0}, max{0};
  // The indexes keep growing while probing is enabled; only the modulo maps them to slots, so the
  // range stays in order across the wrap.
  for (int64_t i = next_probe_index_ - samples; i < next_probe_index_; i++) {
    auto d = history_[i % kHistory];
    sum += d;
    max = std::max(max, d);
  }
  return {sum / samples, max};
}

// Times a remove, create, write and sync of the probe file as one figure. Any failure after the
// remove gives kFailedProbe instead of a duration.
std::chrono::nanoseconds DirProber::Probe() {
  auto start = ts_->Now();
  (void)fs_->Remove(filename_);
  auto f = fs_->Create(filename_, kWALWriteCategory);
  if (!f) return kFailedProbe;
  vfs::IOResult w = (*f)->Write(buf_);
  // A write that stops short must report an error; one that does not breaks the file contract.
  if (!w.err && w.n != buf_.size()) platform::Panicf("invariant violation");
  if (w.err) {
    (void)(*f)->Close();
    return kFailedProbe;
  }
  Error err = (*f)->Sync();
  // Taken before Close, so the cost of closing is not counted. The sync error is looked at only
  // afterwards, so that the file is closed either way.
  auto end = ts_->Now();
  (void)(*f)->Close();
  if (err) return kFailedProbe;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
}

void DirProber::ProbeLoop(std::stop_token st) {
  bool enabled = false;
  auto next_tick = Clock::now();
  for (;;) {
    Command cmd;
    bool have_cmd = false;
    {
      std::unique_lock l(cmd_mu_);
      auto ready = [&] { return !commands_.empty(); };
      // While disabled there is no tick to wait for, so only a command or a stop request wakes the
      // loop.
      if (enabled) {
        cmd_cv_.wait_until(l, st, next_tick, ready);
      } else {
        cmd_cv_.wait(l, st, ready);
      }
      // Checked before the queue: once a stop is requested, commands still waiting are dropped.
      if (st.stop_requested()) return;
      if (!commands_.empty()) {
        cmd = commands_.front();
        commands_.pop_front();
        have_cmd = true;
      }
    }
    if (have_cmd) {
      if (cmd == Command::kEnable) {
        enabled = true;
        // The first probe comes one interval after enabling, not at once.
        next_tick = Clock::now() + interval_;
      } else {
        enabled = false;
        std::lock_guard l(mu_);
        // Discards the history, so the next time probing is enabled a healthy verdict needs a full
        // set of fresh samples.
        first_probe_index_ = next_probe_index_ = 0;
        if (cmd == Command::kClose) return;
      }
      continue;
    }
    if (!enabled || Clock::now() < next_tick) continue;
    // Late ticks are not made up one by one. With a 1 s interval, a tick due at 10 s but reached
    // at 13.5 s gives max(11, 13.5), so one more probe follows at once and then the normal spacing
    // returns.
    next_tick = std::max(next_tick + interval_, Clock::now());
    // Runs without mu_, so GetMeanMax does not have to wait for a slow disk.
    auto d = Probe();
    {
      std::lock_guard l(mu_);
      history_[next_probe_index_ % kHistory] = d;
      next_probe_index_++;
      // Once the ring is full, the oldest index moves up with each new probe, since its slot has
      // just been overwritten.
      if (next_probe_index_ - first_probe_index_ > kHistory) first_probe_index_++;
    }
    if (iteration_for_testing_) iteration_for_testing_();
  }
}

// ---------------------------------------------------------------------------------------------
// FailoverMonitor

FailoverMonitor::FailoverMonitor(FailoverMonitorOptions opts) : opts_(std::move(opts)) {
  TimeSource* ts = opts_.failover.time_source.get();
  // Set before either loop starts, because the monitor loop charges elapsed time from this point.
  last_accumulate_into_durations_ = ts->Now();
  const Dir& primary = opts_.dirs[0].dir;
  // Only the primary is probed. The prober must be ready before the monitor loop starts, as that
  // loop sends it commands.
  prober_.Init(primary.fs, primary.fs->PathJoin({primary.dirname, "probe-file"}),
               opts_.failover.primary_dir_probe_interval, opts_.stopper, ts,
               opts_.failover.prober_iteration_for_testing);
  opts_.stopper->Start([this](std::stop_token st) { MonitorLoop(st); });
}

// make runs with mu_ held, so the directory cannot change between choosing it and storing the
// writer; a later switch finds the writer and moves it. For the same reason make must not call
// back into the monitor.
void FailoverMonitor::NewWriter(
    const std::function<SwitchableWriter*(const DirAndFileHandle&)>& make) {
  std::lock_guard l(mu_);
  if (writer_ != nullptr) platform::Panicf("previous writer not closed");
  writer_ = make(opts_.dirs[dir_index_]);
}

// The monitor loop uses the writer only under mu_, so once this returns it no longer touches it
// and the owner may let it go.
void FailoverMonitor::NoWriter() {
  std::lock_guard l(mu_);
  writer_ = nullptr;
  AccumulateDurationLocked(opts_.failover.time_source->Now());
}

// True while on the secondary and for a while after going back. With the default lag, a return at
// 100 s keeps it true until just before 160 s. A monitor that has not yet gone back and is on the
// primary gives false.
bool FailoverMonitor::ElevateWriteStallThresholdForFailover() {
  std::lock_guard l(mu_);
  if (dir_index_ == 1) return true;
  if (!last_fail_back_time_) return false;
  return opts_.failover.time_source->Now() - *last_fail_back_time_ <
         opts_.failover.elevated_write_stall_threshold_lag;
}

// The caller holds mu_. Time since the last call is charged to the directory in dir_index_, so a
// switch must call this before changing the index: last charged at 10 s and switched at 14 s, the
// old directory gets 4 s.
void FailoverMonitor::AccumulateDurationLocked(Clock::time_point now) {
  auto d =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_accumulate_into_durations_);
  if (dir_index_ == 0) {
    primary_write_duration_ += d;
  } else {
    secondary_write_duration_ += d;
  }
  last_accumulate_into_durations_ = now;
}

std::tuple<int64_t, std::chrono::nanoseconds, std::chrono::nanoseconds> FailoverMonitor::Stats() {
  std::lock_guard l(mu_);
  // Charges the time up to now first, so the figures include the current stretch.
  AccumulateDurationLocked(opts_.failover.time_source->Now());
  return {dir_switch_count_, primary_write_duration_, secondary_write_duration_};
}

void FailoverMonitor::MonitorLoop(std::stop_token st) {
  const FailoverOptions& fo = opts_.failover;
  TimeSource* ts = fo.time_source.get();
  // The loop's own copy of dir_index_. Only this loop changes that field, so the copy stays equal
  // and can be read without the lock.
  int dir_index = 0;
  // What has been seen with the current writer; cleared when the writer changes, so one log's
  // errors and switches do not hold back the next.
  struct {
    SwitchableWriter* writer = nullptr;
    int num_switches = 0;
    std::chrono::nanoseconds ongoing_latency_at_switch{0};
    int error_counts[2] = {0, 0};
  } lwi;
  const std::chrono::nanoseconds interval = fo.unhealthy_sampling_interval;
  // A sample every interval; those missed while one ran are dropped, not made up at once.
  auto next = ts->Now() + interval;
  while (ts->SleepUntil(st, next)) {
    std::chrono::nanoseconds latency{0};
    Error err;
    {
      std::lock_guard l(mu_);
      if (writer_ != lwi.writer) {
        lwi = {};
        lwi.writer = writer_;
      }
      if (writer_ != nullptr) std::tie(latency, err) = writer_->OngoingLatencyOrErrorForCurDir();
    }
    auto [threshold, enabled] = fo.unhealthy_operation_latency_threshold();
    bool switch_dir = false;
    // Two errors of the secondary with this writer suggest a misconfigured secondary: stay.
    if (enabled && !(dir_index == 0 && lwi.error_counts[1] >= 2)) {
      if (err) {
        // An error switches at once, whatever the latency.
        lwi.error_counts[dir_index]++;
        switch_dir = true;
      } else if (latency > threshold) {
        // The first two switches, there and back, need only the threshold. After that the latency
        // must also be more than double that of the last latency switch, so two slow directories
        // do not trade places on every sample: after a switch at 150 ms, the next needs over 300
        // ms.
        if (lwi.num_switches < 2 || latency > 2 * lwi.ongoing_latency_at_switch) {
          switch_dir = true;
          lwi.ongoing_latency_at_switch = latency;
        }
      } else if (dir_index == 1) {
        // Reached only when the secondary shows neither an error nor high latency. Since the
        // prober starts afresh on each switch, the default settings need about 15 s on the
        // secondary before this can succeed.
        auto [mean, max] = prober_.GetMeanMax(fo.healthy_interval);
        // One slow probe in the span raises max and is enough to stay on the secondary.
        if (mean < fo.healthy_probe_latency_threshold && max < fo.healthy_probe_latency_threshold) {
          switch_dir = true;
        }
      }
    }
    if (switch_dir) {
      lwi.num_switches++;
      dir_index = 1 - dir_index;
      // The primary is probed only while writes go elsewhere.
      if (dir_index == 1) {
        prober_.Enable();
      } else {
        prober_.Disable();
      }
      std::lock_guard l(mu_);
      auto now = fo.time_source->Now();
      // Must precede the change of dir_index_, or the time already spent would be charged to the
      // new directory.
      AccumulateDurationLocked(now);
      dir_index_ = dir_index;
      dir_switch_count_++;
      if (dir_index == 0) last_fail_back_time_ = now;
      // Under the same lock as the index change, so a new writer is either made in the new
      // directory or moved to it here. With no writer, only the starting directory of the next one
      // changes.
      if (writer_ != nullptr) (void)writer_->SwitchToNewDir(opts_.dirs[dir_index]);
    }
    if (fo.monitor_state_for_testing) fo.monitor_state_for_testing(dir_index);
    if (fo.monitor_iteration_for_testing) fo.monitor_iteration_for_testing();
    next += interval;
    // At 100 ms intervals, a sample due at 200 ms that ends at 450 ms sets the next to 550 ms, not
    // to the 300 ms already past.
    if (const auto now = ts->Now(); next <= now) next = now + interval;
  }
  prober_.Stop();
}

// ---------------------------------------------------------------------------------------------
// FailoverManager

FailoverManager::~FailoverManager() { stopper_.Stop(); }

Error FailoverManager::Init(const Options& o, const Logs& initial) {
  opts_ = o;
  opts_.failover_options.EnsureDefaults();
  TimeSource* ts = opts_.failover_options.time_source.get();

  const Dir& sec = opts_.secondary;
  std::string path = sec.fs->PathJoin({sec.dirname, "failover_source"});
  // Written and synced before anything else starts, so a secondary that cannot take writes fails
  // Init rather than the first failover.
  auto f = sec.fs->Create(path, kWALWriteCategory);
  if (!f)
    return errors::Newf("failed to write to WAL secondary dir: %s", f.error().Message().c_str());
  std::string meta = "primary: " + opts_.primary.dirname +
                     "\nprocess start: " + FormatProcessStart(std::chrono::system_clock::now()) +
                     "\n";
  if (vfs::IOResult w = (*f)->Write(meta); w.err) {
    (void)(*f)->Close();
    return errors::Newf("failed to write metadata to WAL secondary dir: %s",
                        w.err.Message().c_str());
  }
  // The file is closed even if the sync failed. The sync error is the one returned, with a close
  // error attached as secondary.
  Error serr = (*f)->Sync();
  Error cerr = (*f)->Close();
  if (serr) return cerr ? errors::WithSecondary(serr, cerr) : serr;
  if (cerr) return cerr;

  auto pd = opts_.primary.fs->OpenDir(opts_.primary.dirname);
  if (!pd) return pd.error();
  auto sd = sec.fs->OpenDir(sec.dirname);
  if (!sd) {
    (void)(*pd)->Close();
    return sd.error();
  }
  // Held as shared pointers because the monitor's directory entries refer to the same handles.
  dir_handles_[0] = std::shared_ptr<vfs::File>(std::move(*pd));
  dir_handles_[1] = std::shared_ptr<vfs::File>(std::move(*sd));

  FailoverMonitorOptions mo;
  mo.dirs[0] = DirAndFileHandle{opts_.primary, dir_handles_[0]};
  mo.dirs[1] = DirAndFileHandle{opts_.secondary, dir_handles_[1]};
  mo.failover = opts_.failover_options;
  mo.stopper = &stopper_;
  monitor_ = std::make_unique<FailoverMonitor>(std::move(mo));
  (void)ts;

  recycler_.Init(opts_.max_num_recyclable_logs);
  for (const LogicalLog& log : initial) {
    // Logs present at start-up are kept out of recycling: finding log 7 raises the minimum to 8.
    // Their files go to initial_obsolete_ instead, and Obsolete hands them out for deletion.
    if (static_cast<uint64_t>(recycler_.MinRecycleLogNum()) <= static_cast<uint64_t>(log.num)) {
      recycler_.SetMinRecycleLogNum(NumWAL{static_cast<uint64_t>(log.num) + 1});
    }
    if (Error err = AppendDeletableLogs(&initial_obsolete_, log); err) return err;
  }
  return Error();
}

Result<std::pair<std::unique_ptr<vfs::File>, uint64_t>> FailoverManager::LogCreator(
    const DirAndFileHandle& dir, NumWAL num, LogNameIndex index, LatencyAndErrorRecorder* r,
    int job_id) {
  vfs::FS& fs = *dir.dir.fs;
  std::string path = fs.PathJoin({dir.dir.dirname, MakeLogFilename(num, index)});
  bool is_secondary = !(dir.dir == opts_.primary);
  base::DiskFileNum recycled{0};
  Error err;
  // Captures by reference, so it must run only once recycled and err have their final values.
  auto report = [&] {
    if (opts_.event_listener != nullptr) {
      opts_.event_listener->LogCreated(CreateInfo{job_id, path, is_secondary, num, recycled, err});
    }
  };
  // Recycled files are first segments in the primary, as Obsolete accepts no others, and are
  // reused only for the same position.
  if (index == 0 && !is_secondary) {
    // Peek and Pop must be one step, or two creators could pick the same file. The number is
    // popped before the reuse, so a failed reuse does not put it back.
    std::lock_guard l(recycler_peek_pop_mu_);
    if (auto kept = recycler_.Peek(); kept) {
      recycled = kept->file_num;
      if (Error perr = recycler_.Pop(recycled); perr)
        platform::Panicf("%s", perr.Message().c_str());
    }
  }
  std::unique_ptr<vfs::File> file;
  uint64_t initial_size = 0;
  // Creating or reusing the file is the timed write the prober's recorder sees.
  auto open = [&](auto&& open_fn) {
    r->WriteStart();
    auto f = open_fn();
    r->WriteEnd(f ? Error() : f.error());
    if (!f) return f.error();
    file = std::move(*f);
    return Error();
  };
  if (static_cast<uint64_t>(recycled) != 0) {
    std::string old = fs.PathJoin(
        {opts_.primary.dirname, MakeLogFilename(NumWAL{static_cast<uint64_t>(recycled)}, 0)});
    err = open([&] { return fs.ReuseForWrite(old, path, kWALWriteCategory); });
    if (!err) {
      if (auto st = file->Stat(); st) {
        // A recycled file keeps its old length, and the caller gets it as the initial size; a
        // newly created file reports 0.
        initial_size = static_cast<uint64_t>(st->Size());
      } else {
        err = st.error();
        (void)file->Close();
      }
    }
  } else {
    err = open([&] { return fs.Create(path, kWALWriteCategory); });
  }
  if (err) {
    report();
    return platform::Unexpected(err);
  }
  report();
  return std::pair<std::unique_ptr<vfs::File>, uint64_t>(std::move(file), initial_size);
}

Result<std::shared_ptr<Writer>> FailoverManager::Create(NumWAL num, int job_id) {
  {
    std::lock_guard l(mu_);
    if (ww_ != nullptr) platform::Panicf("previous wal.Writer not closed");
  }
  FailoverWriterOpts wo;
  wo.wn = num;
  wo.logger = opts_.logger;
  wo.time_source = opts_.failover_options.time_source.get();
  wo.job_id = job_id;
  wo.log_creator = [this](const DirAndFileHandle& d, NumWAL n, LogNameIndex i,
                          LatencyAndErrorRecorder* r,
                          int job) { return LogCreator(d, n, i, r, job); };
  wo.no_sync_on_close = opts_.no_sync_on_close;
  wo.bytes_per_sync = opts_.bytes_per_sync;
  wo.preallocate_size = opts_.preallocate_size;
  wo.min_sync_interval = opts_.min_sync_interval;
  wo.fsync_latency = opts_.fsync_latency;
  wo.queue_sem_chan = opts_.queue_sem_chan;
  wo.stopper = &stopper_;
  wo.failover_write_and_sync_latency = opts_.failover_write_and_sync_latency;
  wo.writer_closed = [this](LogicalLogWithSizesEtc log) { WriterClosed(std::move(log)); };
  wo.write_wal_sync_offsets = opts_.write_wal_sync_offsets;
  std::shared_ptr<FailoverWriter> w;
  // The callback runs before NewWriter returns, which is why it can capture wo and w by reference
  // and move wo out.
  monitor_->NewWriter([&](const DirAndFileHandle& dir) -> SwitchableWriter* {
    w = std::make_shared<FailoverWriter>(std::move(wo), dir);
    return w.get();
  });
  if (w == nullptr)
    return platform::Unexpected(errors::New("varnel: failed to make the WAL writer"));
  {
    std::lock_guard l(mu_);
    ww_ = w;
  }
  return std::shared_ptr<Writer>(w);
}

void FailoverManager::WriterClosed(LogicalLogWithSizesEtc log) {
  // The monitor must drop its raw pointer before the reset below gives up the manager's reference.
  monitor_->NoWriter();
  std::lock_guard l(mu_);
  // Done under the same lock as the reset, so List finds the log either as the open writer or as
  // closed, not as both.
  closed_wals_.push_back(std::move(log));
  ww_.reset();
}

namespace {

LogicalLog ToLogicalLog(const LogicalLogWithSizesEtc& l) {
  LogicalLog out{l.num, {}};
  for (const auto& s : l.segments) out.segments.push_back(s.segment);
  return out;
}

}  // namespace

Logs FailoverManager::List() {
  std::lock_guard l(mu_);
  Logs out;
  // Closed logs come first, in the order they were closed, then the open one.
  for (const auto& c : closed_wals_) out.push_back(ToLogicalLog(c));
  if (ww_ != nullptr) out.push_back(ToLogicalLog(ww_->GetLog()));
  return out;
}

Result<std::vector<DeletableLog>> FailoverManager::Obsolete(NumWAL min_unflushed, bool no_recycle) {
  std::lock_guard l(mu_);
  std::vector<DeletableLog> out, keep;
  for (auto& d : initial_obsolete_) {
    (d.num_wal < min_unflushed ? out : keep).push_back(std::move(d));
  }
  initial_obsolete_ = std::move(keep);
  size_t i = 0;
  // Stops at the first log still needed: with closed logs 5, 6 and 8 and min_unflushed 7, it
  // handles 5 and 6.
  for (; i < closed_wals_.size() && closed_wals_[i].num < min_unflushed; i++) {
    const LogicalLogWithSizesEtc& log = closed_wals_[i];
    if (!no_recycle && log.segments.size() == 1) {
      const SegmentWithSizeEtc& s = log.segments[0];
      // Add comes last because it changes the recycler. A log it accepts is left out of the
      // result, so the caller does not delete a file waiting for reuse; one it refuses falls
      // through to deletion.
      if (s.segment.log_name_index == 0 && s.segment.dir == opts_.primary &&
          s.synchronously_closed &&
          recycler_.Add(base::FileInfo{base::DiskFileNum{static_cast<uint64_t>(log.num)},
                                       s.approx_file_size})) {
        continue;
      }
    }
    // A log that failed over has several segments, possibly in both directories, and each file
    // gets its own entry.
    for (const auto& s : log.segments) {
      const Dir& d = s.segment.dir;
      out.push_back(DeletableLog{
          d.fs, d.fs->PathJoin({d.dirname, MakeLogFilename(log.num, s.segment.log_name_index)}),
          log.num, s.approx_file_size});
    }
  }
  closed_wals_.erase(closed_wals_.begin(), closed_wals_.begin() + static_cast<ptrdiff_t>(i));
  return out;
}

bool FailoverManager::ElevateWriteStallThresholdForFailover() {
  return monitor_->ElevateWriteStallThresholdForFailover();
}

wal::Stats FailoverManager::Stats() {
  wal::Stats s;
  auto [count, size] = recycler_.Stats();
  s.obsolete_file_count = count;
  s.obsolete_file_size = size;
  std::shared_ptr<FailoverWriter> ww;
  {
    std::lock_guard l(mu_);
    for (size_t i = 0; i < initial_obsolete_.size(); i++) {
      // Counts logs, not files, and relies on entries of one log being adjacent: numbers 4, 4, 5
      // count as 2, while all three sizes are added.
      if (i == 0 || initial_obsolete_[i].num_wal != initial_obsolete_[i - 1].num_wal) {
        s.obsolete_file_count++;
      }
      s.obsolete_file_size += initial_obsolete_[i].approx_file_size;
    }
    for (const auto& log : closed_wals_) {
      for (const auto& seg : log.segments) {
        s.live_file_count++;
        s.live_file_size += seg.approx_file_size;
      }
    }
    // The copied pointer keeps the writer alive after mu_ is released, even if it closes
    // meanwhile.
    ww = ww_;
  }
  if (ww != nullptr) {
    for (const auto& seg : ww->GetLog().segments) {
      s.live_file_count++;
      s.live_file_size += seg.approx_file_size;
    }
  }
  auto [switches, primary, secondary] = monitor_->Stats();
  s.failover.dir_switch_count = switches;
  s.failover.primary_write_duration = primary;
  s.failover.secondary_write_duration = secondary;
  s.failover.failover_write_and_sync_latency = opts_.failover_write_and_sync_latency;
  return s;
}

Error FailoverManager::Close() {
  if (closed_) return Error();
  closed_ = true;
  // Ends the monitor and prober loops first, since the monitor can still hand these directory
  // handles to a writer.
  stopper_.Stop();
  Error err;
  for (auto& h : dir_handles_) {
    if (h == nullptr) continue;
    Error e = h->Close();
    // Keeps the first error but goes on, so that both handles are closed.
    if (!err) err = e;
  }
  return err;
}

}  // namespace varnel::wal
