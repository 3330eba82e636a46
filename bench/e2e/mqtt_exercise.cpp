// Drives the library's MQTT transport through what the service uses of the protocol, for
// a run against a strict broker: at each QoS 0, 1 and 2 a subscription, publishes that
// come back on it, an unsubscribe after which nothing comes, a reconnect after which the
// subscription works again, and then an idle spell long enough for keep-alive pings.
//
//     e2e_mqtt_exercise tcp://127.0.0.1:PORT [idle-seconds]
//
// Prints one line per step and "exercise: ok" or "exercise: FAILED"; exits 0 or 1.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quop/message/message.h"
#include "quop/transport/mqtt_transport.h"

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::atomic<int>& count, int wanted, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (count.load() < wanted && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return count.load() >= wanted;
}

bool check(bool ok, const std::string& step) {
  std::printf("%s: %s\n", step.c_str(), ok ? "ok" : "FAILED");
  std::fflush(stdout);
  return ok;
}

struct Peer {
  std::shared_ptr<quop::MqttTransport> transport;
  std::atomic<int> received{0};
  std::string topic;
};

bool publish(Peer& peer, int count) {
  auto message = quop::NewStringMessage("evt.exercise.report", "exercise", "x", std::nullopt, std::nullopt, nullptr);
  for (int i = 0; i < count; ++i) {
    if (!peer.transport->PublishToTopic(peer.topic, *message)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BROKER_URI [IDLE_SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string uri = argv[1];
  const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 40;
  bool ok = true;
  std::vector<std::unique_ptr<Peer>> peers;
  for (std::uint8_t qos = 0; qos <= 2; ++qos) {
    auto peer = std::make_unique<Peer>();
    const std::string name = "exercise-q" + std::to_string(qos);
    peer->topic = "pt:j1/mt:evt/rt:app/rn:exercise/ad:q" + std::to_string(qos);
    // QoS 1 keeps a session across the reconnect, as the service does.
    peer->transport = quop::NewMqttTransport(uri, name, "", "", qos != 1, qos, qos);
    peer->transport->SetStartFailRetryCount(3);
    peer->transport->RegisterConsumer(
        "count", [](const std::string&, const quop::Address&, const quop::QuopMessage&) { return true; },
        [raw = peer.get()](quop::Message&&) { ++raw->received; });
    ok &= check(static_cast<bool>(peer->transport->Start()), name + " connect");
    ok &= check(static_cast<bool>(peer->transport->Subscribe(peer->topic, qos)), name + " subscribe");
    ok &= check(publish(*peer, 20) && waitFor(peer->received, 20, 10s), name + " 20 publishes come back");
    ok &= check(static_cast<bool>(peer->transport->Unsubscribe(peer->topic)), name + " unsubscribe");
    const int before = peer->received.load();
    ok &= check(publish(*peer, 5) && !waitFor(peer->received, before + 1, 1s), name + " nothing after unsubscribe");
    peer->transport->Stop();
    ok &= check(static_cast<bool>(peer->transport->Start()), name + " reconnect");
    ok &= check(static_cast<bool>(peer->transport->Subscribe(peer->topic, qos)), name + " subscribe again");
    ok &= check(publish(*peer, 5) && waitFor(peer->received, before + 5, 10s), name + " 5 publishes come back");
    peers.push_back(std::move(peer));
  }
  // The keep-alive is 30 s: an idle spell past it makes every connection ping.
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  for (auto& peer : peers) ok &= check(peer->transport->IsConnected(), peer->topic + " connected after idling");
  for (auto& peer : peers) peer->transport->Stop();
  std::printf("exercise: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
