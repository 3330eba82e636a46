// The end-to-end benchmark's second bare subscriber, on the other MQTT client library
// (Paho's asynchronous C++ client): the same device routes with QoS 1, the same counting
// and the same answers on standard input as e2e_subscriber, so that the two libraries'
// receive costs are measured on the same load.
//
//   e2e_paho_subscriber -p PORT
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include <mqtt/async_client.h>

#include "receive_count.h"

int main(int argc, char** argv) {
  const int port = e2e::PortOption(argc, argv);
  e2e::ReceiveCount counts;
  try {
    mqtt::async_client client("tcp://127.0.0.1:" + std::to_string(port), "", mqtt::create_options(MQTTVERSION_3_1_1));
    client.set_message_callback([&counts](mqtt::const_message_ptr) { counts.Count(); });
    auto options = mqtt::connect_options_builder().clean_session(true).keep_alive_interval(std::chrono::seconds(60)).finalize();
    client.connect(options)->wait();
    for (const char* route : e2e::kDeviceRoutes) {
      client.subscribe(route, 1)->wait();
      counts.Granted();
    }
    counts.AnswerUntilInputEnds();
    client.disconnect()->wait();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "e2e_paho_subscriber: %s\n", error.what());
    return 1;
  }
  return 0;
}
