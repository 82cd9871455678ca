#include "varnel/commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testutil/testutil.h"
#include "varnel/mem_table.h"

namespace varnel {
namespace {

namespace errors = platform::errors;

// Runs fn when the wait for the task it was handed begins.
class CallFinisher final : public platform::sync::WaitGroup::Finisher {
 public:
  explicit CallFinisher(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Finish(uint64_t, void*) override { fn_(); }

 private:
  std::function<void()> fn_;
};

// A store stand-in for the pipeline: a real memtable and a log sink that records the order of
// appends and can fail or hold back syncs.
struct Env {
  base::AtomicSeqNum log_seq{10};
  base::AtomicSeqNum visible_seq{10};
  std::unique_ptr<MemTable> mem;
  std::mutex mu;
  std::vector<std::pair<base::SeqNum, uint32_t>> log;  // (first seq, count) in append order
  Error sync_err;
  std::function<void(Batch*)> before_apply;
  // When set, the next synced write hands its sync over to it: the committer calls it when
  // it waits for the sync.
  std::shared_ptr<platform::sync::WaitGroup::Finisher> sync_finisher;
  std::unique_ptr<CommitPipeline> pipe;

  Env() {
    MemTableOptions o;
    o.comparer = base::DefaultComparer();
    o.size = 8 << 20;
    mem = std::make_unique<MemTable>(o);
    CommitEnv e;
    e.log_seq_num = &log_seq;
    e.visible_seq_num = &visible_seq;
    e.write = [this](Batch* b, platform::sync::WaitGroup* wg, Error* err) -> Result<MemTable*> {
      if (Error e = mem->Prepare(b); e) return platform::Unexpected(e);
      {
        std::lock_guard<std::mutex> l(mu);
        log.emplace_back(b->SeqNum(), b->Count());
      }
      if (wg != nullptr) {  // synced at once
        *err = sync_err;
        if (sync_finisher != nullptr) {
          wg->DoneVia(std::exchange(sync_finisher, nullptr), 0, nullptr);
        } else {
          wg->Done();
        }
        pipe->log_sync_queue_sem()->release();
      }
      return mem.get();
    };
    e.apply = [this](Batch* b, MemTable* m) -> Error {
      if (before_apply) before_apply(b);
      Error err = m->Apply(b, b->SeqNum());
      m->WriterUnref();
      return err;
    };
    pipe = std::make_unique<CommitPipeline>(std::move(e));
  }
};

Batch* Records(int n, const std::string& prefix = "k") {
  Batch* b = NewBatch(nullptr);
  for (int i = 0; i < n; i++) EXPECT_OK(b->Set(prefix + std::to_string(i), "v"));
  return b;
}

TEST(CommitPipeline, EmptyAndLogDataOnlyBatches) {
  Env env;
  Batch* empty = NewBatch(nullptr);
  EXPECT_OK(env.pipe->Commit(empty, true, false));
  EXPECT_EQ(env.log_seq.Load(), 10u);
  EXPECT_TRUE(env.log.empty());
  (void)empty->Close();

  Batch* logdata = NewBatch(nullptr);
  ASSERT_OK(logdata->LogData("x"));
  EXPECT_OK(env.pipe->Commit(logdata, false, false));
  EXPECT_EQ(env.log.size(), 1u);  // written to the log
  EXPECT_EQ(env.log_seq.Load(), 10u);
  EXPECT_EQ(env.visible_seq.Load(), 10u);
  (void)logdata->Close();

  Batch* bad = Records(1);
  bad->set_count(0xFFFFFFFF);
  bad->set_db(reinterpret_cast<DB*>(bad));
  EXPECT_TRUE(errors::Is(env.pipe->Commit(bad, false, false), ErrInvalidBatch()));
  EXPECT_EQ(bad->db(), nullptr);
  (void)bad->Close();
}

// Two batches of 3 and 5 records: the visible number waits for the batch numbered 10, in
// either order of application.
TEST(CommitPipeline, VisibilityWaitsForEarlierBatch) {
  for (bool first_applies_first : {true, false}) {
    Env env;
    std::mutex mu;
    std::condition_variable cv;
    bool release_first = false;
    env.before_apply = [&](Batch* b) {
      if (b->SeqNum() != 10) return;
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return release_first; });
    };
    Batch* a = Records(3, "a");
    Batch* b = Records(5, "b");
    std::thread ta([&] { EXPECT_OK(env.pipe->Commit(a, false, false)); });
    while (env.log_seq.Load() == 10) std::this_thread::yield();  // a is numbered 10
    if (first_applies_first) {
      {
        std::lock_guard<std::mutex> l(mu);
        release_first = true;
      }
      cv.notify_all();
      ta.join();
      EXPECT_EQ(env.visible_seq.Load(), 13u);
      EXPECT_OK(env.pipe->Commit(b, false, false));
    } else {
      // b's commit waits for its sync through this finisher, which it calls once it has
      // published what it could: b is applied, and a is not.
      std::atomic<base::SeqNum> visible_when_b_waits{0};
      env.sync_finisher = std::make_shared<CallFinisher>([&] {
        visible_when_b_waits = env.visible_seq.Load();
        {
          std::lock_guard<std::mutex> l(mu);
          release_first = true;
        }
        cv.notify_all();
      });
      std::thread tb([&] { EXPECT_OK(env.pipe->Commit(b, true, false)); });
      ta.join();
      tb.join();
      EXPECT_EQ(visible_when_b_waits.load(), 10u) << "b was published before a";
    }
    EXPECT_EQ(a->SeqNum(), 10u);
    EXPECT_EQ(b->SeqNum(), 13u);
    EXPECT_EQ(env.visible_seq.Load(), 18u);
    (void)a->Close();
    (void)b->Close();
  }
}

// A commit's queued callback runs once its place is fixed: a commit made from the callback,
// even one that completes before the callback returns, is numbered after it and carries it.
TEST(CommitPipeline, QueuedFixesTheOrder) {
  Env env;
  Batch* a = Records(3, "a");
  Batch* b = Records(5, "b");
  const std::function<void()> queued = [&] {
    std::thread tb([&] { EXPECT_OK(env.pipe->Commit(b, false, false)); });
    tb.join();
  };
  EXPECT_OK(env.pipe->Commit(a, false, false, &queued));
  EXPECT_EQ(a->SeqNum(), 10u);
  EXPECT_EQ(b->SeqNum(), 13u);
  EXPECT_EQ(env.visible_seq.Load(), 18u);
  (void)a->Close();
  (void)b->Close();
}

TEST(CommitPipeline, SyncErrors) {
  Env env;
  env.sync_err = errors::New("disk on fire");
  Batch* waited = Records(2);
  waited->set_db(reinterpret_cast<DB*>(waited));
  Error err = env.pipe->Commit(waited, true, false);
  EXPECT_EQ(err.Message(), "disk on fire");
  EXPECT_EQ(waited->db(), nullptr);  // cannot be committed again
  (void)waited->Close();

  Batch* early = Records(2, "e");
  EXPECT_OK(env.pipe->Commit(early, true, true));
  EXPECT_EQ(env.visible_seq.Load(), 14u);
  EXPECT_EQ(early->SyncWait().Message(), "disk on fire");
  (void)early->Close();
}

TEST(CommitPipeline, AllocateSeqNumInOrder) {
  Env env;
  env.log_seq.Store(0);
  env.visible_seq.Store(0);
  base::SeqNum prepared = 0, applied = 0;
  env.pipe->AllocateSeqNum(
      4, [&](base::SeqNum s) { prepared = s; }, [&](base::SeqNum s) { applied = s; });
  EXPECT_EQ(prepared, 1u);
  EXPECT_EQ(applied, 1u);
  EXPECT_EQ(env.log_seq.Load(), 5u);
  EXPECT_EQ(env.visible_seq.Load(), 5u);

  // An allocation waits until every batch numbered before it is visible.
  Env busy;
  std::atomic<bool> go{false};
  busy.before_apply = [&](Batch*) {
    while (!go) std::this_thread::yield();
  };
  Batch* b = Records(3);
  std::thread t([&] { EXPECT_OK(busy.pipe->Commit(b, false, false)); });
  while (busy.log_seq.Load() == 10) std::this_thread::yield();
  std::atomic<base::SeqNum> visible_at_prepare{0};
  std::thread alloc([&] {
    busy.pipe->AllocateSeqNum(
        2, [&](base::SeqNum) { visible_at_prepare = busy.visible_seq.Load(); },
        [](base::SeqNum) {});
  });
  // Numbered after b: from here its prepare may run only once b is visible.
  while (busy.log_seq.Load() != 15) std::this_thread::yield();
  go = true;
  t.join();
  alloc.join();
  EXPECT_EQ(visible_at_prepare.load(), 13u);
  EXPECT_EQ(busy.visible_seq.Load(), 15u);
  (void)b->Close();
}

// 16 committers of random batches: the log order is the sequence order, the visible number
// ends at the first one plus every record, and a reader never sees a visible number whose
// batch is not yet applied.
TEST(CommitPipeline, ConcurrentCommitters) {
  Env env;
  constexpr int kThreads = 16, kPerThread = 300;
  constexpr size_t kMaxSeq = 10 + kThreads * kPerThread * 8 + 1;
  std::vector<std::atomic<bool>> applied(kMaxSeq);
  env.before_apply = nullptr;
  auto inner_apply = [&](Batch* b) {
    for (uint32_t i = 0; i < b->Count(); i++) applied[b->SeqNum() + i].store(true);
  };
  std::atomic<bool> done{false};
  std::atomic<int64_t> records{0};
  std::thread reader([&] {
    base::SeqNum checked = 10;
    while (!done) {
      const base::SeqNum v = env.visible_seq.Load();
      for (; checked < v; checked++) ASSERT_TRUE(applied[checked].load()) << checked;
    }
  });
  // Marks the records applied once they are in the memtable, before publication.
  std::function<Error(Batch*, MemTable*)> apply = [&](Batch* b, MemTable* m) -> Error {
    Error err = m->Apply(b, b->SeqNum());
    m->WriterUnref();
    inner_apply(b);
    return err;
  };
  // Swap in the marking apply callback.
  CommitEnv e;
  e.log_seq_num = &env.log_seq;
  e.visible_seq_num = &env.visible_seq;
  e.write = [&](Batch* b, platform::sync::WaitGroup* wg, Error* err) -> Result<MemTable*> {
    if (Error pe = env.mem->Prepare(b); pe) return platform::Unexpected(pe);
    {
      std::lock_guard<std::mutex> l(env.mu);
      env.log.emplace_back(b->SeqNum(), b->Count());
    }
    if (wg != nullptr) {
      *err = Error();
      wg->Done();
      env.pipe->log_sync_queue_sem()->release();
    }
    return env.mem.get();
  };
  e.apply = apply;
  env.pipe = std::make_unique<CommitPipeline>(std::move(e));

  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kPerThread; i++) {
        Batch* b = NewBatch(nullptr);
        const int n = rng() % 9;  // empty batches too
        for (int j = 0; j < n; j++) {
          EXPECT_OK(b->Set("t" + std::to_string(t) + "-" + std::to_string(i * 10 + j), "v"));
        }
        if (rng() % 4 == 0) {
          EXPECT_OK(b->LogData("log"));
        }
        records += n;
        EXPECT_OK(env.pipe->Commit(b, rng() % 2 == 0, false));
        (void)b->Close();
      }
    });
  }
  for (auto& t : ts) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(env.visible_seq.Load(), 10u + records.load());
  EXPECT_EQ(env.log_seq.Load(), env.visible_seq.Load());
  base::SeqNum next = 10;
  for (auto [seq, count] : env.log) {
    EXPECT_EQ(seq, next);
    next += count;
  }
  int64_t in_mem = 0;
  auto it = env.mem->NewIter(nullptr);
  for (base::InternalKV* kv = it->First(); kv != nullptr; kv = it->Next()) in_mem++;
  EXPECT_OK(it->Close());
  EXPECT_EQ(in_mem, records.load());
}

// Syncs that complete on another thread, after their leaders moved on, and fail: every synced
// committer gets the error, whichever committer led its group; unsynced ones do not.
TEST(CommitPipeline, FailedSyncReachesEveryCommitter) {
  Env env;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<platform::sync::WaitGroup*, Error*>> syncs;
  bool stop = false;
  CommitEnv e;
  e.log_seq_num = &env.log_seq;
  e.visible_seq_num = &env.visible_seq;
  e.write = [&](Batch* b, platform::sync::WaitGroup* wg, Error* err) -> Result<MemTable*> {
    if (Error pe = env.mem->Prepare(b); pe) return platform::Unexpected(pe);
    if (wg != nullptr) {
      std::lock_guard l(mu);
      syncs.emplace_back(wg, err);
      cv.notify_all();
    }
    return env.mem.get();
  };
  e.apply = [](Batch* b, MemTable* m) -> Error {
    Error err = m->Apply(b, b->SeqNum());
    m->WriterUnref();
    return err;
  };
  env.pipe = std::make_unique<CommitPipeline>(std::move(e));
  std::thread syncer([&] {
    std::unique_lock l(mu);
    for (;;) {
      cv.wait(l, [&] { return stop || !syncs.empty(); });
      if (syncs.empty()) return;
      for (auto [wg, err] : syncs) {
        *err = errors::New("disk on fire");
        wg->Done();
        env.pipe->log_sync_queue_sem()->release();
      }
      syncs.clear();
    }
  });

  constexpr int kThreads = 24, kPerThread = 20;
  std::atomic<int> failed{0}, succeeded{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        Batch* b = Records(2, "t" + std::to_string(t) + "-" + std::to_string(i) + "-");
        const bool sync = (t + i) % 3 != 0;
        Error err = env.pipe->Commit(b, sync, false);
        if (sync) {
          EXPECT_EQ(err.Message(), "disk on fire");
          failed++;
        } else {
          EXPECT_OK(err);
          succeeded++;
        }
        (void)b->Close();
      }
    });
  }
  for (auto& t : ts) t.join();
  {
    std::lock_guard l(mu);
    stop = true;
    cv.notify_all();
  }
  syncer.join();
  EXPECT_EQ(failed + succeeded, kThreads * kPerThread);
  EXPECT_EQ(env.visible_seq.Load(), 10u + 2 * kThreads * kPerThread);
}

}  // namespace
}  // namespace varnel
