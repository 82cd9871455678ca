// A sharded cache of reference-counted values of any type, bounded by a number of entries.
//
// A value is made on first use by the create function, once even when many callers ask for it
// at the same time, and is released by the release function on its shard's release task once
// nobody holds it. Replacement follows CLOCK-Pro with hot, cold and test entries counted per
// entry. The engine's file cache keeps its open table and blob readers here.
//
// K provides `int Shard(int num_shards) const` (an index in [0, num_shards)) and is hashed with
// Hash; V is default-constructible and filled in place by the create function.
//
// Thread-safety: every operation may be called from any thread. The create and release
// functions never run under a shard's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sync/sync.h"
#include "varnel/internal/base/context.h"

namespace varnel::genericcache {

enum class NodeStatus : uint8_t { kTest = 0, kCold = 1, kHot = 2 };

// "test", "cold", "hot"; "unknown" for other values.
inline const char* String(NodeStatus s) {
  switch (s) {
    case NodeStatus::kTest:
      return "test";
    case NodeStatus::kCold:
      return "cold";
    case NodeStatus::kHot:
      return "hot";
  }
  return "unknown";
}

struct Metrics {
  int64_t size = 0;   // estimated bytes of the cache's own bookkeeping
  int64_t count = 0;  // hot plus cold entries
  int64_t hits = 0;
  int64_t misses = 0;
};

template <class K, class V, class Hash = std::hash<K>>
class Cache {
  class Shard;
  struct Value;

 public:
  // A held value; give it back with Unref. Movable, not copyable; destruction does not unref.
  class ValueRef {
   public:
    ValueRef() = default;
    V* Value() const { return &value_->v; }
    // REQUIRES: the reference is held.
    void Unref() { std::exchange(shard_, nullptr)->UnrefValue(std::exchange(value_, nullptr)); }
    bool Valid() const { return value_ != nullptr; }

   private:
    friend class Cache;
    ValueRef(Shard* s, struct Value* v) : shard_(s), value_(v) {}
    Shard* shard_ = nullptr;
    struct Value* value_ = nullptr;
  };

  // Fills the value through ref.Value(); an error reaches every caller that waited for it.
  using InitValueFn = std::function<platform::Error(base::Context*, const K&, ValueRef ref)>;
  using ReleaseValueFn = std::function<void(V*)>;

  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache() { Close(); }

  // Each of num_shards shards may hold ceil(max_size / num_shards) entries and runs its own
  // release task. REQUIRES: num_shards > 0.
  void Init(int64_t max_size, int num_shards, InitValueFn init, ReleaseValueFn release) {
    if (num_shards <= 0) platform::Panicf("genericcache: %d shards", num_shards);
    num_shards_ = num_shards;
    shards_ = std::make_unique<Shard[]>(num_shards);
    const int64_t capacity = (max_size + num_shards - 1) / num_shards;
    for (int i = 0; i < num_shards; i++) shards_[i].Init(capacity, init, release);
  }

  // The key's value, made now if it is not there, with one reference for the caller. On error
  // no reference is held and the key is absent, so the next call creates again.
  platform::Result<ValueRef> FindOrCreate(base::Context* ctx, const K& key) {
    Shard& s = GetShard(key);
    struct Value* v = s.FindOrCreateValue(ctx, key);
    if (v->err) {
      platform::Error err = v->err;
      s.UnrefValue(v);
      return platform::Unexpected(std::move(err));
    }
    return ValueRef(&s, v);
  }

  // Removes the key and releases its value at once, on this thread. Panics when someone still
  // holds the value.
  void Evict(const K& key) { GetShard(key).Evict(key); }

  // Evicts every key the predicate accepts; those keys.
  std::vector<K> EvictAll(const std::function<bool(const K&)>& pred) {
    std::vector<K> all;
    for (int i = 0; i < num_shards_; i++) {
      std::vector<K> keys = shards_[i].EvictAll(pred);
      all.insert(all.end(), keys.begin(), keys.end());
    }
    return all;
  }

  genericcache::Metrics Metrics() const {
    genericcache::Metrics m;
    int64_t resident = 0, test = 0;
    for (int i = 0; i < num_shards_; i++) {
      int64_t hot, cold, t;
      shards_[i].Sizes(&hot, &cold, &t);
      resident += hot + cold;
      test += t;
      m.hits += shards_[i].hits.load(std::memory_order_relaxed);
      m.misses += shards_[i].misses.load(std::memory_order_relaxed);
    }
    // Estimated bytes of a node with its value, and of a test node.
    m.size = test * 88 + resident * 216;
    m.count = resident;
    return m;
  }

  // Releases every value and stops the release tasks. Panics when a value is still held.
  void Close() {
    if (shards_ == nullptr) return;
    for (int i = 0; i < num_shards_; i++) shards_[i].Close();
    shards_.reset();
    num_shards_ = 0;
  }

  // For tests: the status of the key's node, false when it has none; the cold target.
  bool StatusOf(const K& key, NodeStatus* st) { return GetShard(key).StatusOf(key, st); }
  int64_t ColdTarget(const K& key) { return GetShard(key).ColdTarget(); }

 private:
  struct Value {
    V v{};
    platform::Error err;
    std::atomic<bool> initialized{false};
    std::atomic<int32_t> ref_count{0};

    void WaitInitialized() {
      // acquire: the creator's writes to v and err happen before its release store.
      while (!initialized.load(std::memory_order_acquire)) initialized.wait(false);
    }
    void MarkInitialized() {
      initialized.store(true, std::memory_order_release);
      initialized.notify_all();
    }
  };

  struct Node {
    K key;
    struct Value* value = nullptr;
    Node* next = this;
    Node* prev = this;
    NodeStatus status = NodeStatus::kCold;
    std::atomic<bool> referenced{false};
  };

  class Shard {
   public:
    std::atomic<int64_t> hits{0};
    std::atomic<int64_t> misses{0};

    Shard() = default;
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;

    void Init(int64_t capacity, InitValueFn init, ReleaseValueFn release) {
      capacity_ = capacity;
      cold_target_ = capacity;
      init_ = std::move(init);
      release_ = std::move(release);
      release_loop_ = std::thread([this] { ReleaseLoop(); });
    }

    struct Value* FindOrCreateValue(base::Context* ctx, const K& key) {
      {
        std::shared_lock lk(mu_);
        auto it = nodes_.find(key);
        if (it != nodes_.end() && it->second->value != nullptr) {
          Node* n = it->second;
          struct Value* v = n->value;
          v->ref_count.fetch_add(1, std::memory_order_relaxed);
          if (!n->referenced.load(std::memory_order_relaxed)) {
            n->referenced.store(true, std::memory_order_relaxed);
          }
          lk.unlock();
          hits.fetch_add(1, std::memory_order_relaxed);
          v->WaitInitialized();
          return v;
        }
      }
      struct Value* v;
      {
        std::unique_lock lk(mu_);
        auto it = nodes_.find(key);
        Node* n = it == nodes_.end() ? nullptr : it->second;
        if (n != nullptr && n->value != nullptr) {
          v = n->value;
          v->ref_count.fetch_add(1, std::memory_order_relaxed);
          n->referenced.store(true, std::memory_order_relaxed);
          hits.fetch_add(1, std::memory_order_relaxed);
          lk.unlock();
          v->WaitInitialized();
          return v;
        }
        if (n != nullptr) {
          // A test node: the key was dropped too early, so it comes back hot and the shard
          // keeps more cold entries from now on.
          UnlinkNode(n);
          cold_target_ = std::min(cold_target_ + 1, capacity_);
          n->referenced.store(false, std::memory_order_relaxed);
          AddNode(n, key, NodeStatus::kHot);
          size_hot_++;
        } else {
          n = new Node();
          AddNode(n, key, NodeStatus::kCold);
          size_cold_++;
        }
        v = new struct Value();
        v->ref_count.store(2, std::memory_order_relaxed);  // the node's and the caller's
        n->value = v;
        misses.fetch_add(1, std::memory_order_relaxed);
      }
      ValueRef ref(this, v);
      platform::Error err = init_(ctx, key, ref);
      v->err = err;
      if (err) {
        std::unique_lock lk(mu_);
        auto it = nodes_.find(key);
        if (it != nodes_.end() && it->second->value == v) {
          Node* n = it->second;
          UnlinkNode(n);
          ClearNode(n);
          delete n;
        }
        v->MarkInitialized();
      } else {
        v->MarkInitialized();
      }
      return v;
    }

    void UnrefValue(struct Value* v) {
      // acq_rel: every holder's use of the value happens before its release.
      if (v->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) Send(v);
    }

    void Evict(const K& key) {
      struct Value* v = nullptr;
      {
        std::unique_lock lk(mu_);
        auto it = nodes_.find(key);
        if (it == nodes_.end()) return;
        Node* n = it->second;
        UnlinkNode(n);
        v = std::exchange(n->value, nullptr);
        delete n;
      }
      if (v == nullptr) return;
      if (v->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        platform::Panicf("element has outstanding references");
      }
      ReleaseNow(v);
    }

    std::vector<K> EvictAll(const std::function<bool(const K&)>& pred) {
      std::vector<K> keys;
      {
        std::shared_lock lk(mu_);
        if (Node* start = hand_hot_; start != nullptr) {
          Node* n = start;
          do {
            if (pred(n->key)) keys.push_back(n->key);
            n = n->next;
          } while (n != start);
        }
      }
      for (const K& k : keys) Evict(k);
      return keys;
    }

    void Close() {
      std::unique_lock lk(mu_);
      while (hand_hot_ != nullptr) {
        Node* n = hand_hot_;
        if (struct Value* v = std::exchange(n->value, nullptr)) {
          if (v->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            platform::Panicf("element has outstanding references");
          }
          Send(v);
        }
        UnlinkNode(n);
        delete n;
      }
      nodes_.clear();
      hand_hot_ = hand_cold_ = hand_test_ = nullptr;
      {
        std::lock_guard q(queue_mu_);
        queue_closed_ = true;
      }
      queue_cv_.notify_all();
      release_loop_.join();
    }

    void Sizes(int64_t* hot, int64_t* cold, int64_t* test) {
      std::shared_lock lk(mu_);
      *hot = size_hot_;
      *cold = size_cold_;
      *test = size_test_;
    }

    bool StatusOf(const K& key, NodeStatus* st) {
      std::shared_lock lk(mu_);
      auto it = nodes_.find(key);
      if (it == nodes_.end()) return false;
      *st = it->second->status;
      return true;
    }
    int64_t ColdTarget() {
      std::shared_lock lk(mu_);
      return cold_target_;
    }

   private:
    static constexpr size_t kReleaseQueueSize = 100;

    int64_t& SizeOf(NodeStatus s) {
      switch (s) {
        case NodeStatus::kHot:
          return size_hot_;
        case NodeStatus::kCold:
          return size_cold_;
        case NodeStatus::kTest:
          break;
      }
      return size_test_;
    }

    void AddNode(Node* n, const K& key, NodeStatus status) {
      n->key = key;
      n->status = status;
      while (size_hot_ + size_cold_ >= capacity_ && hand_cold_ != nullptr) RunHandCold();
      nodes_[key] = n;
      if (hand_hot_ == nullptr) {
        hand_hot_ = hand_cold_ = hand_test_ = n;
        n->next = n->prev = n;
      } else {
        n->prev = hand_hot_->prev;
        n->next = hand_hot_;
        hand_hot_->prev->next = n;
        hand_hot_->prev = n;
      }
      if (hand_cold_ == hand_hot_) hand_cold_ = hand_cold_->prev;
    }

    void UnlinkNode(Node* n) {
      nodes_.erase(n->key);
      SizeOf(n->status)--;
      if (n == hand_hot_) hand_hot_ = hand_hot_->prev;
      if (n == hand_cold_) hand_cold_ = hand_cold_->prev;
      if (n == hand_test_) hand_test_ = hand_test_->prev;
      if (n->next == n) {
        hand_hot_ = hand_cold_ = hand_test_ = nullptr;
      } else {
        n->prev->next = n->next;
        n->next->prev = n->prev;
      }
      n->next = n->prev = n;
    }

    void ClearNode(Node* n) {
      if (struct Value* v = std::exchange(n->value, nullptr)) UnrefValue(v);
    }

    void RunHandCold() {
      Node* n = hand_cold_;
      if (n->status == NodeStatus::kCold) {
        if (n->referenced.load(std::memory_order_relaxed)) {
          n->referenced.store(false, std::memory_order_relaxed);
          n->status = NodeStatus::kHot;
          size_cold_--;
          size_hot_++;
        } else {
          ClearNode(n);
          n->status = NodeStatus::kTest;
          size_cold_--;
          size_test_++;
          while (capacity_ < size_test_ && hand_test_ != nullptr) RunHandTest();
        }
      }
      if (hand_cold_ != nullptr) hand_cold_ = hand_cold_->next;
      while (size_hot_ >= capacity_ - cold_target_ && hand_hot_ != nullptr) RunHandHot();
    }

    void RunHandHot() {
      if (hand_test_ == hand_hot_ && hand_test_ != nullptr) {
        RunHandTest();
        if (hand_hot_ == nullptr) return;
      }
      Node* n = hand_hot_;
      if (n->status == NodeStatus::kHot) {
        if (n->referenced.load(std::memory_order_relaxed)) {
          n->referenced.store(false, std::memory_order_relaxed);
        } else {
          n->status = NodeStatus::kCold;
          size_hot_--;
          size_cold_++;
        }
      }
      hand_hot_ = hand_hot_->next;
    }

    void RunHandTest() {
      if (size_cold_ > 0 && hand_cold_ == hand_test_ && hand_cold_ != nullptr) {
        RunHandCold();
        if (hand_test_ == nullptr) return;
      }
      Node* n = hand_test_;
      if (n->status == NodeStatus::kTest) {
        cold_target_ = std::max<int64_t>(cold_target_ - 1, 0);
        UnlinkNode(n);
        ClearNode(n);
        delete n;
      }
      if (hand_test_ != nullptr) hand_test_ = hand_test_->next;
    }

    // Hands a value nobody holds to the release task; waits while 100 are queued.
    void Send(struct Value* v) {
      std::unique_lock q(queue_mu_);
      queue_cv_.wait(q, [&] { return queue_.size() < kReleaseQueueSize; });
      queue_.push_back(v);
      queue_cv_.notify_all();
    }

    void ReleaseNow(struct Value* v) {
      v->WaitInitialized();
      if (!v->err) release_(&v->v);
      delete v;
    }

    void ReleaseLoop() {
      for (;;) {
        struct Value* v;
        {
          std::unique_lock q(queue_mu_);
          queue_cv_.wait(q, [&] { return !queue_.empty() || queue_closed_; });
          if (queue_.empty()) return;
          v = queue_.front();
          queue_.pop_front();
          queue_cv_.notify_all();
        }
        ReleaseNow(v);
      }
    }

    int64_t capacity_ = 0;
    InitValueFn init_;
    ReleaseValueFn release_;

    platform::sync::RWMutex mu_;
    // Guarded by mu_.
    std::unordered_map<K, Node*, Hash> nodes_;
    Node* hand_hot_ = nullptr;
    Node* hand_cold_ = nullptr;
    Node* hand_test_ = nullptr;
    int64_t cold_target_ = 0;
    int64_t size_hot_ = 0, size_cold_ = 0, size_test_ = 0;

    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<struct Value*> queue_;  // guarded by queue_mu_
    bool queue_closed_ = false;        // guarded by queue_mu_
    std::thread release_loop_;
  };

  Shard& GetShard(const K& key) const { return shards_[key.Shard(num_shards_)]; }

  int num_shards_ = 0;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace varnel::genericcache
