// The connection pool against a real broker: its size limit, reuse of returned
// connections without their subscriptions, and replacement of a lost connection.
#include "quop/transport/mqtt_conn_pool.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/transport_fixture.h"

namespace quop {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

class PoolTest : public testsupport::MosquittoTest {
 protected:
  // Client identifiers are built from the "pool-test" prefix; the "ignored" text in the
  // configuration does not appear in them.
  std::shared_ptr<MqttConnectionPool> Pool(std::size_t maxSize) {
    return NewMqttConnectionPool(testsupport::TestConfigs(broker.Uri(), "ignored"), "pool-test", maxSize);
  }
};

TEST_F(PoolTest, LendsUpToMaxSizeThenFailsWithTooManyConnections) {
  LogCapture log;
  auto pool = Pool(2);
  // Neither connection is returned during the test, since a returned one could be lent again and
  // the limit would not be reached.
  auto a = pool->BorrowConnection();
  auto b = pool->BorrowConnection();
  for (const auto& lent : {a, b}) {
    ASSERT_FALSE(lent.Err) << lent.Err->Text();
    ASSERT_TRUE(lent.Transport);
    EXPECT_TRUE(lent.Transport->IsConnected());
    EXPECT_GE(lent.Id, 0);
    // The client identifier is the prefix, an underscore and the id.
    EXPECT_EQ(lent.Transport->ClientID(), "pool-test_" + std::to_string(lent.Id));
  }
  EXPECT_NE(a.Id, b.Id);

  // The failed result has Id 0, which would pass the id check above, so a caller must look at Err
  // and not at Id.
  auto c = pool->BorrowConnection();
  ASSERT_TRUE(c.Err);
  EXPECT_EQ(c.Err->Code(), ErrorCode::PoolFull);
  EXPECT_EQ(c.Err->Text(), "too many connections");
  EXPECT_EQ(c.Id, 0);
  EXPECT_FALSE(c.Transport);
  EXPECT_TRUE(log.Contains("<mq-pool> Too many connections"));
  EXPECT_EQ(pool->Size(), 2u);
}

TEST_F(PoolTest, ReturnedConnectionIsLentAgainWithoutItsSubscriptions) {
  LogCapture log;
  auto pool = Pool(2);
  auto lent = pool->BorrowConnection();
  ASSERT_FALSE(lent.Err);
  auto ch = std::make_shared<MessageCh>(10);
  // Returning the connection clears its subscriptions but not this registration: the same channel
  // receives again below without being registered anew.
  lent.Transport->RegisterChannel("probe", ch);
  ASSERT_TRUE(lent.Transport->Subscribe("pt:j1/mt:evt/#"));

  pool->ReturnConnection(lent.Id);
  EXPECT_TRUE(log.Contains("Connection " + std::to_string(lent.Id) + " returned to pool."));
  auto again = pool->BorrowConnection();
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(again.Id, lent.Id);
  EXPECT_EQ(again.Transport, lent.Transport);
  EXPECT_TRUE(again.Transport->Subscriptions().empty());

  // The broker delivers nothing of the old subscription any more.
  testsupport::MqttPeer peer(broker.Uri());
  // The event goes out before the command, so with the old subscription still active it would be
  // first in the channel. Getting the command first proves its absence without waiting for a
  // timeout.
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:app/rn:x/ad:1", R"({"type":"t","serv":"s","val_t":"null"})"));
  ASSERT_TRUE(again.Transport->Subscribe("pt:j1/mt:cmd/#"));
  ASSERT_TRUE(peer.Publish("pt:j1/mt:cmd/rt:app/rn:x/ad:1", R"({"type":"t","serv":"s","val_t":"null"})"));
  auto got = ch->receive_for(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Topic, "pt:j1/mt:cmd/rt:app/rn:x/ad:1");
  EXPECT_EQ(pool->Size(), 1u);
}

TEST_F(PoolTest, DisconnectedIdleConnectionIsReplacedAndKept) {
  auto pool = Pool(3);
  auto lent = pool->BorrowConnection();
  ASSERT_FALSE(lent.Err);
  lent.Transport->Stop();
  pool->ReturnConnection(lent.Id);
  pool->ReturnConnection(lent.Id == 7 ? 8 : 7);  // not in the pool: ignored

  // The stopped connection is not lent again but still counts, so the new one brings the size to
  // 2, within the limit of 3.
  auto fresh = pool->BorrowConnection();
  ASSERT_FALSE(fresh.Err);
  EXPECT_NE(fresh.Id, lent.Id);
  EXPECT_TRUE(fresh.Transport->IsConnected());
  EXPECT_EQ(pool->Size(), 2u);
}

TEST_F(PoolTest, ConnectionThatFailsToStartIsLentWithItsErrorAndStays) {
  const std::string uri = broker.Uri();
  broker.Stop();
  auto pool = NewMqttConnectionPool(testsupport::TestConfigs(uri, ""), "pool-down", 2);
  auto lent = pool->BorrowConnection();
  // A failed start yields both an error and a transport, so a non-null transport does not mean a
  // usable connection. It also takes up a place in the pool.
  ASSERT_TRUE(lent.Err);
  EXPECT_TRUE(lent.Transport);
  EXPECT_FALSE(lent.Transport->IsConnected());
  EXPECT_EQ(pool->Size(), 1u);
}

TEST_F(PoolTest, FullPoolOfFailedStartsRecoversOnceTheBrokerIsBack) {
  broker.Stop();
  auto pool = Pool(2);
  // Three borrows on two places with nothing returned: the third must still report a failed start,
  // because connections that did not start do not make the pool count as full.
  for (int i = 0; i < 3; ++i) {
    auto failed = pool->BorrowConnection();
    ASSERT_TRUE(failed.Err) << i;
    EXPECT_NE(failed.Err->Code(), ErrorCode::PoolFull) << failed.Err->Text();
  }
  EXPECT_EQ(pool->Size(), 2u);

  broker.Start();
  std::vector<BorrowedConnection> lent;
  // Both places become usable again without any ReturnConnection call, and the size stays at 2.
  for (int i = 0; i < 2; ++i) {
    lent.push_back(pool->BorrowConnection());
    ASSERT_FALSE(lent.back().Err) << lent.back().Err->Text();
    EXPECT_TRUE(lent.back().Transport->IsConnected());
  }
  EXPECT_NE(lent[0].Id, lent[1].Id);
  EXPECT_EQ(pool->Size(), 2u);
}

}  // namespace
}  // namespace quop
