// A private MQTT broker for tests, and a plain MQTT client that plays a peer.
//
// MosquittoBroker runs /usr/sbin/mosquitto with a generated configuration on a free
// loopback port (bound to 127.0.0.1 only, anonymous clients allowed, no persistence) in
// a temporary directory of its own. Start waits until the broker accepts connections;
// Stop and Restart keep the port, so clients can reconnect to the same URI. Only the
// broker's own PID is ever signalled; the destructor stops it and removes the directory.
//
//   testsupport::MosquittoBroker broker;
//   broker.Start();                                   // throws if it cannot start
//   testsupport::MqttPeer peer(broker.Uri());
//   peer.Subscribe("pt:j1/mt:evt/#");
//   peer.Publish("pt:j1/mt:cmd/rt:discovery", R"({"type":"cmd.discovery.request"})");
//   auto got = peer.WaitForMessages("pt:j1/mt:evt/rt:discovery", 1, std::chrono::seconds(5));
//
// MosquittoTest is a GoogleTest fixture with a started broker in `broker`.
//
// Start a broker from the test's own thread: it is ended when that thread ends (see
// child_process.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/wait.h"  // WaitUntil, used with every fixture here

namespace mqtt {
class async_client;
}

namespace testsupport {

struct MosquittoOptions {
  // Lines placed right after the "listener" line (TLS settings of that listener).
  std::string listenerConfig;
};

class MosquittoBroker {
 public:
  explicit MosquittoBroker(MosquittoOptions options = {});
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts the broker (the first start picks the port) and waits up to 10 s until it
  // accepts TCP connections. Throws std::runtime_error with the broker's log on failure.
  void Start();
  // Ends the broker (SIGTERM, then SIGKILL after 5 s); connected clients lose their
  // connection. Idempotent.
  void Stop();
  // Stop, then Start on the same port.
  void Restart();
  bool Running();

  int Port() const { return port_; }
  // "tcp://127.0.0.1:PORT"; "ssl://127.0.0.1:PORT" for a TLS listener is the caller's.
  std::string Uri() const;
  // The broker's working directory (configuration, log).
  const std::string& Dir() const { return dir_; }
  // What the broker logged so far.
  std::string Log() const;

 private:
  void writeConfig() const;
  bool waitUntilAccepting(std::chrono::milliseconds timeout);

  MosquittoOptions options_;
  std::string dir_;
  int port_ = 0;
  ChildProcess process_;
};

struct PeerMessage {
  std::string topic;
  std::string payload;
};

// A plain MQTT 3.1.1 client (clean session, no persistence) connected to a broker; it
// records every message of its subscriptions. Throws std::runtime_error when it cannot
// connect. Operations wait for the broker's acknowledgement, at most 5 s each.
class MqttPeer {
 public:
  explicit MqttPeer(const std::string& uri, std::string clientId = "");
  ~MqttPeer();
  MqttPeer(const MqttPeer&) = delete;
  MqttPeer& operator=(const MqttPeer&) = delete;

  bool Subscribe(const std::string& topicFilter, int qos = 1);
  bool Publish(const std::string& topic, const std::string& payload, int qos = 1, bool retain = false);

  // Every message received so far on exactly `topic` (all messages when empty).
  std::vector<PeerMessage> Messages(const std::string& topic = "") const;
  // Waits until `count` messages arrived on `topic` (any topic when empty); returns what
  // arrived by then, which may be fewer.
  std::vector<PeerMessage> WaitForMessages(const std::string& topic, std::size_t count,
                                           std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  std::unique_ptr<mqtt::async_client> client_;
  mutable std::mutex mutex_;  // guards messages_
  mutable std::condition_variable arrived_;
  std::vector<PeerMessage> messages_;
};

// A GoogleTest fixture whose `broker` is running for every test.
class MosquittoTest : public ::testing::Test {
 protected:
  void SetUp() override { broker.Start(); }
  void TearDown() override { broker.Stop(); }

  MosquittoBroker broker;
};

}  // namespace testsupport
