/*
 * Writes one logical log as a chain of segments, so that writing can leave a slow or failing
 * directory in mid-log. WriteRecord puts each record in RecordQueue, then hands it to the current
 * segment's LogWriter if one exists yet; that writer's sync callback pops the queue and wakes the
 * waiters. SwitchToNewDir reserves a slot, and MakeSegment fills it in the background and replays
 * the queue into it. mu_ guards the slots and the close state, the queue has its own locks, and
 * logical_offset_ belongs to the writing thread, so Close must follow the last WriteRecord.
 */
#include "varnel/wal/failover_writer.h"

#include <algorithm>
#include <condition_variable>
#include <shared_mutex>

#include "varnel/vfs/syncing_file.h"

namespace varnel::wal {

namespace errors = platform::errors;

namespace {

int64_t NowNanos(TimeSource* ts) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ts->Now().time_since_epoch()).count();
}

// Counter a precedes b, as 32-bit counters that may wrap.
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// LatencyAndErrorRecorder

void LatencyAndErrorRecorder::WriteStart() {
  // 0 stands for no running operation. There is one start time per recorder, so a second operation
  // started before the first ends would overwrite it.
  ongoing_operation_start_.store(NowNanos(ts_), std::memory_order_release);
}

void LatencyAndErrorRecorder::WriteEnd(const Error& err) {
  // A success leaves an earlier error in place, so OngoingLatencyOrError keeps reporting it after
  // later operations go well.
  if (err) {
    std::lock_guard l(err_mu_);
    error_ = err;
  }
  ongoing_operation_start_.store(0, std::memory_order_release);
}

std::pair<std::chrono::nanoseconds, Error> LatencyAndErrorRecorder::OngoingLatencyOrError() {
  int64_t start = ongoing_operation_start_.load(std::memory_order_acquire);
  std::chrono::nanoseconds d{0};
  if (start != 0) {
    d = std::chrono::nanoseconds(std::max<int64_t>(0, NowNanos(ts_) - start));
  }
  std::lock_guard l(err_mu_);
  return {d, error_};
}

Result<size_t> LatencyAndErrorRecorder::Write(std::span<const uint8_t> p) {
  WriteStart();
  vfs::IOResult r = f_->Write(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
  WriteEnd(r.err);
  if (r.err) return platform::Unexpected(r.err);
  return r.n;
}

Error LatencyAndErrorRecorder::Sync() {
  WriteStart();
  Error err = f_->Sync();
  WriteEnd(err);
  return err;
}

Error LatencyAndErrorRecorder::Close() {
  // Nothing to close before SetFile or after an earlier Close. Write and Sync have no such check
  // and need SetFile first.
  if (f_ == nullptr) return Error();
  Error err = f_->Close();
  f_.reset();
  return err;
}

// ---------------------------------------------------------------------------------------------
// RecordQueue

RecordQueue::RecordQueue(record::LatencyHistogram* latency) : buffer_(8192), latency_(latency) {}

size_t RecordQueue::BufferLenForTesting() {
  std::shared_lock l(mu_);
  return buffer_.size();
}

RecordQueue::PushResult RecordQueue::Push(Entry e, int64_t last_log_size,
                                          record::LogWriter* last_writer) {
  // One atomic word holds both ends, head in the upper 32 bits and tail in the lower: head 5 and
  // tail 2 are 0x0000000500000002. A single load thus gives a matching pair.
  uint64_t ht = head_tail_.load(std::memory_order_acquire);
  uint32_t head = static_cast<uint32_t>(ht >> 32), tail = static_cast<uint32_t>(ht);
  // The unsigned difference stays right when head has wrapped past tail. Sizes start at 8192 and
  // only double, so they divide 2^32 and the slot of an index stays continuous across the wrap.
  if (head - tail == buffer_.size()) {
    // Only the producer writes entries, so the live ones can be copied before the new ring is
    // installed.
    std::vector<Entry> bigger(buffer_.size() * 2);
    for (uint32_t i = tail; i != head; i++) {
      bigger[i % bigger.size()] = buffer_[i % buffer_.size()];
    }
    // Exclusive, because Pop reads buffer_ under the shared lock and must not see it swapped
    // halfway.
    std::unique_lock l(mu_);
    buffer_.swap(bigger);
  }
  // Held until the writer is read, this keeps SnapshotAndSwitchWriter wholly before or after the
  // push: either its snapshot range includes this index, or the push returns the new writer.
  std::shared_lock l(mu_);
  buffer_[head % buffer_.size()] = std::move(e);
  // Drop what was popped since the last look, so that the callers' bytes are not retained.
  tail = static_cast<uint32_t>(head_tail_.load(std::memory_order_acquire));
  for (uint32_t i = last_tail_observed_by_producer_; i != tail; i++) {
    buffer_[i % buffer_.size()] = Entry{};
  }
  last_tail_observed_by_producer_ = tail;
  // Adds 1 to head alone. A wrap carries out of the top of the word, so tail is untouched, even if
  // a consumer moves it at the same time.
  head_tail_.fetch_add(uint64_t{1} << 32, std::memory_order_acq_rel);
  // The caller's size counts only if it was measured on the current writer. After a switch, the
  // size left by SnapshotAndSwitchWriter stands instead.
  if (writer_ == last_writer) last_log_size_ = last_log_size;
  return PushResult{head, writer_, last_log_size_};
}

// Copies out what it needs under the locks, advances tail, and only then drops references and
// wakes waiters, so that their code runs with no queue lock held.
int RecordQueue::Pop(uint32_t index, const Error& err) {
  int64_t pop_start = NowNanos(TimeSource::Real());
  struct Popped {
    SyncOptions opts;
    RefCount* ref;
    int64_t write_start;
  };
  constexpr size_t kOnStack = 512;
  Popped stack_buf[kOnStack];
  std::vector<Popped> heap_buf;
  Popped* popped = stack_buf;
  size_t n = 0;
  {
    std::lock_guard cl(consumer_mu_);
    uint32_t tail = static_cast<uint32_t>(head_tail_.load(std::memory_order_acquire));
    // Segments can sync the same records, so an index may already be gone: with tail 8, index 7
    // releases nothing. With tail 6, index 9 releases four entries, 6 to 9.
    if (Before(index, tail)) return 0;
    n = static_cast<size_t>(index - tail) + 1;
    if (n > kOnStack) {
      heap_buf.resize(n);
      popped = heap_buf.data();
    }
    std::shared_lock l(mu_);
    for (size_t k = 0; k < n; k++) {
      const Entry& e = buffer_[(tail + k) % buffer_.size()];
      popped[k] = Popped{e.opts, e.ref, e.write_start};
    }
    // Advance tail past them; head is the producer's, so keep it as it is.
    uint64_t old = head_tail_.load(std::memory_order_relaxed);
    uint64_t next;
    // The producer may raise head between the load and the exchange. The exchange then fails and
    // reloads old, and the retry keeps the new head; a plain store would lose that push. Tail
    // cannot move meanwhile, as consumer_mu_ is held.
    do {
      next = (old & 0xffffffff00000000ull) | static_cast<uint32_t>(tail + n);
    } while (!head_tail_.compare_exchange_weak(old, next, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
  }
  int synced = 0;
  int64_t max_latency = -1;
  for (size_t k = 0; k < n; k++) {
    Popped& p = popped[k];
    if (p.ref != nullptr) p.ref->Unref();
    if (p.opts.done != nullptr) {
      *p.opts.err = err;
      // The error is stored before Done, because the waiter may read it as soon as it wakes.
      p.opts.done->Done();
      synced++;
      max_latency = std::max<int64_t>(max_latency, std::max<int64_t>(0, pop_start - p.write_start));
    }
  }
  // One observation per call, the longest wait in the group: requests written 5 ms and 2 ms before
  // the pop give 5000000.
  if (synced > 0 && latency_ != nullptr) latency_->Observe(static_cast<double>(max_latency));
  return synced;
}

std::pair<int, int> RecordQueue::PopAll(const Error& err) {
  uint64_t ht = head_tail_.load(std::memory_order_acquire);
  uint32_t head = static_cast<uint32_t>(ht >> 32), tail = static_cast<uint32_t>(ht);
  if (head == tail) return {0, 0};
  int records = static_cast<int>(head - tail);
  int syncs = Pop(head - 1, err);
  return {records, syncs};
}

// Holds mu_ exclusively through the rewrite, so the producer cannot get the new writer, and append
// to it, before the older queued records are in it.
void RecordQueue::SnapshotAndSwitchWriter(record::LogWriter* writer, const Rewrite& rewrite) {
  std::unique_lock l(mu_);
  writer_ = writer;
  uint64_t ht = head_tail_.load(std::memory_order_acquire);
  uint32_t head = static_cast<uint32_t>(ht >> 32), tail = static_cast<uint32_t>(ht);
  if (head == tail) {
    // The new segment starts empty: the next record's size is measured from 0, not from the
    // previous segment's size.
    last_log_size_ = 0;
    return;
  }
  std::vector<Entry> entries;
  entries.reserve(head - tail);
  for (uint32_t i = tail; i != head; i++) entries.push_back(buffer_[i % buffer_.size()]);
  // The size after the rewrite is the base for the next record: if the rewrite ends at 300 and the
  // next record brings the segment to 350, WriteRecord adds 50 to its offset.
  last_log_size_ = rewrite(tail, entries);
}

// ---------------------------------------------------------------------------------------------
// FailoverWriter

FailoverWriter::FailoverWriter(FailoverWriterOpts opts, const DirAndFileHandle& first_dir)
    : opts_(std::move(opts)), q_(opts_.failover_write_and_sync_latency) {
  if (opts_.writer_created_for_test) opts_.writer_created_for_test(this);
  // Only starts the making of the first segment. Records written before it is ready wait in the
  // queue.
  if (Error err = SwitchToNewDir(first_dir); err) {
    platform::Panicf("%s", err.Message().c_str());
  }
}

FailoverWriter::~FailoverWriter() {
  // A task can start another, but RunAsync counts the new one before the outer task is done, so
  // the count cannot reach zero between them.
  tasks_.Wait();
  std::lock_guard l(own_threads_mu_);
  for (auto& t : own_threads_) t.join();
}

void FailoverWriter::RunAsync(std::function<void()> fn) {
  tasks_.Add(1);
  auto task = [this, fn = std::move(fn)] {
    fn();
    tasks_.Done();
  };
  if (opts_.stopper != nullptr && opts_.stopper->Start([task](std::stop_token) { task(); })) {
    return;
  }
  // The manager is stopping: a segment must still be made or closed, on a thread of our own
  // (callers may hold mu_, which the task takes).
  std::lock_guard l(own_threads_mu_);
  own_threads_.emplace_back(task);
}

Result<int64_t> FailoverWriter::WriteRecord(std::span<const uint8_t> p, SyncOptions opts,
                                            RefCount* ref) {
  RecordQueue::Entry e;
  if (ref != nullptr) {
    // Taken before the push, since a flush thread may pop the entry and drop this reference as
    // soon as it is queued.
    ref->Ref();
    e.p = p;
  } else {
    // Nothing keeps the caller's bytes alive until a rewrite into a later segment.
    e.owned =
        std::make_shared<const std::string>(reinterpret_cast<const char*>(p.data()), p.size());
    e.p = std::span(reinterpret_cast<const uint8_t*>(e.owned->data()), e.owned->size());
  }
  e.opts = opts;
  e.ref = ref;
  // Read from the real clock, not opts_.time_source, because Pop subtracts it from a real clock
  // reading.
  if (opts.done != nullptr) e.write_start = NowNanos(TimeSource::Real());
  std::span<const uint8_t> bytes = e.p;
  auto& lo = logical_offset_;
  RecordQueue::PushResult pr =
      q_.Push(std::move(e), lo.latest_log_size_in_write_record, lo.latest_writer_in_write_record);
  if (pr.writer == nullptr) {
    // Written with its sync request once the first segment exists.
    lo.offset += static_cast<int64_t>(bytes.size());
    return lo.offset;
  }
  record::PendingSyncIndex psi(opts.done != nullptr ? static_cast<int64_t>(pr.index) : -1);
  auto r = pr.writer->SyncRecordGeneralized(bytes, psi);
  if (!r) return platform::Unexpected(r.error());
  lo.latest_log_size_in_write_record = *r;
  lo.latest_writer_in_write_record = pr.writer;
  // Only the growth of the segment is added, so records repeated after a switch are not counted
  // twice. The first size from a writer replaces the estimate instead: two 100-byte records queued
  // early give 200, and if the third brings the segment to 340, the offset becomes 340.
  if (lo.not_estimated_offset) {
    lo.offset += *r - pr.last_log_size;
  } else {
    lo.offset = *r;
    lo.not_estimated_offset = true;
  }
  return lo.offset;
}

Error FailoverWriter::SwitchToNewDir(const DirAndFileHandle& dir) {
  std::lock_guard l(mu_);
  if (closed_) return Error();
  // Slots are never reused, even when making the segment failed, so indexes 0 to 9 are all a log
  // can have.
  if (next_writer_index_ == kMaxSegments) return errors::New("exceeded switching limit");
  int i = next_writer_index_++;
  writers_[i].dir = dir;
  // Made here and not in the task, so that OngoingLatencyOrErrorForCurDir finds a recorder in the
  // newest slot at once.
  writers_[i].r = std::make_unique<LatencyAndErrorRecorder>();
  writers_[i].r->SetTimeSource(opts_.time_source);
  RunAsync([this, i, dir] { MakeSegment(i, dir); });
  return Error();
}

// Does its file work without mu_, so a stalled directory blocks neither a further switch nor the
// monitor.
void FailoverWriter::MakeSegment(int i, DirAndFileHandle dir) {
  LatencyAndErrorRecorder* recorder;
  {
    std::lock_guard l(mu_);
    recorder = writers_[i].r.get();
  }
  // Wakes a Close that is waiting for this slot. Takes mu_, so it must be called without it.
  auto fail = [&](Error err) {
    std::lock_guard l(mu_);
    writers_[i].create_error = err;
    cond_.notify_all();
  };
  auto created =
      opts_.log_creator(dir, opts_.wn, static_cast<LogNameIndex>(i), recorder, opts_.job_id);
  if (!created) {
    fail(created.error());
    return;
  }
  auto [file, initial_size] = std::move(*created);
  {
    std::lock_guard l(mu_);
    writers_[i].approx_file_size = initial_size;
  }
  // Syncing the directory makes the new file's name durable before records rely on it. It bypasses
  // the recorder's own methods, so it is timed by hand.
  recorder->WriteStart();
  Error err = dir.file->Sync();
  recorder->WriteEnd(err);
  if (err) {
    (void)file->Close();
    fail(err);
    return;
  }
  recorder->SetFile(vfs::NewSyncingFile(
      std::move(file),
      vfs::SyncingFileOptions{opts_.no_sync_on_close, opts_.bytes_per_sync,
                              opts_.preallocate_size ? opts_.preallocate_size() : 0}));
  record::LogWriterSettings s;
  s.min_sync_interval = opts_.min_sync_interval;
  s.fsync_latency = opts_.fsync_latency;
  s.queue_sem_chan = opts_.queue_sem_chan;
  s.external_sync_queue_callback = [this](record::PendingSyncIndex idx, Error e) {
    DoneSyncCallback(idx, e);
  };
  s.write_wal_sync_offsets = opts_.write_wal_sync_offsets;
  auto lw = std::make_unique<record::LogWriter>(
      recorder, base::DiskFileNum{static_cast<uint64_t>(opts_.wn)}, std::move(s));

  std::lock_guard l(mu_);
  Slot& slot = writers_[i];
  // With i = 0 and next_writer_index_ = 2, a newer segment has been asked for, and this one must
  // not take over the queue.
  if (next_writer_index_ != i + 1 || closed_) {
    // Superseded while it was being made: closed unused, and not part of the log.
    record::LogWriter* raw = lw.get();
    // Kept alive for the Close task, which holds a bare pointer.
    abandoned_.push_back(std::move(lw));
    RunAsync([raw] { (void)raw->Close(); });
    return;
  }
  slot.w = std::move(lw);
  // Close may wake now but cannot go on until mu_ is released, after the rewrite below.
  cond_.notify_all();
  record::LogWriter* w = slot.w.get();
  q_.SnapshotAndSwitchWriter(w, [&](uint32_t tail, std::vector<RecordQueue::Entry>& entries) {
    int64_t size = w->Size();
    for (size_t k = 0; k < entries.size(); k++) {
      // Keeps each record's queue index, so a sync of this segment pops the right entries: with
      // tail 40, the third entry is 42. -1 asks for no sync.
      record::PendingSyncIndex psi(entries[k].opts.done != nullptr ? static_cast<int64_t>(tail + k)
                                                                   : -1);
      auto r = w->SyncRecordGeneralized(entries[k].p, psi);
      if (!r) {
        if (opts_.logger != nullptr) opts_.logger->Errorf("%s", r.error().Message().c_str());
        continue;
      }
      size = *r;
    }
    return size;
  });
}

void FailoverWriter::DoneSyncCallback(record::PendingSyncIndex idx, const Error& err) {
  // A failed sync leaves the records queued for the next segment or for close.
  if (err) return;
  // Also releases the earlier entries, including those that asked for no sync; n counts just the
  // sync requests, which is what the semaphore gets back.
  int n = q_.Pop(static_cast<uint32_t>(idx.index), Error());
  if (opts_.queue_sem_chan != nullptr && n > 0) opts_.queue_sem_chan->release(n);
}

std::pair<std::chrono::nanoseconds, Error> FailoverWriter::OngoingLatencyOrErrorForCurDir() {
  std::lock_guard l(mu_);
  // After close it reports no latency and no error. Otherwise it looks at the newest slot, even
  // while its segment is still being made.
  if (closed_ || next_writer_index_ == 0) return {std::chrono::nanoseconds(0), Error()};
  return writers_[next_writer_index_ - 1].r->OngoingLatencyOrError();
}

LogicalLogWithSizesEtc FailoverWriter::GetLog() {
  std::lock_guard l(mu_);
  LogicalLogWithSizesEtc log;
  log.num = opts_.wn;
  for (int i = 0; i < next_writer_index_; i++) {
    const Slot& s = writers_[i];
    // Slots that failed, were superseded or are not ready are left out, so indexes can have gaps,
    // such as 0 and 2.
    if (s.w == nullptr) continue;
    log.segments.push_back(SegmentWithSizeEtc{Segment{static_cast<LogNameIndex>(i), s.dir.dir},
                                              s.approx_file_size, s.synchronously_closed});
  }
  return log;
}

record::LogWriterMetrics FailoverWriter::Metrics() {
  std::lock_guard l(mu_);
  // Filled in when the close finishes; default values until then.
  return metrics_;
}

Result<int64_t> FailoverWriter::Close() {
  Result<int64_t> r = CloseInternal();
  // Runs on failure too, and after CloseInternal has released mu_, which GetLog takes.
  if (opts_.writer_closed) opts_.writer_closed(GetLog());
  return r;
}

// Closes the newest segment with a final sync up to the last record and returns its result. Each
// wait releases mu_, so a switch may add a slot; the loop then starts over with that slot as the
// last one.
Result<int64_t> FailoverWriter::CloseInternal() {
  int64_t offset = logical_offset_.offset;
  // If nothing was ever pushed, Head is 0 and this is 4294967295, which Pop takes as lying before
  // tail 0 and so releases nothing.
  int64_t last_index = static_cast<int64_t>(static_cast<uint32_t>(q_.Head() - 1));
  std::unique_lock l(mu_);
  int handled = 0;
  for (;;) {
    int n = next_writer_index_;
    LastWriterState& st = last_writer_state_;
    if (st.closed && st.index + 1 >= n) {
      if (writers_[st.index].w != nullptr) {
        writers_[st.index].synchronously_closed = true;
      }
      Error err = st.err;
      metrics_ = st.metrics;
      closed_ = true;
      // On an error the requests still queued are woken with it. Without one, the last segment's
      // sync must have emptied the queue.
      auto [records, syncs] = q_.PopAll(err);
      if (opts_.queue_sem_chan != nullptr && syncs > 0) opts_.queue_sem_chan->release(syncs);
      if (!err && records > 0) {
        platform::Panicf("no error but recordQueue had %d records and %d syncs", records, syncs);
      }
      if (err) return platform::Unexpected(err);
      return offset;
    }
    if (handled < n) {
      st = LastWriterState{};
      st.index = n - 1;
      for (int i = handled; i < n; i++) {
        Slot& s = writers_[i];
        if (s.w != nullptr) {
          s.approx_file_size =
              std::max<uint64_t>(s.approx_file_size, static_cast<uint64_t>(s.w->Size()));
          record::LogWriter* w = s.w.get();
          if (i == n - 1) {
            // Runs without mu_ during the close itself, so SwitchToNewDir can still move the log
            // elsewhere if this directory stalls.
            RunAsync([this, w, i, last_index] {
              Error err = w->CloseWithLastQueuedRecord(record::PendingSyncIndex(last_index));
              std::lock_guard tl(mu_);
              // A switch during the close makes a newer slot the last one, and this result no
              // longer decides the outcome.
              if (last_writer_state_.index == i) {
                last_writer_state_.closed = true;
                last_writer_state_.err = err;
                last_writer_state_.metrics = w->Metrics();
                cond_.notify_all();
              }
            });
          } else {
            RunAsync([w] { (void)w->Close(); });
          }
          handled = i + 1;
        } else if (s.create_error) {
          if (i == n - 1) {
            st.closed = true;
            st.err = s.create_error;
          }
          handled = i + 1;
        } else if (i == n - 1) {
          break;  // the newest segment is still being made
        } else {
          handled = i + 1;  // an older one still being made closes itself unused
        }
      }
    }
    // A failed creation sets closed with no later notification, so waiting here could hang.
    if (st.closed) continue;
    cond_.wait(l);
  }
}

}  // namespace varnel::wal
