/*
 * Tests the broker through its public calls: delivery counts, drop notices, argument limits,
 * cancelling, the notify callback, waiting and races. Most tests publish through Published, which
 * fails the test on a refusal and returns the number of queues reached; Refusal turns an error
 * into one string so that reason and message are compared together. Full queues are produced by
 * publishing kQueueCapacity messages without reading, and threads appear only where waiting or
 * racing is the subject.
 */
#include "internal/pubsub/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/dberr/dberr.h"
#include "platform/testutil/testutil.h"

namespace korvane::pubsub {
namespace {

// Database errors become "REASON: message"; any other error falls back to its plain message.
std::string Refusal(const Error& err) {
  auto e = dberr::As(err);
  return e ? e->reason + ": " + e->msg : err.Message();
}

template <class T>
std::string Refusal(const Result<T>& r) {
  return r.has_value() ? "" : Refusal(r.error());
}

// Returns -1 for a refused publish, a value no real delivery count can equal.
int Published(Broker& b, std::string_view channel, std::string_view text = "hi") {
  auto r = b.Publish(channel, text, "srv");
  EXPECT_OK(r) << Refusal(r);
  return r.value_or(-1);
}

TEST(BrokerTest, SlowSubscriberGetsDropNotices) {
  Broker b([] { return int64_t{42}; });
  auto s1 = b.Subscribe({"game.chat"});
  auto s2 = b.Subscribe({"game.chat"});
  auto slow = b.Subscribe({"game.chat", "game.other"});
  ASSERT_TRUE(s1 && s2 && slow);
  // Only slow listens to game.other, so its queue fills up while those of s1 and s2 stay empty.
  for (size_t i = 0; i < kQueueCapacity; i++) ASSERT_EQ(Published(b, "game.other"), 1);
  // Reaches s1 and s2; slow counts its first loss.
  EXPECT_EQ(Published(b, "game.chat", "lost"), 2);

  // Room for one: the notice takes it and the message offered now is lost too.
  ASSERT_NE(slow->subscriber->TryNext(), nullptr);
  EXPECT_EQ(Published(b, "game.chat", "lost too"), 2);
  // Room for two: a notice of the one lost since, then the message.
  ASSERT_NE(slow->subscriber->TryNext(), nullptr);
  ASSERT_NE(slow->subscriber->TryNext(), nullptr);
  ASSERT_NE(slow->subscriber->TryNext(), nullptr);
  // All three receive it: slow now has room for both its second notice and the message.
  EXPECT_EQ(Published(b, "game.chat", "kept"), 3);

  std::vector<Message> tail;
  while (Message m = slow->subscriber->TryNext()) tail.push_back(m);
  ASSERT_GE(tail.size(), 3u);
  // The queue ends with the notice for "lost", the notice for "lost too" and then "kept". Each
  // notice says 1, not 1 and 2, because the count restarts once a notice is queued.
  Message first = tail[tail.size() - 3];
  EXPECT_TRUE(first->dropped());
  EXPECT_EQ(first->text(), "1");
  Message notice = tail[tail.size() - 2];
  EXPECT_TRUE(notice->dropped());
  EXPECT_EQ(notice->text(), "1");
  // Channel and time are taken from "kept", the message that brought the notice along; the sender
  // stays unset.
  EXPECT_EQ(notice->channel(), "game.chat");
  EXPECT_EQ(notice->time(), 42);
  EXPECT_TRUE(notice->sender().empty());
  EXPECT_EQ(tail.back()->text(), "kept");
  EXPECT_FALSE(tail.back()->dropped());
  EXPECT_EQ(tail.back()->sender(), "srv");
}

TEST(BrokerTest, Limits) {
  Broker b;
  // Exactly at the limit is accepted, and having no subscribers gives 0, not an error.
  EXPECT_EQ(Published(b, "game.chat", std::string(kMaxText, 'x')), 0);
  EXPECT_EQ(Refusal(b.Publish("game.chat", std::string(kMaxText + 1, 'x'), "")),
            "INVALID_VALUE: a message is at most 65536 bytes of UTF-8 text");
  EXPECT_EQ(Refusal(b.Publish("game.chat", "\xff", "")),
            "INVALID_VALUE: a message is at most 65536 bytes of UTF-8 text");
  std::string two_byte = "\xc3\xa9";
  std::string sender;
  // 64 characters in 128 bytes, which shows that the sender limit does not count bytes.
  for (int i = 0; i < 64; i++) sender += two_byte;
  EXPECT_OK(b.Publish("game.chat", "", sender));
  EXPECT_EQ(Refusal(b.Publish("game.chat", "", sender + two_byte)),
            "INVALID_VALUE: sender is at most 64 characters");
  // A cut-off sequence is refused for its encoding, although it is far below the length limit.
  EXPECT_EQ(Refusal(b.Publish("game.chat", "", "\xc3")),
            "INVALID_VALUE: sender is at most 64 characters");

  const std::string rule =
      ": use 1-64 lowercase letters, digits or underscores, starting with a letter";
  EXPECT_EQ(Refusal(b.Publish("nodot", "", "")),
            "INVALID_NAME: channel \"nodot\" must be <namespace>.<name>");
  EXPECT_EQ(Refusal(b.Publish("a.b.c", "", "")),
            "INVALID_NAME: invalid channel name \"b.c\"" + rule);
  EXPECT_EQ(Refusal(b.Publish("Game.chat", "", "")),
            "INVALID_NAME: invalid namespace name \"Game\"" + rule);

  // The limit applies to the list as given, before duplicates merge: 101 copies of one name are
  // refused.
  std::vector<std::string> many(kMaxChannels + 1, "game.chat");
  EXPECT_EQ(Refusal(b.Subscribe(many)), "LIMIT_EXCEEDED: subscribe to 1 to 100 channels");
  EXPECT_EQ(Refusal(b.Subscribe({})), "LIMIT_EXCEEDED: subscribe to 1 to 100 channels");
  // The first name is valid, so the zero channel count below shows that it was not registered
  // ahead of the bad one.
  EXPECT_FALSE(b.Subscribe({"game.chat", "bad"}).has_value());
  EXPECT_EQ(b.Channels(), 0u);
}

TEST(BrokerTest, SubscribeOnceAndCancel) {
  Broker b;
  auto s = b.Subscribe({"game.chat", "game.chat"});
  ASSERT_OK(s);
  // The repeated name still gives one delivery and one queued message.
  EXPECT_EQ(Published(b, "game.chat"), 1);
  EXPECT_EQ(s->subscriber->Queued(), 1u);
  EXPECT_EQ(b.Channels(), 1u);
  s->cancel();
  s->cancel();
  EXPECT_EQ(b.Channels(), 0u);
  EXPECT_EQ(Published(b, "game.chat"), 0);
  // Messages queued before the cancel stay readable.
  EXPECT_NE(s->subscriber->TryNext(), nullptr);
  EXPECT_EQ(s->subscriber->TryNext(), nullptr);
}

TEST(BrokerTest, NotifyFollowsEveryOffer) {
  Broker b;
  // A plain int is enough, because notify runs on the publishing thread, which here is the test's
  // own.
  int notified = 0;
  auto s = b.Subscribe({"game.chat"}, [&] { notified++; });
  ASSERT_OK(s);
  // 1026 publications: 1024 are queued and 2 are lost, yet each one notifies.
  for (size_t i = 0; i < kQueueCapacity + 2; i++) Published(b, "game.chat");
  // Lost messages notify too: the consumer learns of the drop notice to come.
  EXPECT_EQ(notified, static_cast<int>(kQueueCapacity + 2));
  EXPECT_EQ(s->subscriber->Queued(), kQueueCapacity);
  s->cancel();
  Published(b, "game.chat");
  EXPECT_EQ(notified, static_cast<int>(kQueueCapacity + 2));
}

TEST(BrokerTest, NextWaitsForAMessageOrTheContext) {
  Broker b;
  auto s = b.Subscribe({"game.chat"});
  ASSERT_OK(s);
  // The message may arrive before Next is called or while it waits; both orders must return it.
  std::thread publisher([&] {
    while (Published(b, "game.chat", "late") == 0) {
    }
  });
  Message m = s->subscriber->Next(platform::sync::Context::Background());
  publisher.join();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->text(), "late");
  // Empties the queue, since a leftover message would be returned in spite of a cancelled context.
  while (s->subscriber->TryNext() != nullptr) {
  }

  auto ctx = platform::sync::Context::WithCancel(platform::sync::Context::Background());
  // The cancel may land before Next checks the context or during its wait, and either way the
  // result is nullptr.
  std::thread canceller([&] { ctx.Cancel(); });
  EXPECT_EQ(s->subscriber->Next(ctx), nullptr);
  canceller.join();
  // Nobody cancels this one, so the wait has to end through its deadline.
  auto timed = platform::sync::Context::WithTimeout(platform::sync::Context::Background(),
                                                    std::chrono::milliseconds(1));
  EXPECT_EQ(s->subscriber->Next(timed), nullptr);
}

// Publications, subscriptions and cancels racing; run under the thread sanitizer.
TEST(BrokerTest, ConcurrentPublishSubscribeCancel) {
  Broker b;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&] {
      while (!stop.load()) (void)b.Publish("game.chat", "x", "");
    });
  }
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; i++) {
        auto s = b.Subscribe({"game.chat", "game.other"});
        ASSERT_OK(s);
        // Reads while publishers are still adding, so the number of messages found varies and is
        // not checked.
        while (s->subscriber->TryNext() != nullptr) {
        }
        s->cancel();
      }
    });
  }
  // The subscribing threads, at index 3 and up, are joined first, so the publishers keep running
  // through all 600 subscriptions; only then are they told to stop.
  for (size_t i = 3; i < threads.size(); i++) threads[i].join();
  stop = true;
  for (int i = 0; i < 3; i++) threads[i].join();
  // Each subscription was cancelled, so no channel may remain in the map.
  EXPECT_EQ(b.Channels(), 0u);
}

}  // namespace
}  // namespace korvane::pubsub
