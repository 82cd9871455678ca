/*
 * Notices disk calls that are stuck while they are still running, by letting a second thread look
 * at them. A call on a checked file leaves a packed description in an atomic word until it
 * returns, and that file's own ticker compares it with the threshold. Metadata calls and directory
 * syncs take a slot in a table instead, which the file system's ticker scans. Neither path
 * interrupts the call: a ticker just invokes the slow-disk callback. The file system's ticker
 * starts with the first timed call after construction or Close, while a file's ticker runs from
 * creation until the file is closed.
 */
#include "varnel/vfs/disk_health.h"

#include <algorithm>

#include "varnel/vfs/wrapped_fs.h"

namespace varnel::vfs {

namespace errors = platform::errors;

namespace {

using Nanos = std::chrono::nanoseconds;

using platform::sync::Ticker;
using platform::sync::TimeSource;

// Nanoseconds on the time source's monotonic clock; never 0 once running (the steady clock
// counts from boot, the manual one from a year on), so 0 can mean "no operation".
int64_t NowNanos(TimeSource* time) {
  return std::chrono::duration_cast<Nanos>(time->Now().time_since_epoch()).count();
}

// Layout of the packed word, from the low bits up: 4 bits of operation type, 20 bits of size in
// KiB, 40 bits of start time. An operation type above 15 would spill into the size.
constexpr int kOpTypeBits = 4;
constexpr int kSizeBits = 20;
constexpr uint64_t kMaxSizeKiB = (uint64_t{1} << kSizeBits) - 1;
constexpr int kDeltaShift = kOpTypeBits + kSizeBits;
// The start is kept in milliseconds since the file's creation, so 40 bits last for about 34 years
// of one open file.
constexpr int64_t kMaxDeltaMillis = (int64_t{1} << 40) - 1;

using FileSlowCallback = std::function<void(OpType, int64_t, Nanos)>;

// Times the operations of one file. The operation in progress sits packed in one word so
// that the ticker reads it without a lock: one word for the writing side (writes, reservations,
// write-back requests), one for syncs, since a log is synced while its next records are written.
// A second operation of the same side at once is a fault of the caller.
class DiskHealthCheckingFile final : public WrappedFile {
 public:
  DiskHealthCheckingFile(std::unique_ptr<File> file, Nanos threshold, Nanos tick_interval,
                         TimeSource* time, std::shared_ptr<DiskWriteStatsCollector> stats,
                         const DiskWriteCategory& category, FileSlowCallback on_slow)
      : WrappedFile(std::move(file)),
        on_slow_(std::move(on_slow)),
        threshold_(threshold),
        tick_interval_(tick_interval),
        time_(time),
        create_time_(NowNanos(time)),
        stats_(std::move(stats)),
        category_(category) {
    // Without a collector the bytes go to a counter of the file's own, so the write paths need no
    // null check.
    bytes_written_ = stats_ ? stats_->CreateStat(category_) : &own_bytes_written_;
  }

  // Kept apart from the constructor because the ticker thread calls back into this object, which
  // must be fully built first. Files from OpenReadWrite never get this call and have no ticker.
  void StartTicker() {
    if (threshold_ <= Nanos::zero()) return;
    ticker_ = std::make_unique<Ticker>(
        tick_interval_, [this] { Tick(); }, time_);
  }

  Error Close() override {
    // The ticker goes first, so no tick runs beside the close of the wrapped file.
    ticker_.reset();
    return WrappedFile::Close();
  }

  IOResult Write(std::string_view data) override {
    IOResult r;
    Timed(kWriteSide, OpType::kWrite, data.size(), [&] { r = wrapped().Write(data); });
    // Counts what the wrapped file says it wrote, not data.size(), so a short write adds just its
    // part. Relaxed is enough because no other data is published through the counter.
    bytes_written_->fetch_add(r.n, std::memory_order_relaxed);
    return r;
  }
  IOResult WriteAt(std::string_view data, int64_t offset) override {
    IOResult r;
    Timed(kWriteSide, OpType::kWrite, data.size(), [&] { r = wrapped().WriteAt(data, offset); });
    bytes_written_->fetch_add(r.n, std::memory_order_relaxed);
    return r;
  }
  Error Preallocate(int64_t offset, int64_t length) override {
    Error err;
    Timed(kWriteSide, OpType::kPreallocate, length,
          [&] { err = wrapped().Preallocate(offset, length); });
    return err;
  }
  Error Sync() override {
    Error err;
    Timed(kSyncSide, OpType::kSync, 0, [&] { err = wrapped().Sync(); });
    return err;
  }
  Error SyncData() override {
    Error err;
    Timed(kSyncSide, OpType::kSyncData, 0, [&] { err = wrapped().SyncData(); });
    return err;
  }
  Result<bool> SyncTo(int64_t length) override {
    // A placeholder that the timed call overwrites.
    Result<bool> r = false;
    // Belongs to the writing side: it may overlap a Sync of the same file, but not a Write.
    Timed(kWriteSide, OpType::kSyncTo, length, [&] { r = wrapped().SyncTo(length); });
    return r;
  }

 private:
  static constexpr int kWriteSide = 0;
  static constexpr int kSyncSide = 1;

  // Publishes the operation in its side's word, runs it on the calling thread and clears the word
  // afterwards. The ticker sees the operation only between the two exchanges.
  template <class Op>
  void Timed(int side, OpType op, int64_t size, Op&& run) {
    // An untimed file skips the clock and the overlap check too.
    if (threshold_ <= Nanos::zero()) {
      run();
      return;
    }
    int64_t delta = (NowNanos(time_) - create_time_) / 1'000'000;
    // A negative value would set the high bits once cast to unsigned and read back as a huge start
    // time.
    if (delta < 0) delta = 0;
    if (delta > kMaxDeltaMillis) {
      platform::Panicf("vfs: last write delta would result in integer wraparound");
    }
    // Whole KiB, rounded down and capped: 1500000 bytes become 1464, anything below 1024 becomes
    // 0.
    uint64_t kib =
        size > 0 ? std::min<uint64_t>(static_cast<uint64_t>(size) / 1024, kMaxSizeKiB) : 0;
    // A 4096-byte write begun 5 ms after creation packs as 5 << 24 | 4 << 4 | 1 = 83886145. The
    // operation type is at least 1 here, so the word is never 0, even at delta 0 and size 0.
    uint64_t packed = (static_cast<uint64_t>(delta) << kDeltaShift) | (kib << kOpTypeBits) |
                      static_cast<uint64_t>(op);
    // The ticker only reads the word; acq_rel orders it with the operation it describes.
    std::atomic<uint64_t>& slot = last_write_packed_[side];
    // 0 means the side was idle; any other value belongs to an operation that has not returned
    // yet.
    if (slot.exchange(packed, std::memory_order_acq_rel) != 0) {
      platform::Panicf("concurrent write operations detected on file");
    }
    run();
    // The word must still be the one stored above; a different one means that another operation of
    // this side came in meanwhile.
    if (slot.exchange(0, std::memory_order_acq_rel) != packed) {
      platform::Panicf("concurrent write operations detected on file");
    }
  }

  void Tick() {
    for (const auto& slot : last_write_packed_) Check(slot.load(std::memory_order_acquire));
  }

  // Works on one loaded copy of the word, so type, size and start belong to the same operation
  // even if it ends during the check.
  void Check(uint64_t packed) {
    if (packed == 0) return;
    int64_t delta = static_cast<int64_t>(packed >> kDeltaShift);
    // The start was cut to whole milliseconds, so the duration can come out up to 1 ms too long.
    Nanos duration(NowNanos(time_) - (create_time_ + delta * 1'000'000));
    // Strictly above: with a 40 ms threshold and 5 ms ticks, the first report comes at 45 ms.
    if (duration > threshold_) {
      auto op = static_cast<OpType>(packed & ((1u << kOpTypeBits) - 1));
      int64_t size = static_cast<int64_t>((packed >> kOpTypeBits) & kMaxSizeKiB) * 1024;
      on_slow_(op, size, duration);
    }
  }

  FileSlowCallback on_slow_;
  Nanos threshold_;
  Nanos tick_interval_;
  TimeSource* time_;
  // Fixed base that the packed start times are relative to; Check adds it back.
  int64_t create_time_;
  std::atomic<uint64_t> last_write_packed_[2] = {0, 0};  // by side
  std::shared_ptr<DiskWriteStatsCollector> stats_;       // keeps bytes_written_ alive
  std::atomic<uint64_t> own_bytes_written_{0};
  std::atomic<uint64_t>* bytes_written_;
  DiskWriteCategory category_;
  std::unique_ptr<Ticker> ticker_;  // last: stopped before the rest goes
};

class DiskHealthCheckingFS;

// A directory whose Sync is timed as a metadata operation of the file system.
class DiskHealthCheckingDir final : public WrappedFile {
 public:
  DiskHealthCheckingDir(std::unique_ptr<File> dir, std::string name,
                        std::shared_ptr<DiskHealthCheckingFS> fs)
      : WrappedFile(std::move(dir)), name_(std::move(name)), fs_(std::move(fs)) {}
  Error Sync() override;

 private:
  std::string name_;
  // Keeps the file system alive while the directory is open, since Sync needs its slots and
  // ticker.
  std::shared_ptr<DiskHealthCheckingFS> fs_;
};

// Each running metadata operation owns one slot, so unlike a file's operations these may overlap
// freely. It must be owned by a shared_ptr, because OpenDir calls shared_from_this.
class DiskHealthCheckingFS final : public WrappedFS,
                                   public Closer,
                                   public std::enable_shared_from_this<DiskHealthCheckingFS> {
 public:
  DiskHealthCheckingFS(std::shared_ptr<FS> fs, Nanos threshold,
                       std::shared_ptr<DiskWriteStatsCollector> stats, DiskSlowCallback on_slow,
                       Nanos tick_interval, TimeSource* time)
      : WrappedFS(std::move(fs)),
        tick_interval_(tick_interval),
        time_(time),
        threshold_(threshold),
        stats_(std::move(stats)),
        on_slow_(std::move(on_slow)) {
    // Room for 16 operations at once; TimeFSOp adds slots when all are taken.
    for (int i = 0; i < 16; i++) inflight_.push_back(std::make_unique<Slot>());
  }

  // The ticker's callback holds a bare this, so it has to stop before the members go.
  ~DiskHealthCheckingFS() override { (void)Close(); }

  // May be called repeatedly: a second call finds no ticker and does nothing. A null ticker_ is
  // also what tells TimeFSOp to start a new one.
  Error Close() override {
    std::unique_ptr<Ticker> ticker;
    {
      std::lock_guard lock(mu_);
      ticker = std::move(ticker_);
    }
    // Joined outside the mutex: the ticker takes it on every tick.
    ticker.reset();
    return {};
  }

  Result<std::unique_ptr<File>> Create(const std::string& name,
                                       const DiskWriteCategory& category) override {
    // Holds an empty error until the timed call assigns the real result.
    Result<std::unique_ptr<File>> f = platform::Unexpected(Error());
    TimeFSOp(OpType::kCreate, name, [&] { f = wrapped()->Create(name, category); });
    if (!f) return f;
    return WrapFile(std::move(*f), name, category);
  }

  Result<std::unique_ptr<File>> ReuseForWrite(const std::string& oldname,
                                              const std::string& newname,
                                              const DiskWriteCategory& category) override {
    // Reported under the new name, as Link and Rename are.
    Result<std::unique_ptr<File>> f = platform::Unexpected(Error());
    TimeFSOp(OpType::kReuseForWrite, newname,
             [&] { f = wrapped()->ReuseForWrite(oldname, newname, category); });
    if (!f) return f;
    return WrapFile(std::move(*f), newname, category);
  }

  Result<std::unique_ptr<File>> OpenReadWrite(const std::string& name,
                                              const DiskWriteCategory& category,
                                              OpenOptions opts) override {
    // The file gets a zero threshold and no ticker, so its callback is never invoked.
    auto f = wrapped()->OpenReadWrite(name, category, opts);
    if (!f) return f;
    // Not timed, but its bytes still count.
    return std::unique_ptr<File>(std::make_unique<DiskHealthCheckingFile>(
        std::move(*f), Nanos::zero(), tick_interval_, time_, stats_, category,
        [](OpType, int64_t, Nanos) {}));
  }

  // Opening is not timed, but a later Sync of the directory is.
  Result<std::unique_ptr<File>> OpenDir(const std::string& name) override {
    auto d = wrapped()->OpenDir(name);
    if (!d) return d;
    return std::unique_ptr<File>(
        std::make_unique<DiskHealthCheckingDir>(std::move(*d), name, shared_from_this()));
  }

  Error Link(const std::string& oldname, const std::string& newname) override {
    Error err;
    TimeFSOp(OpType::kLink, newname, [&] { err = wrapped()->Link(oldname, newname); });
    return err;
  }
  Error MkdirAll(const std::string& dir, uint32_t perm) override {
    Error err;
    TimeFSOp(OpType::kMkdirAll, dir, [&] { err = wrapped()->MkdirAll(dir, perm); });
    return err;
  }
  Error Remove(const std::string& name) override {
    Error err;
    TimeFSOp(OpType::kRemove, name, [&] { err = wrapped()->Remove(name); });
    return err;
  }
  Error RemoveAll(const std::string& name) override {
    Error err;
    TimeFSOp(OpType::kRemoveAll, name, [&] { err = wrapped()->RemoveAll(name); });
    return err;
  }
  Error Rename(const std::string& oldname, const std::string& newname) override {
    Error err;
    TimeFSOp(OpType::kRename, newname, [&] { err = wrapped()->Rename(oldname, newname); });
    return err;
  }

  // Claims a free slot under the mutex, runs the operation without it, then frees the slot. A
  // nonzero start_time is what marks a slot as taken.
  template <class Op>
  void TimeFSOp(OpType op, const std::string& path, Op&& run) {
    // A zero threshold turns the checks off, as it does for files: otherwise every operation
    // in flight at a tick would be reported.
    if (threshold_ <= Nanos::zero()) {
      run();
      return;
    }
    Slot* slot = nullptr;
    {
      std::lock_guard lock(mu_);
      // Started on demand, so a file system that has done no timed operation has no thread, and
      // one that was closed gets a new ticker here.
      if (!ticker_)
        ticker_ = std::make_unique<Ticker>(
            tick_interval_, [this] { Tick(); }, time_);
      // Read under the mutex, as Tick reads its own time, so a tick does not meet a start later
      // than its now.
      int64_t start = NowNanos(time_);
      for (auto& s : inflight_) {
        if (s->start_time.load(std::memory_order_acquire) == 0) {
          slot = s.get();
          break;
        }
      }
      if (slot == nullptr) {
        // The vector holds pointers, so growing it leaves the slots that running operations point
        // to where they are.
        inflight_.push_back(std::make_unique<Slot>());
        slot = inflight_.back().get();
      }
      slot->name = path;
      slot->op_type = op;
      // Stored last, once name and type are filled in.
      slot->start_time.store(start, std::memory_order_release);
    }
    // Run without the mutex: a stalled call would otherwise block the other metadata operations
    // and the very tick that should report it.
    run();
    // Freed without the mutex; name and op type are rewritten only under it.
    slot->start_time.store(0, std::memory_order_release);
  }

 private:
  struct Slot {
    std::string name;
    OpType op_type = OpType::kUnknown;
    std::atomic<int64_t> start_time{0};
  };

  Result<std::unique_ptr<File>> WrapFile(std::unique_ptr<File> f, const std::string& name,
                                         const DiskWriteCategory& category) {
    if (threshold_ == Nanos::zero()) return f;
    // The file's callback takes its own copies of on_slow and name, so it does not depend on the
    // file system object, which the file may outlive.
    auto on_slow = on_slow_;
    auto checked = std::make_unique<DiskHealthCheckingFile>(
        std::move(f), threshold_, tick_interval_, time_, stats_, category,
        [on_slow, name](OpType op, int64_t size, Nanos d) {
          on_slow(DiskSlowInfo{name, op, size, d});
        });
    checked->StartTicker();
    return std::unique_ptr<File>(std::move(checked));
  }

  // Copies the slow operations under the mutex and reports them after releasing it, so that a
  // callback may itself use this file system: TimeFSOp takes the same mutex. An operation that
  // ends during the scan can still be reported once.
  void Tick() {
    std::vector<DiskSlowInfo> slow;
    {
      std::lock_guard lock(mu_);
      int64_t now = NowNanos(time_);
      for (auto& s : inflight_) {
        int64_t start = s->start_time.load(std::memory_order_acquire);
        if (start != 0 && Nanos(now - start) > threshold_) {
          slow.push_back(DiskSlowInfo{s->name, s->op_type, 0, Nanos(now - start)});
        }
      }
    }
    for (const DiskSlowInfo& info : slow) on_slow_(info);
  }

  Nanos tick_interval_;
  TimeSource* time_;
  Nanos threshold_;
  std::shared_ptr<DiskWriteStatsCollector> stats_;
  DiskSlowCallback on_slow_;
  // Guards ticker_, the growth of inflight_, and the name and type in the slots.
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> inflight_;  // slots are never removed
  std::unique_ptr<Ticker> ticker_;               // null while stopped
};

// Defined down here because it needs the complete file system class. Using a slot rather than a
// file's word lets several syncs of a directory overlap.
Error DiskHealthCheckingDir::Sync() {
  Error err;
  fs_->TimeFSOp(OpType::kSync, name_, [&] { err = wrapped().Sync(); });
  return err;
}

}  // namespace

std::string_view OpTypeString(OpType op) {
  // Indexed by the enum's value, so the order must follow OpType.
  static constexpr std::string_view kNames[] = {
      "unknown",  "write",       "sync",   "syncdata", "syncto", "create",       "link",
      "mkdirall", "preallocate", "remove", "removall", "rename", "reuseforwrite"};
  // The unsigned cast leaves one bound to check; 13 is the first value that panics.
  auto i = static_cast<size_t>(op);
  if (i >= std::size(kNames)) platform::Panicf("vfs: unknown op type: %d", static_cast<int>(op));
  return kNames[i];
}

// Gives the base name, not the full path, and adds the byte count for the three operations that
// carry a size. A write below 1 KiB shows as 0 bytes, and 45 ms prints as 0.0s.
std::string DiskSlowInfo::String() const {
  std::string op(OpTypeString(op_type));
  std::string base = Default()->PathBase(path);
  double secs = std::chrono::duration<double>(duration).count();
  switch (op_type) {
    case OpType::kWrite:
    case OpType::kSyncTo:
    case OpType::kPreallocate:
      return errors::Format(
          "disk slowness detected: %s on file %s (%lld bytes) has been ongoing for %0.1fs",
          op.c_str(), base.c_str(), static_cast<long long>(write_size), secs);
    default:
      return errors::Format("disk slowness detected: %s on file %s has been ongoing for %0.1fs",
                            op.c_str(), base.c_str(), secs);
  }
}

std::atomic<uint64_t>* DiskWriteStatsCollector::CreateStat(const DiskWriteCategory& category) {
  // The lock covers the map alone; files add to the counter they were given without it.
  std::lock_guard lock(mu_);
  auto& slot = stats_[category];
  if (!slot) slot = std::make_unique<std::atomic<uint64_t>>(0);
  return slot.get();
}

// The counters are read one after another while writers may be adding, so the totals need not
// belong to one instant.
std::vector<DiskWriteStatsAggregate> DiskWriteStatsCollector::GetStats() const {
  std::lock_guard lock(mu_);
  std::vector<DiskWriteStatsAggregate> out;
  // std::map over std::string orders bytewise.
  for (const auto& [category, counter] : stats_) {
    out.push_back({category, counter->load(std::memory_order_relaxed)});
  }
  return out;
}

std::pair<std::shared_ptr<FS>, std::shared_ptr<Closer>> WithDiskHealthChecksTicking(
    std::shared_ptr<FS> fs, std::chrono::nanoseconds threshold,
    std::shared_ptr<DiskWriteStatsCollector> stats, DiskSlowCallback on_slow_disk,
    std::chrono::nanoseconds tick_interval, platform::sync::TimeSource* time) {
  auto checked = std::make_shared<DiskHealthCheckingFS>(
      std::move(fs), threshold, std::move(stats), std::move(on_slow_disk), tick_interval, time);
  // Both pointers share ownership of one object, so holding either keeps the file system alive.
  return {checked, checked};
}

std::pair<std::shared_ptr<FS>, std::shared_ptr<Closer>> WithDiskHealthChecks(
    std::shared_ptr<FS> fs, std::chrono::nanoseconds threshold,
    std::shared_ptr<DiskWriteStatsCollector> stats, DiskSlowCallback on_slow_disk) {
  // Uses the real clock, the default in the declaration. With ticks 2 s apart, a 5 s threshold is
  // first reported after roughly 5 to 7 s.
  return WithDiskHealthChecksTicking(std::move(fs), threshold, std::move(stats),
                                     std::move(on_slow_disk), kDefaultDiskHealthTickInterval);
}

}  // namespace varnel::vfs
