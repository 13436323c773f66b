/*
 * Tests the bounded channel through its public handles. Copies of Sender and Receiver each count
 * as a side, and release() drops one. recv() keeps handing out queued values after the last sender
 * is gone, then yields nullopt, and send() fails once no receiver is left. A full queue blocks a
 * sender until a recv makes room or the last receiver goes. Many threads see each value exactly
 * once and in each sender's order, and an owned BoundedChannel has its sides counted by hand.
 */
#include "engine/common/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

TEST(Channel, ReceiversEndOnlyOnceEverySenderIsGoneAndTheQueueIsDrained) {
  auto [sender, receiver] = bounded_channel<int>(4);
  {
    // The copy is a second sender side, so releasing the original below does not end the channel.
    Sender<int> second = sender;
    EXPECT_TRUE(second.send(1));
    sender.release();
    EXPECT_FALSE(sender.send(9));  // a released side sends nothing
    EXPECT_TRUE(second.send(2));
  }
  // Both senders are gone, but the queue still holds two values.
  EXPECT_EQ(receiver.recv(), 1);
  EXPECT_EQ(receiver.recv(), 2);
  // Asking again after the end still gives nullopt: an ended, drained channel stays ended.
  EXPECT_EQ(receiver.recv(), std::nullopt);
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(Channel, SendersFailOnceEveryReceiverIsGoneAndQueuedValuesAreReleased) {
  auto [sender, receiver] = bounded_channel<std::shared_ptr<int>>(4);
  auto value = std::make_shared<int>(7);
  Receiver<std::shared_ptr<int>> copy = receiver;
  EXPECT_TRUE(sender.send(value));
  receiver.release();
  EXPECT_TRUE(sender.send(value));  // one receiver is still there
  // Three owners of the pointee: the test's own `value` and the two copies waiting in the queue.
  EXPECT_EQ(value.use_count(), 3);
  copy.release();
  EXPECT_EQ(value.use_count(), 1);  // the last receiver dropped what was queued
  // The failed send must not keep the value either, as the count of one just below shows.
  EXPECT_FALSE(sender.send(value));
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, AFullQueueBlocksTheSenderUntilARecvMakesRoom) {
  auto [sender, receiver] = bounded_channel<int>(2);
  ASSERT_TRUE(sender.send(0));
  ASSERT_TRUE(sender.send(1));
  std::atomic<bool> third_sent{false};
  std::thread producer([&, &sender = sender] {
    EXPECT_TRUE(sender.send(2));
    third_sent = true;
  });
  // Capacity 2 already holds 0 and 1, so after this pause the third send should still be waiting;
  // the check depends on the producer being blocked, not on exact timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third_sent);
  EXPECT_EQ(receiver.queued(), 2u);
  // This recv frees one slot, which lets the blocked send finish, so the join below returns.
  EXPECT_EQ(receiver.recv(), 0);
  producer.join();
  EXPECT_TRUE(third_sent);
  EXPECT_EQ(receiver.recv(), 1);
  EXPECT_EQ(receiver.recv(), 2);
}

TEST(Channel, ASenderBlockedOnAFullQueueFailsWhenTheLastReceiverGoes) {
  auto [sender, receiver] = bounded_channel<int>(1);
  ASSERT_TRUE(sender.send(0));
  // With capacity 1 already holding 0, this send blocks until the receiver is released below, and
  // only then returns false.
  std::thread producer([&sender = sender] { EXPECT_FALSE(sender.send(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  receiver.release();
  producer.join();
}

TEST(Channel, ManySendersAndReceiversDeliverEveryValueExactlyOnceInEachSendersOrder) {
  constexpr int kSenders = 4, kReceivers = 3, kPerSender = 2000;
  std::vector<std::vector<int>> received(kReceivers);
  {
    auto [sender, receiver] = bounded_channel<int>(8);
    std::vector<std::thread> threads;
    for (int r = 0; r < kReceivers; ++r) {
      // Each thread owns its own Receiver copy and loops until recv yields nullopt, that is until
      // every sender copy is gone and the queue is empty.
      threads.emplace_back([r, rx = receiver, &received] {
        while (auto v = rx.recv()) received[r].push_back(*v);
      });
    }
    // The original receiver is dropped so that only the thread copies keep the channel open for
    // senders.
    receiver.release();
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([s, tx = sender] {
        // The value encodes its sender as v / kPerSender and its order as the remainder; sender
        // 2's fifth value is 2 * 2000 + 4 = 4004.
        for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.send(s * kPerSender + i));
      });
    }
    sender.release();  // the receivers end once the sending threads' copies are gone
    for (auto& t : threads) t.join();
  }
  std::vector<int> all;
  for (const auto& got : received) {
    // Each receiver sees every sender's values in the order they were sent.
    std::vector<int> last(kSenders, -1);
    for (int v : got) {
      // Values of one sender must rise within each receiver's list, even though they are spread
      // over several receivers.
      EXPECT_GT(v, last[v / kPerSender]);
      last[v / kPerSender] = v;
    }
    all.insert(all.end(), got.begin(), got.end());
  }
  // Sorted, the union must be exactly 0 to 7999, so no value was lost or delivered twice.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kSenders * kPerSender});
  for (int i = 0; i < kSenders * kPerSender; ++i) EXPECT_EQ(all[i], i);
}

TEST(Channel, AnOwnedChannelCountsItsSidesByHandAndToleratesASecondClose) {
  BoundedChannel<int> channel(2);
  // After this call there are two sender sides, which is why the third close below is one too
  // many.
  channel.add_sender();
  ASSERT_TRUE(channel.send(1));
  channel.close_sender();
  channel.close_sender();
  channel.close_sender();  // more closes than sides: no effect
  EXPECT_EQ(channel.recv(), 1);
  EXPECT_EQ(channel.recv(), std::nullopt);
  // Closing the receiver twice is tolerated as well; afterwards send fails.
  channel.close_receiver();
  channel.close_receiver();
  EXPECT_FALSE(channel.send(2));
  // A requested capacity of 0 comes out as 1.
  EXPECT_EQ(BoundedChannel<int>(0).capacity(), 1u);
}

}  // namespace
}  // namespace vantrel
