// FromQuopRouter: the application's router. It receives every message the transport
// delivers and sorts it by the service its payload names: the core service's messages
// ("orvello") are dropped, this app's own ("veltrun-zezire") are app commands, and every
// other message is data for the batching stream. The integration flow subscribes the
// device topics and hands the stream's batches to the uplink, which takes them to the
// cloud endpoint.
//
// Threads: the routing task ("vz-router", started by StartRouter) handles the app's
// commands from `inboundMsgCh_` one at a time; data messages are appended to the stream on
// the transport's network thread; the stream's timer task flushes batches onto the
// uplink's sink queue. StartRouter, StartIntegrationFlow and Stop are called by the
// start-up thread (Stop also by the stop path). Stop (and the destructor) stops and joins
// the routing task and the stream; the uplink, shared with start-up, is stopped by its
// owner after the router.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "quop/batching/streams.h"
#include "quop/edgeapp/lifecycle.h"
#include "quop/message/message.h"
#include "quop/transport/mqtt_transport.h"
#include "src/model/configs.h"
#include "src/router/app_commands.h"
#include "src/uplink/uplink.h"

namespace app {

// Waits of the router; the defaults are the product's.
struct RouterOptions {
  // What one unit of the configuration's batch_interval lasts.
  std::chrono::milliseconds batchIntervalUnit{std::chrono::seconds(1)};
};

class FromQuopRouter {
 public:
  FromQuopRouter(std::shared_ptr<quop::MqttTransport> transport, std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle,
                 std::shared_ptr<Configs> configs, std::shared_ptr<Uplink> uplink, RouterOptions options);
  ~FromQuopRouter();
  FromQuopRouter(const FromQuopRouter&) = delete;
  FromQuopRouter& operator=(const FromQuopRouter&) = delete;

  // Creates the stream (batch_size, batch_interval, gzip) and connects it to the uplink,
  // subscribes the app topic (an error is ignored), sets the connection state "CONNECTED"
  // and starts the routing task. Once only; before the transport starts.
  void StartRouter();

  // Subscribes the device topics at QoS 1 (errors ignored) and starts the uplink's
  // sender. Needs a started router.
  void StartIntegrationFlow();

  // The clean stop: no more messages are routed, the stream's buffer is flushed onto the
  // uplink's sink queue and the stream is closed. Idempotent; the destructor calls it.
  void Stop();

 private:
  void routeQuopMessage(const quop::Message& msg);
  // Appends one data message to the stream; called on the transport's network thread.
  void enqueueReport(quop::Message&& msg);
  void routeLoop();

  const std::shared_ptr<quop::MessageCh> inboundMsgCh_;
  const std::shared_ptr<quop::MqttTransport> mqt_;
  const std::shared_ptr<quop::edgeapp::Lifecycle> appLifecycle_;
  const std::shared_ptr<Configs> configs_;
  const std::shared_ptr<Uplink> uplink_;
  const RouterOptions options_;
  std::shared_ptr<quop::BufferedStream> stream_;  // set by StartRouter, before the routing task starts
  AppCommands commands_;
  std::mutex stopMutex_;  // serialises StartIntegrationFlow and Stop; guards the two flags below
  bool flowStarted_ = false;
  bool stopped_ = false;

  std::jthread routingTask_;
};

// A router on the transport, its queue "ch1" (capacity 5, the app's commands) registered;
// StartRouter adds the data consumer. Its data leaves through `uplink`.
std::shared_ptr<FromQuopRouter> NewFromQuopRouter(std::shared_ptr<quop::MqttTransport> transport,
                                                  std::shared_ptr<quop::edgeapp::Lifecycle> lifecycle,
                                                  std::shared_ptr<Configs> configs, std::shared_ptr<Uplink> uplink,
                                                  RouterOptions options = {});

}  // namespace app
