/*
 * Fans each published message out to the bounded queues of its channel's subscribers. Publish
 * checks its arguments, builds one message and offers it to every queue under a shared lock on the
 * channel map, while Subscribe and Cancel change that map under the exclusive lock. Locks are
 * taken in one order, the broker's and then the subscriber's; the consuming calls take only the
 * latter. Losses are counted per subscriber and reported by a later Offer, so a slow consumer does
 * not hold up a publisher.
 */
#include "internal/pubsub/broker.h"

#include <chrono>

#include "internal/dberr/dberr.h"
#include "internal/record/value.h"
#include "platform/text/text.h"

namespace korvane::pubsub {
namespace {

using dberr::Kind;

// Characters of s, decoding UTF-8; a byte that starts no valid sequence counts as one.
size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    auto c = static_cast<uint8_t>(s[i]);
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 1;
    // At the end of s substr returns fewer bytes, so a cut-off sequence fails the check and its
    // lead byte counts alone: "\xc3\xa9" is one character, and so is a lone "\xc3".
    if (len > 1 && !platform::text::ValidUTF8(s.substr(i, len))) len = 1;
    i += len;
  }
  return n;
}

}  // namespace

Message Subscriber::Next(const platform::sync::Context& ctx) {
  // The callback takes mu_ before notifying. The waiter holds mu_ from its check of ctx until the
  // wait releases it, so a cancellation cannot slip in between and leave it asleep.
  uint64_t id = ctx.AfterFunc([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  Message m;
  {
    std::unique_lock lock(mu_);
    auto deadline = ctx.Deadline();
    // Rechecks after every wake-up, since wake-ups may be spurious or another call may have
    // emptied the queue.
    while (queue_.empty() && !ctx.Done()) {
      if (deadline) {
        cv_.wait_until(lock, *deadline);
      } else {
        cv_.wait(lock);
      }
    }
    // A queued message is returned even when ctx is already done; nullptr means the queue was
    // empty.
    if (!queue_.empty()) {
      m = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  // Runs after mu_ is released, because the callback needs mu_ too.
  if (id != 0) ctx.StopAfterFunc(id);
  return m;
}

Message Subscriber::TryNext() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return nullptr;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

size_t Subscriber::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool Subscriber::Offer(const Message& m) {
  std::lock_guard lock(mu_);
  // A pending notice goes in ahead of m and uses a slot of its own. With 1023 queued and 5 lost,
  // the notice "5" fills the queue, m is lost and the count restarts at 1.
  if (dropped_ > 0) {
    if (queue_.size() >= kQueueCapacity) {
      dropped_++;
      return false;
    }
    auto notice = std::make_shared<pb::ChannelMessage>();
    // Channel and time come from m, the message that triggered the notice, even if the lost ones
    // belonged to other channels.
    notice->set_channel(m->channel());
    notice->set_text(std::to_string(dropped_));
    notice->set_time(m->time());
    notice->set_dropped(true);
    queue_.push_back(std::move(notice));
    dropped_ = 0;
    cv_.notify_one();
  }
  if (queue_.size() >= kQueueCapacity) {
    dropped_++;
    return false;
  }
  queue_.push_back(m);
  cv_.notify_one();
  return true;
}

// The returned views point into the caller's string and are valid only as long as it is.
// Everything after the first dot is the name, so "a.b.c" yields "b.c", which the name rules
// refuse.
Result<std::pair<std::string_view, std::string_view>> SplitChannel(std::string_view channel) {
  size_t dot = channel.find('.');
  if (dot == std::string_view::npos) {
    return platform::Unexpected(dberr::New(Kind::InvalidArgument, "INVALID_NAME",
                                           "channel %s must be <namespace>.<name>",
                                           platform::text::Quote(channel).c_str()));
  }
  std::string_view ns = channel.substr(0, dot), name = channel.substr(dot + 1);
  if (Error err = record::ValidateName("namespace", ns); err) return platform::Unexpected(err);
  if (Error err = record::ValidateName("channel", name); err) return platform::Unexpected(err);
  return std::make_pair(ns, name);
}

Broker::Broker()
    : Broker([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      }) {}

Broker::Broker(std::function<int64_t()> now_ms) : now_ms_(std::move(now_ms)) {}

Result<int> Broker::Publish(std::string_view channel, std::string_view text,
                            std::string_view sender) {
  if (auto split = SplitChannel(channel); !split.has_value()) {
    return platform::Unexpected(split.error());
  }
  if (text.size() > kMaxText || !platform::text::ValidUTF8(text)) {
    return platform::Unexpected(dberr::New(Kind::InvalidArgument, "INVALID_VALUE",
                                           "a message is at most %zu bytes of UTF-8 text",
                                           kMaxText));
  }
  // The sender limit is in characters while the text limit is in bytes: 64 two-byte letters pass
  // here.
  if (!platform::text::ValidUTF8(sender) || CountChars(sender) > kMaxSender) {
    return platform::Unexpected(dberr::New(Kind::InvalidArgument, "INVALID_VALUE",
                                           "sender is at most %zu characters", kMaxSender));
  }
  auto msg = std::make_shared<pb::ChannelMessage>();
  msg->set_channel(std::string(channel));
  msg->set_text(std::string(text));
  msg->set_sender(std::string(sender));
  // Read before the lock, so messages from parallel publishers may be queued in a different order
  // than their times.
  msg->set_time(now_ms_());
  Message m = std::move(msg);
  int delivered = 0;
  // Held through the offers and the notify calls. Once Cancel has the exclusive lock, no notify of
  // that subscriber is still running.
  std::shared_lock lock(mu_);
  auto it = subs_.find(std::string(channel));
  if (it == subs_.end()) return 0;
  for (const auto& sub : it->second) {
    if (sub->Offer(m)) delivered++;
    // Read without the subscriber's lock: it is set before the subscriber enters the map and not
    // changed afterwards.
    if (sub->notify_) sub->notify_();
  }
  return delivered;
}

Result<Subscription> Broker::Subscribe(const std::vector<std::string>& channels,
                                       std::function<void()> notify) {
  if (channels.empty() || channels.size() > kMaxChannels) {
    return platform::Unexpected(dberr::New(Kind::InvalidArgument, "LIMIT_EXCEEDED",
                                           "subscribe to 1 to %zu channels", kMaxChannels));
  }
  // Every name is checked before anything is registered, so one bad name leaves no partial
  // subscription.
  for (const std::string& c : channels) {
    if (auto split = SplitChannel(c); !split.has_value()) {
      return platform::Unexpected(split.error());
    }
  }
  auto sub = std::make_shared<Subscriber>();
  sub->channels_ = channels;
  sub->notify_ = std::move(notify);
  {
    std::unique_lock lock(mu_);
    for (const std::string& c : channels) subs_[c].insert(sub);
  }
  // The cancel function does not keep the subscriber alive, but subs_ does: until cancel is called
  // it stays registered, even if the Subscription is dropped.
  std::weak_ptr<Subscriber> weak = sub;
  return Subscription{sub, [this, weak] {
                        if (auto s = weak.lock()) Cancel(s);
                      }};
}

void Broker::Cancel(const std::shared_ptr<Subscriber>& sub) {
  std::unique_lock lock(mu_);
  for (const std::string& c : sub->channels_) {
    auto it = subs_.find(c);
    // Covers a second cancel and a name listed twice, where the first pass may already have
    // removed the channel.
    if (it == subs_.end()) continue;
    it->second.erase(sub);
    // Dropping empty sets keeps Channels a count of channels with subscribers.
    if (it->second.empty()) subs_.erase(it);
  }
}

size_t Broker::Channels() const {
  std::shared_lock lock(mu_);
  return subs_.size();
}

}  // namespace korvane::pubsub
