#include "varnel/background_tasks.h"

#include <vector>

namespace varnel {

void BackgroundTasks::Start(std::function<void()> fn) {
  std::lock_guard g(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Acquire: pairs with the job's release store, so nothing of the job is left to wait for
    // but the thread's exit.
    if ((*it)->done.load(std::memory_order_acquire)) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto t = std::make_unique<Task>();
  Task* raw = t.get();
  tasks_.push_back(std::move(t));
  raw->thread = std::jthread([raw, fn = std::move(fn)] {
    fn();
    raw->done.store(true, std::memory_order_release);
  });
}

void BackgroundTasks::JoinAll() {
  for (;;) {
    std::list<std::unique_ptr<Task>> tasks;
    {
      std::lock_guard g(mu_);
      if (tasks_.empty()) return;
      tasks.swap(tasks_);
    }
    // A job may start another one while it ends: loop until none is left.
    for (auto& t : tasks) t->thread.join();
  }
}

size_t BackgroundTasks::Count() {
  std::lock_guard g(mu_);
  return tasks_.size();
}

}  // namespace varnel
