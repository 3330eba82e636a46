/*
 * Exercises Channel<int> in its buffered form and, with capacity zero, as a hand-off between two
 * threads. Plain calls check return values and timeouts; threaded cases run one side in a jthread
 * and read what it wrote after joining it, or through an atomic. A closed channel still yields
 * what was buffered, then nullopt.
 */
#include "quop/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/wait.h"

namespace quop {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BufferedKeepsOrderAndBound) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.send_for(2, 10ms));
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_FALSE(ch.send_for(3, 20ms));
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.receive_for(10ms), 2);
  EXPECT_EQ(ch.receive_for(10ms), std::nullopt);
}

TEST(Channel, CloseDrainsThenEndsAndRefusesSends) {
  Channel<int> ch(3);
  ch.send(1);
  ch.close();
  EXPECT_FALSE(ch.send(2));
  EXPECT_FALSE(ch.try_send(2));
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(Channel, CloseWakesBlockedReceiverAndSender) {
  Channel<int> empty(1);
  Channel<int> full(1);
  full.send(0);
  std::atomic<int> woken = 0;
  std::jthread receiver([&] { if (!empty.receive()) ++woken; });
  std::jthread sender([&] { if (!full.send(1)) ++woken; });
  testsupport::LetTimePass(20ms);  // both block first
  empty.close();
  full.close();
  receiver.join();
  sender.join();
  EXPECT_EQ(woken, 2);
}

TEST(Channel, HandOffCompletesOnlyWhenTaken) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.try_send(1)) << "nobody is receiving";
  EXPECT_FALSE(ch.send_for(1, 20ms));
  EXPECT_EQ(ch.size(), 0u) << "a timed-out hand-off is withdrawn";

  std::atomic<bool> sent = false;
  std::jthread sender([&] { sent = ch.send(7); });
  EXPECT_TRUE(testsupport::NothingHappensFor(20ms, [&] { return sent.load(); }));
  EXPECT_EQ(ch.receive_for(1s), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, HandOffToWaitingReceiverWithTrySend) {
  Channel<int> ch(0);
  std::optional<int> got;
  std::jthread receiver([&] { got = ch.receive_for(2s); });
  // With capacity zero, try_send succeeds only while a receiver is already waiting, so it is
  // retried until the thread has reached receive_for.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ch.try_send(5); }, 2s));
  receiver.join();
  EXPECT_EQ(got, 5);
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
  Channel<int> ch(4);
  constexpr int kPerProducer = 500;
  // Declared after the channel, so the threads are joined before the channel they refer to is
  // destroyed.
  std::vector<std::jthread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] { for (int i = 1; i <= kPerProducer; ++i) ch.send(i); });
  }
  long sum = 0;
  // A lost item turns into 0 after the timeout, so the sum falls short instead of the test
  // hanging. The expected total is 3 * 500 * 501 / 2 = 375750.
  for (int i = 0; i < 3 * kPerProducer; ++i) sum += ch.receive_for(5s).value_or(0);
  EXPECT_EQ(sum, 3L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace quop
