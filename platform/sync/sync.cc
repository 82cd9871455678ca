#include "platform/sync/sync.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace platform::sync {

void CondVar::Wait(Mutex& mu) {
  mu.AssertHeld();
  std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
  mu.owner_.store(std::thread::id(), std::memory_order_relaxed);
  cv_.wait(lk);
  mu.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  lk.release();
}

bool CondVar::WaitUntil(Mutex& mu, Clock::time_point deadline) {
  mu.AssertHeld();
  std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
  mu.owner_.store(std::thread::id(), std::memory_order_relaxed);
  bool ok = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
  mu.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  lk.release();
  return ok;
}

RWMutex::RWMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

RWMutex::~RWMutex() { pthread_rwlock_destroy(&rw_); }

void WaitGroup::Add(int64_t n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ < 0) Panicf("sync: negative WaitGroup counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::DoneVia(std::shared_ptr<Finisher> f, uint64_t ticket, void* arg) {
  if (handed_over_.load(std::memory_order_relaxed)) {
    Panicf("sync: a WaitGroup task is already handed over");
  }
  finisher_ = std::move(f);
  ticket_ = ticket;
  arg_ = arg;
  handed_over_.store(true, std::memory_order_release);
}

void WaitGroup::Wait() {
  if (handed_over_.exchange(false, std::memory_order_acquire)) {
    // Released before the task is marked done, so that DoneVia may follow this Wait at once.
    std::shared_ptr<Finisher> f = std::move(finisher_);
    f->Finish(ticket_, arg_);
    f.reset();
    Done();
  }
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once, on cancellation
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::shared_ptr<State> parent;  // keeps the chain alive for Err()
  // Callbacks of AfterFunc. The cancelling thread runs them holding funcs_mu, so that
  // StopAfterFunc, which takes it too, returns only once a running callback has finished.
  std::mutex funcs_mu;
  std::vector<std::pair<uint64_t, std::function<void()>>> funcs;  // guarded by mu
  uint64_t next_func_id = 0;                                      // guarded by mu

  void CancelWith(const Error& e) {
    {
      // Already cancelled: also keeps a callback that cancels its own context from waiting
      // on funcs_mu, which its canceller holds.
      std::lock_guard lk(mu);
      if (err) return;
    }
    std::vector<std::weak_ptr<State>> kids;
    std::unique_lock funcs_lk(funcs_mu);
    std::vector<std::pair<uint64_t, std::function<void()>>> to_run;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      kids.swap(children);
      to_run.swap(funcs);
    }
    cv.notify_all();
    for (auto& f : to_run) f.second();
    funcs_lk.unlock();
    for (auto& w : kids) {
      if (auto c = w.lock()) c->CancelWith(e);
    }
  }

  Error Current() {
    std::lock_guard lk(mu);
    if (err) return err;
    if (deadline && Clock::now() >= *deadline) return errors::DeadlineExceeded();
    return Error();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  // Background is never cancelled and has no deadline: its children need not be listed, and
  // every call of every transport starts from it, so listing them would serialise the calls
  // on its one mutex and walk all of them each time.
  if (parent.state_ == Background().state_) return Context(s);
  {
    std::lock_guard lk(parent.state_->mu);
    s->deadline = parent.state_->deadline;
    if (parent.state_->err) {
      s->err = parent.state_->err;
    } else {
      auto& kids = parent.state_->children;
      // Drop children that are gone so long-lived parents do not grow without bound.
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(s);
    }
  }
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  std::lock_guard lk(c.state_->mu);
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

void Context::Cancel() const {
  if (state_ == Background().state_) return;
  state_->CancelWith(errors::Canceled());
}

Error Context::Err() const { return state_->Current(); }

uint64_t Context::AfterFunc(std::function<void()> fn) const {
  if (state_ == Background().state_) return 0;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->err) {
      uint64_t id = ++state_->next_func_id;
      state_->funcs.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::StopAfterFunc(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard funcs_lk(state_->funcs_mu);
  std::lock_guard lk(state_->mu);
  std::erase_if(state_->funcs, [id](const auto& f) { return f.first == id; });
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock lk(state_->mu);
  for (;;) {
    if (state_->err) return true;
    Clock::time_point limit = until;
    if (state_->deadline) {
      if (Clock::now() >= *state_->deadline) return true;
      limit = std::min(limit, *state_->deadline);
    }
    if (Clock::now() >= until) return false;
    state_->cv.wait_until(lk, limit);
  }
}

bool Stopper::Start(std::function<void(std::stop_token)> fn) {
  std::lock_guard lk(mu_);
  if (source_.stop_requested()) return false;
  std::stop_token st = source_.get_token();
  threads_.emplace_back([fn = std::move(fn), st] { fn(st); });
  return true;
}

void Stopper::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    source_.request_stop();
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

bool Stopper::SleepUntil(std::stop_token st, Clock::time_point until) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return !cv.wait_until(lk, st, until, [] { return false; }) && !st.stop_requested();
}

namespace {

class SteadyTimeSource final : public TimeSource {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  bool SleepUntil(std::stop_token st, Clock::time_point until) override {
    return Stopper::SleepUntil(st, until);
  }
};

}  // namespace

TimeSource* TimeSource::Real() {
  static SteadyTimeSource* real = new SteadyTimeSource;  // outlives every static user
  return real;
}

Clock::time_point ManualTimeSource::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

// sleepers_ counts the threads asleep until a time still to come. Advance clears it: every
// sleeper wakes, and those whose time has not come count themselves again, so that
// WaitForSleepers after an Advance waits for the due ones to have done their work.
bool ManualTimeSource::SleepUntil(std::stop_token st, Clock::time_point until) {
  std::unique_lock lk(mu_);
  while (now_ < until) {
    const Clock::time_point seen = now_;
    sleepers_++;
    cv_.notify_all();  // WaitForSleepers
    if (!cv_.wait(lk, st, [&] { return now_ != seen; })) {
      sleepers_--;  // no Advance since it counted itself
      return false;
    }
  }
  return true;
}

void ManualTimeSource::Advance(Clock::duration d) {
  if (d <= Clock::duration::zero()) return;
  std::lock_guard lk(mu_);
  now_ += d;
  sleepers_ = 0;
  cv_.notify_all();
}

void ManualTimeSource::WaitForSleepers(int n) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return sleepers_ >= n; });
}

Timer::Timer(Clock::duration delay, std::function<void()> fn, TimeSource* time)
    : thread_([this, time, deadline = time->Now() + delay, fn = std::move(fn)](std::stop_token st) {
        if (!time->SleepUntil(st, deadline)) return;
        fired_.store(true, std::memory_order_release);
        fn();
      }) {}

bool Timer::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  return !fired_.load(std::memory_order_acquire);
}

Ticker::Ticker(Clock::duration period, std::function<void()> fn, TimeSource* time)
    : thread_([period, time, next = time->Now() + period,
               fn = std::move(fn)](std::stop_token st) mutable {
        while (time->SleepUntil(st, next)) {
          fn();
          next = std::max(next + period, time->Now());
        }
      }) {}

void Ticker::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

namespace {

// The kernel's scheduling attributes; the C library declares no wrapper for them.
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;
  uint64_t sched_deadline;
  uint64_t sched_period;
  uint32_t sched_util_min;
  uint32_t sched_util_max;
};

}  // namespace

bool PreferShortSlices() {
  SchedAttr attr{};
  attr.size = sizeof attr;
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return false;
  // Only the fair class takes a slice; a thread someone made real-time keeps its policy.
  if (attr.sched_policy != SCHED_OTHER) return false;
  attr.size = sizeof attr;
  attr.sched_flags = 0;
  // The shortest slice the kernel grants; the nice value stays the thread's.
  attr.sched_runtime = 100'000;
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

}  // namespace platform::sync
