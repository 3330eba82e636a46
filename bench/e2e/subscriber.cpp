// The bare subscriber of the end-to-end benchmark: subscribes the device routes that the
// service takes, with QoS 1, and does nothing with the messages but count them. Each line
// on standard input asks for the count so far; it answers with one JSON line: received,
// and the seconds since start of the first and the last message.
//
//   e2e_subscriber -p PORT
#include <mosquitto.h>

#include <cstdio>

#include "receive_count.h"

namespace {

e2e::ReceiveCount counts;

void onMessage(mosquitto*, void*, const mosquitto_message*) { counts.Count(); }

void onSubscribe(mosquitto*, void*, int, int, const int*) { counts.Granted(); }

}  // namespace

int main(int argc, char** argv) {
  const int port = e2e::PortOption(argc, argv);
  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
  mosquitto_message_callback_set(mosq, onMessage);
  mosquitto_subscribe_callback_set(mosq, onSubscribe);
  if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }
  for (const char* route : e2e::kDeviceRoutes) mosquitto_subscribe(mosq, nullptr, route, 1);
  mosquitto_loop_start(mosq);
  counts.AnswerUntilInputEnds();
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  return 0;
}
