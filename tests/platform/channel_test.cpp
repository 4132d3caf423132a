#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndReportsDisconnectAfterDrain) {
  auto [tx, rx] = chan::channel<int>();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), chan::RecvError::Disconnected);
}

TEST(Channel, CopiedSendersKeepItConnected) {
  auto [tx, rx] = chan::channel<int>();
  auto tx2 = tx;
  tx.reset();
  EXPECT_EQ(rx.try_recv().error(), chan::RecvError::Empty);
  EXPECT_EQ(rx.recv_for(10ms).error(), chan::RecvError::Timeout);
  tx2.reset();
  EXPECT_EQ(rx.recv_for(10ms).error(), chan::RecvError::Disconnected);
}

TEST(Channel, SendFailsWithValueWhenReceiverGone) {
  auto [tx, rx] = chan::channel<std::string>();
  rx.close();
  auto r = tx.send("kept");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "kept");
  EXPECT_FALSE(tx.connected());
}

TEST(Channel, ManySendersOneReceiver) {
  auto [tx, rx] = chan::channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < 1000; ++i) (void)tx.send(t * 1000 + i);
    });
  tx.reset();
  std::vector<int> last(4, -1);
  int n = 0;
  while (auto v = rx.recv()) {
    int t = *v / 1000;
    EXPECT_GT(*v, last[t]);  // per-sender order holds
    last[t] = *v;
    ++n;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(n, 4000);
}

TEST(Channel, RecvWakesOnLastSenderDropFromAnotherThread) {
  auto [tx, rx] = chan::channel<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.reset();
  });
  EXPECT_EQ(rx.recv(), std::nullopt);
  t.join();
}

TEST(Channel, CloseAndTakeHandsBackTheQueueInOrderAndRefusesLaterSends) {
  auto [tx, rx] = chan::channel<int>();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  auto taken = rx.close_and_take();
  EXPECT_EQ(std::vector<int>(taken.begin(), taken.end()), (std::vector<int>{1, 2}));
  auto refused = tx.send(3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 3);
  EXPECT_FALSE(tx.connected());
}
