// Publish/subscribe: a message published to a channel ("<namespace>.<name>") is handed at once
// to every current subscriber of that channel and kept nowhere else. Delivery is at most once:
// a subscriber whose queue is full loses messages, and the next message that gets through is
// preceded by a notice (`dropped` set, `text` the decimal count) of every message lost since
// the previous notice, whatever their channels.
//
// Callers check the caller's right to a channel before publishing or subscribing; the broker
// knows nothing of tokens.
//
// Thread-safety: publishers of any channel run in parallel and never wait for a consumer;
// Subscribe and cancel wait for running publications. A Subscriber is read by one consuming
// task. The broker must outlive its subscriptions' cancel functions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "korvane/v1/messages.pb.h"
#include "platform/errors/errors.h"
#include "platform/sync/sync.h"

namespace korvane::pubsub {

namespace pb = ::korvane::v1;
using platform::Error;
using platform::Result;

inline constexpr size_t kMaxText = 65536;
inline constexpr size_t kMaxSender = 64;  // characters
inline constexpr size_t kMaxChannels = 100;
inline constexpr size_t kQueueCapacity = 1024;

using Message = std::shared_ptr<const pb::ChannelMessage>;

// One subscription's queue.
class Subscriber {
 public:
  Subscriber() = default;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // The next queued message; waits until one is queued or ctx is done (then nullptr).
  Message Next(const platform::sync::Context& ctx);
  // The next queued message, or nullptr at once.
  Message TryNext();
  size_t Queued() const;

 private:
  friend class Broker;

  // Puts m without waiting, preceded by a drop notice when messages were lost; false when
  // the queue is full (m is then counted as lost).
  bool Offer(const Message& m);

  // Called after each message queued (also when it was lost to a full queue), outside mu_.
  std::function<void()> notify_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;  // at most kQueueCapacity
  int64_t dropped_ = 0;        // lost since the last notice that got through
  std::vector<std::string> channels_;
};

struct Subscription {
  std::shared_ptr<Subscriber> subscriber;
  // Ends the subscription; queued messages stay readable. Calling it again changes nothing.
  std::function<void()> cancel;
};

// Splits "<namespace>.<name>" at its first dot and checks both parts with the name rules.
Result<std::pair<std::string_view, std::string_view>> SplitChannel(std::string_view channel);

class Broker {
 public:
  // Stamps messages with the system clock.
  Broker();
  // Stamps messages with now_ms() (Unix milliseconds).
  explicit Broker(std::function<int64_t()> now_ms);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The number of subscribers the message was handed to.
  Result<int> Publish(std::string_view channel, std::string_view text, std::string_view sender);
  // Subscribes to 1 to 100 channels; a name listed twice counts once. notify, when given, is
  // called on the publishing thread after each message offered to the subscriber (queued or
  // lost): for consumers that wait without a thread of their own. It must return quickly, must
  // not publish, subscribe or cancel, and is called outside the subscriber's lock.
  Result<Subscription> Subscribe(const std::vector<std::string>& channels,
                                 std::function<void()> notify = {});

  // Channels with at least one subscriber (for tests and metrics).
  size_t Channels() const;

 private:
  void Cancel(const std::shared_ptr<Subscriber>& sub);

  std::function<int64_t()> now_ms_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unordered_set<std::shared_ptr<Subscriber>>> subs_;
};

}  // namespace korvane::pubsub
