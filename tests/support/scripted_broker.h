// ScriptedBroker: an MQTT broker that plays one script on loopback, for the client's tests
// against a peer that is strict, slow or hostile in a way a real broker will not be on
// demand.
//
// It accepts clients one after the other. To each CONNECT it answers CONNACK with the
// script's return code (and session present from the connection the script says), then
// writes the script's packets, and then answers every PINGREQ (unless told not to) and
// every SUBSCRIBE (with the codes the script chooses, and the retained messages of each
// filter it granted), and records every packet the client sends, until the client goes,
// the script says to close or a test drops the connection. The packet builders below make
// the bytes of a script.
//
// Threads: the broker serves on a thread of its own, ended and joined by the destructor;
// the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_socket.h"

namespace testsupport {

class ScriptedBroker {
 public:
  struct Script {
    std::uint8_t connackCode = 0;
    // Raw packets written right after the CONNACK, and again on every later connection
    // unless `onFirstConnectionOnly`.
    std::vector<std::string> afterConnack{};
    bool onFirstConnectionOnly = false;
    bool answersPings = true;
    // Written before the answer to the first PINGREQ, which follows 200 ms later.
    std::string beforeFirstPingAnswer{};
    // Close each connection as soon as the packets are written.
    bool closeAfterScript = false;
    // The client's QoS 1 and 2 messages are acknowledged (PUBACK; PUBREC, then PUBCOMP for
    // the PUBREL), except on the first connection while `silentFirstPublishes` is not 0:
    // that one takes so many messages unanswered and then closes.
    bool acknowledgesPublishes = true;
    int silentFirstPublishes = 0;
    // Connections from this one on (1: the first) are accepted with session present; 0:
    // none.
    int sessionPresentFrom = 0;
    // The SUBACK code for `filter`, asked at `qos`, on connection `connection`, the `nth`
    // time the client subscribes it (counted over all connections, from 1): the QoS
    // granted, or 0x80 to refuse. None: every filter is granted the QoS asked.
    std::function<std::uint8_t(const std::string& filter, int qos, int connection, int nth)> subackCode{};
    // Filter -> packets written right after each SUBACK that granted it (the retained
    // messages a broker sends for a new subscription).
    std::map<std::string, std::vector<std::string>> retainedOnGrant{};
  };

  // One SUBSCRIBE the client sent: its filters with the QoS asked, and on which connection.
  struct Subscription {
    int connection = 0;
    std::vector<std::pair<std::string, int>> filters{};
  };

  explicit ScriptedBroker(Script script);
  ~ScriptedBroker();
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  std::string Uri() const { return "tcp://127.0.0.1:" + std::to_string(listener_.Port()); }
  int Connections() const { return connections_.load(); }
  int Pings() const { return pings_.load(); }
  // Every packet the client sent after its CONNECT, with its packet identifier: "PUBLISH
  // 3" (QoS 1 or 2; " DUP" when so marked; "PUBLISH" alone at QoS 0), "PUBACK 7", "PUBREC
  // 7", "PUBREL 7", "PUBCOMP 7", "PINGREQ", "DISCONNECT", "OTHER 0x82".
  std::vector<std::string> Received() const;
  // Waits until `text` is among Received(), at most `timeout`.
  bool WaitForReceived(const std::string& text, std::chrono::milliseconds timeout) const;
  // Every SUBSCRIBE so far, in order (each is also in Received() as "SUBSCRIBE id").
  std::vector<Subscription> Subscribes() const;
  // Waits until at least `count` SUBSCRIBE packets arrived, at most `timeout`.
  bool WaitForSubscribes(std::size_t count, std::chrono::milliseconds timeout) const;
  // Ends the connection of the client being served (it may connect again).
  void DropConnection() { drop_ = true; }

 private:
  void serve();
  void serveClient(int client);
  void record(std::string text);
  // Answers one SUBSCRIBE packet (`body`: after the fixed header); false when the client
  // is gone.
  bool answerSubscribe(int client, std::string_view body, int connection);

  const Script script_;
  LoopbackSocket listener_{/*listening=*/true};
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> pings_{0};
  std::atomic<bool> drop_{false};
  mutable std::mutex mutex_;  // guards received_ and subscribes_
  mutable std::condition_variable changed_;
  std::vector<std::string> received_;
  std::vector<Subscription> subscribes_;
  std::map<std::string, int> timesSubscribed_;  // broker thread only
  std::thread thread_;  // last: it starts once everything it uses is ready
};

// Packets of a script.
std::string MqttPublishPacket(std::string_view topic, std::string_view payload, int qos = 0,
                              std::uint16_t packetID = 0, bool dup = false, bool retain = false);
std::string MqttPubrelPacket(std::uint16_t packetID);

}  // namespace testsupport
