// Load for the end-to-end benchmark: publishes COUNT meter reports, flat out or at a set
// rate, with QoS 0 or 1, keeping at most WINDOW QoS 1 messages unacknowledged. Prints one
// JSON line: published, acknowledged, elapsed seconds, achieved rate.
//
//   e2e_publisher -p PORT -n COUNT [-r RATE] [-q QOS] [-w WINDOW]
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Raised on mosquitto's network thread and read by the main thread, hence atomic.
std::atomic<long> acknowledged{0};

// With QoS 1 this runs when the broker's acknowledgement arrives, but with QoS 0 as soon as the
// message is sent, so main reads the count only for QoS above 0.
void onPublish(mosquitto*, void*, int) { acknowledged.fetch_add(1); }

// The process id and the index make the uid differ between messages and between publishers running
// at once. For i = 3005 the value is 105.5: 100 + 5, then the digit 5.
std::string report(long i) {
  char uid[64];
  std::snprintf(uid, sizeof uid, "%08lx-0000-4000-8000-%012lx", static_cast<unsigned long>(getpid()),
                static_cast<unsigned long>(i));
  char text[320];
  std::snprintf(text, sizeof text,
                R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":%ld.%ld,)"
                R"("props":{"unit":"W"},"tags":null,"src":"bench","ver":"1","ctime":"2026-01-01T00:00:00.000+00:00",)"
                R"("uid":"%s"})",
                100 + i % 3000, i % 10, uid);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 1883;
  long count = 1000;
  double rate = 0;
  int qos = 1;
  long window = 1000;
  for (int opt; (opt = getopt(argc, argv, "p:n:r:q:w:")) != -1;) {
    switch (opt) {
      case 'p': port = std::atoi(optarg); break;
      case 'n': count = std::atol(optarg); break;
      case 'r': rate = std::atof(optarg); break;
      case 'q': qos = std::atoi(optarg); break;
      case 'w': window = std::atol(optarg); break;
      default: return 2;
    }
  }
  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
  // Raises the library's own in-flight limit to the window, so that its smaller default does not
  // throttle the load first.
  mosquitto_max_inflight_messages_set(mosq, static_cast<unsigned>(window));
  mosquitto_publish_callback_set(mosq, onPublish);
  if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }
  // The network thread handles acknowledgements; without it the window wait below would never end
  // once the window filled.
  mosquitto_loop_start(mosq);
  const auto start = std::chrono::steady_clock::now();
  long published = 0;
  long payloadBytes = 0;
  for (long i = 0; i < count; ++i) {
    if (rate > 0) {
      // Due times count from the start, not from the previous send, so a late message does not
      // shift the later ones. At rate 200, message 500 is due after 2.5 s.
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(i) / rate));
      std::this_thread::sleep_until(due);
    }
    while (qos > 0 && published - acknowledged.load() >= window) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // Cycles through 50 device addresses, 1_0 to 50_0; message 50 is back at 1_0.
    const std::string topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:" + std::to_string(1 + i % 50) + "_0";
    const std::string payload = report(i);
    const int rc =
        mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr, "publish failed: %s\n", mosquitto_strerror(rc));
      break;
    }
    ++published;
    payloadBytes += static_cast<long>(payload.size());
  }
  // Waits up to 60 s for outstanding acknowledgements. The elapsed time includes this wait, so the
  // QoS 1 rate covers the broker's answers too.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (qos > 0 && acknowledged.load() < published && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Disconnect comes first: an unforced loop stop joins the network thread, which ends only after
  // a disconnect.
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
  // QoS 0 has no acknowledgements, so the published count stands in for them.
  std::printf("{\"published\":%ld,\"acknowledged\":%ld,\"elapsed\":%.3f,\"rate\":%.0f,\"bytes\":%ld}\n", published,
              qos > 0 ? acknowledged.load() : published, elapsed, published / elapsed, payloadBytes);
  return 0;
}
