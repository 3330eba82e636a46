// The end-to-end benchmark's second bare subscriber, on the other MQTT client library
// (Paho's asynchronous C++ client): the same device routes with QoS 1, the same counting
// and the same answers on standard input as e2e_subscriber, so that the two libraries'
// receive costs are measured on the same load.
//
//   e2e_paho_subscriber -p PORT
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <mqtt/async_client.h>

namespace {

const auto started = std::chrono::steady_clock::now();
std::atomic<long> received{0};
std::atomic<double> first{-1};
std::atomic<double> last{-1};
std::atomic<int> granted{0};

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); }

}  // namespace

int main(int argc, char** argv) {
  int port = 1883;
  for (int opt; (opt = getopt(argc, argv, "p:")) != -1;) {
    if (opt == 'p') port = std::atoi(optarg);
  }
  try {
    mqtt::async_client client("tcp://127.0.0.1:" + std::to_string(port), "", mqtt::create_options(MQTTVERSION_3_1_1));
    client.set_message_callback([](mqtt::const_message_ptr) {
      const double t = now();
      if (received.fetch_add(1) == 0) first = t;
      last = t;
    });
    auto options = mqtt::connect_options_builder().clean_session(true).keep_alive_interval(std::chrono::seconds(60)).finalize();
    client.connect(options)->wait();
    for (const char* route : {"pt:j1/+/rt:dev/+/+/sv:meter_elec/+", "pt:j1/+/rt:dev/+/+/sv:out_bin_switch/+",
                              "pt:j1/+/rt:dev/+/+/sv:out_lvl_switch/+"}) {
      client.subscribe(route, 1)->wait();
      granted.fetch_add(1);
    }
    for (std::string line; std::getline(std::cin, line);) {
      std::printf("{\"received\":%ld,\"first\":%.3f,\"last\":%.3f,\"subscribed\":%d}\n", received.load(), first.load(),
                  last.load(), granted.load());
      std::fflush(stdout);
    }
    client.disconnect()->wait();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "e2e_paho_subscriber: %s\n", error.what());
    return 1;
  }
  return 0;
}
