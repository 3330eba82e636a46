// The bare subscriber of the end-to-end benchmark: subscribes the device routes that the
// service takes, with QoS 1, and does nothing with the messages but count them. Each line
// on standard input asks for the count so far; it answers with one JSON line: received,
// and the seconds since start of the first and the last message.
//
//   e2e_subscriber -p PORT
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

const auto started = std::chrono::steady_clock::now();
std::atomic<long> received{0};
std::atomic<double> first{-1};
std::atomic<double> last{-1};
std::atomic<int> granted{0};

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); }

void onMessage(mosquitto*, void*, const mosquitto_message*) {
  const double t = now();
  if (received.fetch_add(1) == 0) first = t;
  last = t;
}

void onSubscribe(mosquitto*, void*, int, int, const int*) { granted.fetch_add(1); }

}  // namespace

int main(int argc, char** argv) {
  int port = 1883;
  for (int opt; (opt = getopt(argc, argv, "p:")) != -1;) {
    if (opt == 'p') port = std::atoi(optarg);
  }
  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
  mosquitto_message_callback_set(mosq, onMessage);
  mosquitto_subscribe_callback_set(mosq, onSubscribe);
  if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }
  for (const char* route : {"pt:j1/+/rt:dev/+/+/sv:meter_elec/+", "pt:j1/+/rt:dev/+/+/sv:out_bin_switch/+",
                            "pt:j1/+/rt:dev/+/+/sv:out_lvl_switch/+"}) {
    mosquitto_subscribe(mosq, nullptr, route, 1);
  }
  mosquitto_loop_start(mosq);
  for (std::string line; std::getline(std::cin, line);) {
    std::printf("{\"received\":%ld,\"first\":%.3f,\"last\":%.3f,\"subscribed\":%d}\n", received.load(), first.load(),
                last.load(), granted.load());
    std::fflush(stdout);
  }
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  return 0;
}
