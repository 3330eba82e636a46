// The publish window and the packet identifiers it shares with the session's requests,
// without a socket: what goes on the wire when, what waits, what a reconnection sends
// again, and which identifiers stay taken.
#include "quoplib/src/mqtt/publish_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "quoplib/src/mqtt/packet_ids.h"
#include "quoplib/src/mqtt/packets.h"

namespace quop::detail {
namespace {

using mqtt::PacketType;

struct Sent {
  PacketType type;
  std::uint16_t id;
  bool dup;
  int qos;
  std::string payload;
};

// The packets in `bytes`, in order; every byte must belong to a whole packet.
std::vector<Sent> packetsIn(const std::string& bytes) {
  std::vector<Sent> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto decoded = mqtt::Decode(std::string_view(bytes).substr(at), bytes.size());
    EXPECT_EQ(decoded.state, mqtt::Decoded::State::Packet) << "at byte " << at;
    if (decoded.state != mqtt::Decoded::State::Packet) break;
    const auto& p = decoded.packet;
    out.push_back({p.type, p.packetID, p.dup, p.qos, std::string(p.payload)});
    at += decoded.size;
  }
  return out;
}

std::vector<std::uint16_t> idsOf(const std::vector<Sent>& sent) {
  std::vector<std::uint16_t> ids;
  for (const auto& s : sent) ids.push_back(s.id);
  return ids;
}

struct Window {
  PacketIds ids;
  PublishWindow window{ids};

  // Queues `count` messages at `qos` whose payloads are their number from `first`.
  void queue(int count, int qos = 1, int first = 0) {
    for (int i = first; i < first + count; ++i) ASSERT_TRUE(window.Queue("t/x", std::to_string(i), qos));
  }
  std::vector<Sent> fill() {
    std::string out;
    window.Fill(out);
    return packetsIn(out);
  }
  std::vector<Sent> resend() {
    std::string out;
    window.Resend(out);
    return packetsIn(out);
  }
};

TEST(PacketIds, TakesTheNextFreeOneWrapsAfterTheLastAndReportsExhaustion) {
  PacketIds ids;
  EXPECT_EQ(ids.Take(), 1);
  EXPECT_EQ(ids.Take(), 2);
  EXPECT_EQ(ids.Take(), 3);
  ids.Release(2);
  // An identifier just freed is not handed out again at once.
  EXPECT_EQ(ids.Take(), 4);

  std::set<std::uint16_t> taken{1, 3, 4};
  for (int i = 0; i < 65535 - 3; ++i) {
    const auto id = ids.Take();
    ASSERT_NE(id, 0) << "after " << i;
    ASSERT_TRUE(taken.insert(id).second) << "handed out twice: " << id;
  }
  EXPECT_EQ(taken.size(), 65535u);
  EXPECT_EQ(*taken.begin(), 1);
  EXPECT_EQ(*taken.rbegin(), 65535);
  EXPECT_EQ(ids.Take(), 0) << "all taken";

  ids.Release(7);
  ids.Release(3);
  EXPECT_EQ(ids.Take(), 3);  // the search starts over at 1 after the wrap
  EXPECT_EQ(ids.Take(), 7);
  EXPECT_EQ(ids.Take(), 0);

  ids.ReleaseAll();
  EXPECT_FALSE(ids.InUse(3));
  EXPECT_NE(ids.Take(), 0);
}

TEST(PublishWindow, SendsAtMostTheWindowAndMovesTheNextOnAsEachIsAcknowledged) {
  Window w;
  w.queue(PublishWindow::kInflight + 3);
  EXPECT_EQ(w.window.Waiting(), PublishWindow::kInflight + 3);

  const auto first = w.fill();
  ASSERT_EQ(first.size(), PublishWindow::kInflight);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].type, PacketType::Publish);
    EXPECT_EQ(first[i].payload, std::to_string(i)) << "oldest first";
    EXPECT_FALSE(first[i].dup);
  }
  EXPECT_EQ(w.window.InFlight(), PublishWindow::kInflight);
  EXPECT_EQ(w.window.Waiting(), 3u);
  EXPECT_TRUE(w.fill().empty()) << "a full window sends nothing more";

  // Acknowledged out of order: each frees one place, taken by the oldest waiting.
  ASSERT_TRUE(w.window.Complete(first[5].id));
  auto next = w.fill();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].payload, std::to_string(PublishWindow::kInflight));
  EXPECT_FALSE(w.ids.InUse(first[5].id)) << "the acknowledged identifier is free";

  // The same acknowledgement again, or one for an identifier never used, frees nothing.
  EXPECT_FALSE(w.window.Complete(first[5].id));
  EXPECT_FALSE(w.window.Complete(60000));
  EXPECT_TRUE(w.fill().empty());
  EXPECT_EQ(w.window.InFlight(), PublishWindow::kInflight);
  EXPECT_EQ(w.window.Waiting(), 2u);

  // A waiting message is not on the wire: its acknowledgement is not ours either.
  const auto waitingId = static_cast<std::uint16_t>(next[0].id + 1);
  EXPECT_TRUE(w.ids.InUse(waitingId));
  EXPECT_FALSE(w.window.Complete(waitingId));
  EXPECT_TRUE(w.ids.InUse(waitingId));
}

TEST(PublishWindow, RefusesMessagesBeyondTheWaitingLimits) {
  struct Case {
    const char* name;
    std::size_t count;     // messages queued before the one refused
    std::size_t payload;   // bytes each
    std::size_t refused;   // payload of the one refused
  };
  const std::vector<Case> cases = {
      {"by count", PublishWindow::kMaxWaiting, 1, 1},
      {"by bytes", 2, PublishWindow::kMaxWaitingBytes / 2 - 16, 100},
      {"one message over the byte limit", 0, 0, PublishWindow::kMaxWaitingBytes + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_TRUE(w.window.Queue("t", std::string(c.payload, 'x'), 1));
    const auto refused = w.window.Queue("t", std::string(c.refused, 'y'), 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Code(), ErrorCode::QueueFull);
    EXPECT_EQ(refused.error().Text(), "outgoing queue full");
    EXPECT_EQ(w.window.Waiting(), c.count) << "the refused message is not kept";
    if (c.count == 0) continue;
    // Once the window takes some, there is room again.
    EXPECT_FALSE(w.fill().empty());
    EXPECT_TRUE(w.window.Queue("t", std::string(c.refused, 'y'), 1));
  }
}

TEST(PublishWindow, RefusesAMessageWhenNoIdentifierIsFree) {
  Window w;
  while (w.ids.Take() != 0) {
  }
  const auto refused = w.window.Queue("t", "x", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), ErrorCode::QueueFull);
  EXPECT_EQ(refused.error().Text(), "too many messages in flight");
  EXPECT_EQ(w.window.Waiting(), 0u);
  EXPECT_EQ(w.window.WaitingBytes(), 0u);
}

TEST(PublishWindow, AReconnectionSendsTheUnacknowledgedAgainInOrderMarkedDupOrTheirRelease) {
  Window w;
  w.queue(1, 1, 0);
  w.queue(1, 2, 1);
  w.queue(1, 2, 2);
  w.queue(1, 1, 3);
  const auto sent = w.fill();
  ASSERT_EQ(sent.size(), 4u);
  w.queue(1, 1, 4);  // waits: the window is not filled again before the reconnection

  w.window.Received(sent[1].id);  // PUBREC: the broker has message 1
  w.window.Received(59999);       // for no message of ours: nothing changes
  ASSERT_TRUE(w.window.Complete(sent[3].id));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first reconnection" : "second reconnection");
    const auto again = w.resend();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(idsOf(again), (std::vector<std::uint16_t>{sent[0].id, sent[1].id, sent[2].id}));
    EXPECT_EQ(again[0].type, PacketType::Publish);
    EXPECT_TRUE(again[0].dup);
    EXPECT_EQ(again[0].qos, 1);
    EXPECT_EQ(again[0].payload, "0");
    EXPECT_EQ(again[1].type, PacketType::Pubrel);
    EXPECT_EQ(again[2].type, PacketType::Publish);
    EXPECT_TRUE(again[2].dup);
    EXPECT_EQ(again[2].qos, 2);
    EXPECT_EQ(again[2].payload, "2");
  }
  // The waiting message goes afterwards, once, as new.
  const auto later = w.fill();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].payload, "4");
  EXPECT_FALSE(later[0].dup);
}

TEST(PublishWindow, AQos2MessageLeavesOnlyWithItsCompletion) {
  Window w;
  w.queue(1, 2);
  const auto sent = w.fill();
  ASSERT_EQ(sent.size(), 1u);
  const auto id = sent[0].id;
  EXPECT_EQ(sent[0].qos, 2);

  w.window.Received(id);
  EXPECT_EQ(w.window.InFlight(), 1u) << "PUBREC does not end it";
  EXPECT_TRUE(w.ids.InUse(id));
  ASSERT_EQ(w.resend().size(), 1u);

  ASSERT_TRUE(w.window.Complete(id));  // PUBCOMP
  EXPECT_EQ(w.window.InFlight(), 0u);
  EXPECT_FALSE(w.ids.InUse(id));
  EXPECT_TRUE(w.resend().empty());
}

TEST(PublishWindow, MessagesKeepTheirIdentifiersWhenTheRequestsLoseTheirs) {
  Window w;
  w.queue(2);
  ASSERT_EQ(w.fill().size(), 2u);
  w.queue(1);  // waiting
  const auto request = w.ids.Take();
  ASSERT_EQ(request, 4);

  w.ids.ReleaseAll();
  w.window.HoldIds();
  for (const std::uint16_t id : {1, 2, 3}) EXPECT_TRUE(w.ids.InUse(id)) << id;
  EXPECT_FALSE(w.ids.InUse(request));
  EXPECT_EQ(w.ids.Take(), 5);  // still after the last one taken
}

}  // namespace
}  // namespace quop::detail
