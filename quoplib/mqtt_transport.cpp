/*
 * Runs an MQTT connection for the library: it connects with a limited number of tries, subscribes,
 * hands incoming messages to registered channels and publishes outgoing ones. The client's own
 * thread does little here: its message handler puts messages into a queue and its connected
 * handler sets a flag. A delivery thread decodes the queued messages and offers them to the
 * channels, and a renewal thread subscribes again after each connect from the recorded topics. The
 * recorded topics, the channels with their filters, and the stop flag each have their own mutex.
 * TLS must be configured before Start, because the options are handed over at connect time.
 */
#include "quoplib/mqtt_transport.h"

#include <pthread.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "quoplib/utils/route.h"
#include "quoplib/utils/topic_check.h"

namespace quop {
namespace {

// A subscription the broker granted with a failure code is refused.
Status checkGranted(const mqtt::token& tok) {
  // Both callers have already waited for the token to finish, so an exception here only means
  // there are no codes to read, and the subscription counts as granted.
  try {
    const mqtt::subscribe_response response = tok.get_subscribe_response();
    for (const auto code : response.get_reason_codes()) {
      // A broker grants with the QoS it chose, 0, 1 or 2, and refuses with 128 or above, so a
      // grant at a lower QoS than requested still passes.
      if (code >= mqtt::ReasonCode::UNSPECIFIED_ERROR) {
        return Fail("subscription refused by the broker (code " + std::to_string(static_cast<int>(code)) + ")");
      }
    }
  } catch (...) {
    // No per-topic result to look at.
  }
  return {};
}

}  // namespace

namespace detail {

// Lets the MQTT client's handlers into the transport only while it lives: Close refuses
// every later call and waits for the calls under way.
class CallbackGate {
 public:
  // Proof of entry that signs off in its destructor, so a handler that throws is still counted
  // out. An empty pass means the gate was closed.
  class Pass {
   public:
    explicit Pass(CallbackGate* gate) : gate_(gate) {}
    // A copy would call leave a second time and make active_ reach zero while a handler is still
    // inside. Enter can still return a Pass by value, since it is built in place.
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->leave();
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    CallbackGate* gate_;
  };

  // Testing closed_ and counting the caller happen under one lock, so Close cannot finish between
  // the two steps and miss a handler.
  Pass Enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return Pass(nullptr);
    ++active_;
    return Pass(this);
  }

  // Once this returns, no handler is inside and none can get in. It must not be called by a thread
  // that holds a Pass, which would wait for itself.
  void Close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  void leave() {
    std::lock_guard lock(mutex_);
    --active_;
    idle_.notify_all();
  }

  std::mutex mutex_;  // guards closed_ and active_
  std::condition_variable idle_;
  bool closed_ = false;
  int active_ = 0;
};

}  // namespace detail

namespace {

// Bounds one subscribe or unsubscribe, and also the renewal of the whole topic list after a
// connect.
constexpr auto kSubscribeTimeout = std::chrono::seconds(20);
constexpr auto kKeepAlive = std::chrono::seconds(30);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kReconnectMin = std::chrono::seconds(1);
constexpr auto kReconnectMax = std::chrono::minutes(10);
constexpr auto kDisconnectQuiesce = std::chrono::milliseconds(250);
constexpr auto kDisconnectWait = std::chrono::seconds(5);
constexpr int kDefaultRetryCount = 10;
constexpr int kDefaultReceiveChTimeout = 10;

std::string_view trimmed(std::string_view text) {
  // isspace is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // The result points into the caller's text and is valid only as long as that text.
  return text;
}

// The client takes "ssl://" for TLS; other usual spellings of a TLS broker mean the same.
std::string clientUri(const std::string& uri) {
  for (const char* scheme : {"tls://", "tcps://"}) {
    const std::string_view s(scheme);
    if (uri.compare(0, s.size(), s) == 0) return "ssl://" + uri.substr(s.size());
  }
  return uri;
}

std::string describe(const std::exception& e) { return e.what(); }

}  // namespace

// Both factory functions fill this struct by position, so a field that is added or moved here must
// be added or moved in their initializers too.
struct MqttTransport::Settings {
  std::string serverURI;
  std::string clientID;
  std::string username;
  std::string password;
  bool cleanSession = false;
  std::uint8_t subQos = 0;
  std::uint8_t pubQos = 0;
  std::string globalTopicPrefix;
  ConnectionLostHandler connectionLostHandler;  // empty: onConnectionLost
};

// A client that cannot be created leaves client_ null and the reason in clientError_, and neither
// thread is started. Connecting and subscribing later return that stored error.
MqttTransport::MqttTransport(const Settings& settings)
    : gate_(std::make_shared<detail::CallbackGate>()),
      connectionLostHandler_(settings.connectionLostHandler),
      subQos_(settings.subQos),
      pubQos_(settings.pubQos),
      globalTopicPrefix_(settings.globalTopicPrefix) {
  mqttOptions_.set_mqtt_version(MQTTVERSION_3_1_1);
  mqttOptions_.set_clean_session(settings.cleanSession);
  mqttOptions_.set_keep_alive_interval(kKeepAlive);
  mqttOptions_.set_connect_timeout(kConnectTimeout);
  // After a lost connection the client reconnects by itself within these bounds. The connected
  // handler then runs again, which is what brings the subscriptions back.
  mqttOptions_.set_automatic_reconnect(kReconnectMin, kReconnectMax);
  if (!settings.username.empty()) mqttOptions_.set_user_name(settings.username);
  if (!settings.password.empty()) mqttOptions_.set_password(settings.password);

  try {
    // No persistence: nothing of a session is written to disk.
    client_ = std::make_unique<mqtt::async_client>(clientUri(settings.serverURI), settings.clientID, nullptr);
  } catch (const std::exception& e) {
    clientError_ = Error(describe(e));
    spdlog::error("<MqttAd> Can't create MQTT client. Error :{}", clientError_.Text());
    return;
  }

  // The handlers run on the client's thread; the gate keeps them out once the transport
  // is being destroyed.
  auto gate = gate_;
  // The client holds its internal lock while it runs this callback, so the callback only
  // queues the message: delivery, with its waits for full queues, runs on the transport's
  // own delivery task, where publishing from other tasks can go on meanwhile.
  client_->set_message_callback([this, gate](mqtt::const_message_ptr msg) {
    // The handler is called from the client's thread, so an exception must not leave it; a failure
    // costs this one message.
    try {
      if (auto pass = gate->Enter(); pass && msg) incoming_.send(Incoming{msg->get_topic(), msg->get_payload_str()});
    } catch (...) {
      spdlog::error("<MqttAd> onMessage CRASHED with error :cannot queue the message");
    }
  });
  // This also runs after an automatic reconnect, not just after the connect made by Start.
  client_->set_connected_handler([this, gate](const std::string&) {
    if (auto pass = gate->Enter()) onConnect();
  });
  client_->set_connection_lost_handler([this, gate](const std::string& cause) {
    if (auto pass = gate->Enter()) onConnectionLost(cause);
  });
  renewer_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "mqtt-renew");
    renewLoop(std::move(stop));
  });
  // The loop ends when receive yields nothing, which the destructor brings about by closing the
  // queue. Messages still taken out after closing_ is set are discarded, so shutdown does not wait
  // for channels to accept them.
  deliverer_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "mqtt-deliver");
    while (auto message = incoming_.receive()) {
      if (!closing_.load()) onMessage(message->topic, message->payload);
    }
  });
}

// The order matters: first wake everything that may be waiting, then shut out the handlers, then
// join both threads, and only then take down the client that those threads and handlers use.
MqttTransport::~MqttTransport() {
  {
    std::lock_guard lock(stopMutex_);
    stopRequested_ = true;
  }
  stopSignal_.notify_all();
  // Nothing more is delivered; a callback waiting for room in the incoming queue returns.
  closing_.store(true);
  incoming_.close();
  // This must follow the closing of the queue. A handler blocked on a full queue holds a Pass, and
  // the gate would wait for it.
  gate_->Close();
  // A delivery already under way finishes first, so this can last as long as its remaining waits
  // for full channels.
  if (deliverer_.joinable()) deliverer_.join();
  if (renewer_.joinable()) {
    // The stop request wakes the renewal thread from its idle wait, and is noticed within about
    // 100 ms during a renewal.
    renewer_.request_stop();
    renewer_.join();
  }
  if (!client_) return;
  try {
    if (client_->is_connected()) client_->disconnect(kDisconnectQuiesce)->wait_for(kDisconnectWait);
  } catch (...) {
    // Already disconnected.
  }
  try {
    client_->disable_callbacks();
  } catch (...) {
  }
  client_.reset();
  // The client knows the roots file by its path, so the file goes only after the client is gone.
  if (!trustBundle_.empty()) std::remove(trustBundle_.c_str());
}

// Sets no topic prefix and no connection-lost handler, so topics are used as given and a lost
// connection is logged.
std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI, const std::string& clientID,
                                                const std::string& username, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos) {
  MqttTransport::Settings settings{serverURI, clientID, username, password, cleanSession, subQos, pubQos, "", {}};
  return std::shared_ptr<MqttTransport>(new MqttTransport(settings));
}

std::shared_ptr<MqttTransport> NewMqttTransportFromConfigs(MqttConnectionConfigs configs) {
  applyDefaults(configs);
  MqttTransport::Settings settings{configs.ServerURI,   configs.ClientID,    configs.Username,
                                   configs.Password,    configs.CleanSession, configs.SubQos,
                                   configs.PubQos,      configs.GlobalTopicPrefix,
                                   configs.connectionLostHandler};
  std::shared_ptr<MqttTransport> transport(new MqttTransport(settings));
  transport->certDir_ = configs.CertDir;
  // Zero stands for "not set" in both numbers and selects the default of 10.
  transport->startFailRetryCount_ = configs.StartFailRetryCount == 0 ? kDefaultRetryCount : configs.StartFailRetryCount;
  transport->receiveChTimeout_ = configs.ReceiveChTimeout == 0 ? kDefaultReceiveChTimeout : configs.ReceiveChTimeout;
  if (configs.StartRetryPauseUnit.count() > 0) transport->startRetryPauseUnit_ = configs.StartRetryPauseUnit;
  // Both names are needed here; with one of them missing, the TLS setup is not attempted.
  if (!configs.PrivateKeyFileName.empty() && !configs.CertFileName.empty()) {
    if (auto tls = transport->ConfigureTls(configs.PrivateKeyFileName, configs.CertFileName, configs.CertDir,
                                           configs.IsAws);
        !tls) {
      spdlog::error("Certificate loading error :{}", tls.error().Text());
    }
  }
  return transport;
}

// ---- TLS ----

Status MqttTransport::ConfigureTls(const std::string& privateKeyFileName, const std::string& certFileName,
                                   const std::string& certDir, bool isAws) {
  // With the folder "/etc/certs", "a.pem" becomes "/etc/certs/a.pem". An absolute name replaces
  // the folder, as joining paths does in the standard library.
  const auto join = [&](const std::string& name) {
    return name.empty() ? certDir : (std::filesystem::path(certDir) / name).string();
  };
  const std::string keyPath = join(privateKeyFileName);
  const std::string certPath = join(certFileName);

  // Settings are collected in a local object and stored at the end, so a failure at any step
  // leaves the transport's earlier TLS options and roots file in place.
  mqtt::ssl_options tls;
  // AWS IoT uses this protocol name to recognise MQTT with client certificates on port 443.
  if (isAws) tls.set_alpn_protos({"x-amzn-mqtt-ca"});
  auto roots = getCACertPool(certDir);
  if (!roots) return Fail(roots.error());
  if (!trimmed(certPath).empty()) {
    // The certificate, and below it the key pair, are loaded just to report a bad file now rather
    // than at connect time. The client is given the paths and reads the files itself.
    if (auto cert = getCertPool(certPath); !cert) return Fail(cert.error());
  }
  if (!keyPath.empty()) {
    if (trimmed(certPath).empty()) return Fail("key specified but cert is not specified");
    if (auto pair = loadKeyPair(certPath, keyPath); !pair) return Fail(pair.error());
    tls.set_key_store(certPath);
    tls.set_private_key(keyPath);
  }

  // The client reads its trusted roots from one file, so the roots of all three files
  // are gathered in a temporary file that lives as long as the transport.
  std::string bundlePath = (std::filesystem::temp_directory_path() / "quop-roots-XXXXXX").string();
  // mkstemp writes the name it chose over the X characters, so bundlePath holds the real path from
  // here on, and the file is created readable by its owner alone.
  const int fd = ::mkstemp(bundlePath.data());
  if (fd < 0) return Fail("cannot create the trusted roots file");
  ::close(fd);
  {
    // The inner scope closes the stream before the path is handed to the client.
    std::ofstream bundle(bundlePath, std::ios::binary | std::ios::trunc);
    bundle << *roots;
    if (!bundle) {
      std::remove(bundlePath.c_str());
      return Fail("cannot write the trusted roots file");
    }
  }
  tls.set_trust_store(bundlePath);
  // The broker's certificate must chain to one of the gathered roots, and the next setting adds
  // the check that it matches the host name.
  tls.set_enable_server_cert_auth(true);
  tls.set_verify(true);

  certDir_ = certDir;
  // When TLS is configured again, the previous roots file is removed before its name is
  // overwritten, so a transport keeps one such file at most.
  if (!trustBundle_.empty()) std::remove(trustBundle_.c_str());
  trustBundle_ = bundlePath;
  mqttOptions_.set_ssl(std::move(tls));
  return {};
}

// ---- connection ----

bool MqttTransport::IsConnected() const {
  try {
    return client_ && client_->is_connected();
  } catch (...) {
    return false;
  }
}

// Makes a single attempt and turns the client's exceptions into a Status. An existing connection
// counts as success, so calling Start twice does no harm.
Status MqttTransport::connectOnce() {
  if (!client_) return Fail(clientError_);
  try {
    if (client_->is_connected()) return {};
    auto tok = client_->connect(mqttOptions_);
    // The client gives up by itself after 30 seconds. Waiting 35 lets its own error arrive first,
    // with a better reason than this timeout.
    if (!tok->wait_for(kConnectTimeout + std::chrono::seconds(5))) return Fail("connect timed out");
    return {};
  } catch (const std::exception& e) {
    return Fail(describe(e));
  }
}

// True means a stop was requested, false that the pause ran its full length. The flag is tested
// before sleeping, so a Stop that came just earlier is not missed.
bool MqttTransport::waitRetryPause(std::chrono::milliseconds pause) {
  std::unique_lock lock(stopMutex_);
  return stopSignal_.wait_for(lock, pause, [this] { return stopRequested_; });
}

Status MqttTransport::Start() {
  spdlog::info("<MqttAd> Connecting to MQTT broker ");
  {
    std::lock_guard lock(stopMutex_);
    // Clears what an earlier Stop left behind; otherwise the first pause would end the retries at
    // once.
    stopRequested_ = false;
  }
  // A count below 2 still makes one attempt: Start never reports success unconnected.
  const int attempts = std::max(startFailRetryCount_ - 1, 1);
  Error last;
  for (int n = 1; n <= attempts; ++n) {
    auto result = connectOnce();
    if (result) return {};
    last = result.error();
    spdlog::info("<MqttAd> Connection failed , retrying after {} sec.... ", n * n);
    // The pause grows with the square of the attempt. A retry count of 10 gives 9 attempts, with
    // pauses of 1, 4, 9 units and so on. Stop cuts a pause short, and Start then returns the last
    // connect error.
    if (waitRetryPause(startRetryPauseUnit_ * (n * n))) break;
  }
  return Fail(last);
}

// Ends the retry pauses of a running Start and disconnects. The recorded subscriptions and both
// threads stay, so a later Start gets its topics back through the renewal.
void MqttTransport::Stop() {
  {
    std::lock_guard lock(stopMutex_);
    stopRequested_ = true;
  }
  stopSignal_.notify_all();
  if (!client_) return;
  try {
    client_->disconnect(kDisconnectQuiesce)->wait_for(kDisconnectWait);
  } catch (...) {
    // Not connected.
  }
}

// Subscribing means waiting for an answer that the client's thread has to process, so this handler
// only raises a flag. Several connects in quick succession merge into one renewal.
void MqttTransport::onConnect() {
  {
    std::lock_guard lock(renewMutex_);
    renewPending_ = true;
  }
  renewSignal_.notify_all();
}

void MqttTransport::renewLoop(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock(renewMutex_);
      renewSignal_.wait(lock, stop, [this] { return renewPending_; });
      if (stop.stop_requested()) return;
      // The flag is cleared before the renewal starts, so a connect that happens during it leads
      // to another round.
      renewPending_ = false;
    }
    renewSubscriptions(stop);
  }
}

void MqttTransport::renewSubscriptions(const std::stop_token& stop) {
  try {
    // Held for the whole exchange with the broker, so Subscribe and Unsubscribe wait and the list
    // cannot change under the renewal. A failure leaves the list as it is, and the next connect
    // tries again.
    std::lock_guard lock(subMutex_);
    spdlog::info("<MqttAd> Connection established with MQTT broker .");
    if (subs_.empty()) return;
    std::vector<std::string> topics;
    mqtt::iasync_client::qos_collection qos;
    // The two lists are matched by position, so they must be filled together. The recorded topics
    // already carry the global prefix.
    for (const auto& [topic, q] : subs_) {
      topics.push_back(topic);
      qos.push_back(q);
    }
    auto tok = client_->subscribe(mqtt::string_collection::create(std::move(topics)), qos);
    // Bounded, and cut short when the transport goes away.
    const auto deadline = std::chrono::steady_clock::now() + kSubscribeTimeout;
    // Waiting in slices of 100 ms lets a stop request end the wait long before the 20 seconds are
    // over.
    while (!tok->wait_for(std::chrono::milliseconds(100))) {
      if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
        spdlog::error("Can't subscribe. Error :subscribe timed out");
        return;
      }
    }
    if (auto granted = checkGranted(*tok); !granted) spdlog::error("Can't subscribe. Error :{}", granted.error().Text());
  } catch (const std::exception& e) {
    spdlog::error("Can't subscribe. Error :{}", describe(e));
  } catch (...) {
    spdlog::error("Can't subscribe. Error :unknown failure");
  }
}

void MqttTransport::onConnectionLost(const std::string& cause) {
  try {
    if (connectionLostHandler_) {
      // This runs on the client's thread, so a handler that takes long holds up the client's other
      // work. A configured handler replaces the log line.
      connectionLostHandler_(*client_, cause);
    } else {
      spdlog::error("<MqttAd> Connection lost with MQTT broker . Error : {}", cause);
    }
  } catch (...) {
    // A handler must not stop the client's thread.
  }
}

// ---- subscriptions ----

std::string MqttTransport::getGlobalTopicPrefix() const {
  std::shared_lock lock(globalTopicPrefixMux_);
  return globalTopicPrefix_;
}

Status MqttTransport::Subscribe(std::string_view topicIn) {
  // A blank topic is a successful no-op and is not recorded.
  if (trimmed(topicIn).empty()) return {};
  std::lock_guard lock(subMutex_);
  const std::string topic = AddGlobalPrefixToTopic(getGlobalTopicPrefix(), topicIn);
  spdlog::debug("<MqttAd> Subscribing to topic:{}", topic);
  if (!client_) return Fail(clientError_);
  Status granted;
  try {
    auto tok = client_->subscribe(topic, subQos_);
    if (!tok->wait_for(kSubscribeTimeout)) {
      spdlog::error("<MqttAd> Subscribe operation timed out");
      return Fail("subscribe timed out");
    }
    granted = checkGranted(*tok);
  } catch (const std::exception& e) {
    granted = Fail(describe(e));
  }
  if (!granted) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", granted.error().Text());
    return granted;
  }
  // Recorded only after the broker granted it, under the prefixed name. Subscribing to the same
  // topic again just overwrites the entry.
  subs_[topic] = subQos_;
  return {};
}

// The caller must hold subMutex_ and pass the topic with its prefix, as it is recorded. On failure
// the entry stays, so the topic is still renewed after the next connect.
Status MqttTransport::unsubscribeRecorded(const std::string& topic) {
  spdlog::debug("<MqttAd> Unsubscribing from topic:{}", topic);
  if (!client_) return Fail(clientError_);
  try {
    auto tok = client_->unsubscribe(topic);
    if (!tok->wait_for(kSubscribeTimeout)) {
      spdlog::error("<MqttAd> Unsubscribe operation timed out");
      return Fail("unsubscribe timed out");
    }
  } catch (const std::exception& e) {
    return Fail(describe(e));
  }
  subs_.erase(topic);
  return {};
}

Status MqttTransport::Unsubscribe(std::string_view topic) {
  std::lock_guard lock(subMutex_);
  return unsubscribeRecorded(AddGlobalPrefixToTopic(getGlobalTopicPrefix(), topic));
}

// The names are copied first because each success erases an entry from the map. The lock is taken
// anew for every topic, so other callers get a turn in between; a topic added after the copy stays
// subscribed. One failure does not end the loop.
void MqttTransport::UnsubscribeAll() {
  std::vector<std::string> topics;
  {
    std::lock_guard lock(subMutex_);
    for (const auto& [topic, qos] : subs_) topics.push_back(topic);
  }
  for (const auto& topic : topics) {
    std::lock_guard lock(subMutex_);
    if (auto result = unsubscribeRecorded(topic); !result) {
      spdlog::error("{}", Wrap("unsubscribing from topic", result.error()).Text());
    }
  }
}

// Returns a copy taken under the lock; its keys include the global prefix.
std::map<std::string, std::uint8_t> MqttTransport::Subscriptions() const {
  std::lock_guard lock(subMutex_);
  return subs_;
}

// ---- delivery ----

void MqttTransport::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> channel) {
  std::lock_guard lock(channelRegMux_);
  subChannels_[name] = std::move(channel);
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> channel,
                                              QuopFilter filter) {
  std::lock_guard lock(channelRegMux_);
  // Channel and filter change under one lock, so a delivery cannot see the new channel without its
  // filter.
  subChannels_[name] = std::move(channel);
  subFilters_[name] = std::move(filter);
}

void MqttTransport::RegisterChannelWithFilterFunc(const std::string& name, std::shared_ptr<MessageCh> channel,
                                                  FilterFunc filter) {
  std::lock_guard lock(channelRegMux_);
  subChannels_[name] = std::move(channel);
  subFilterFuncs_[name] = std::move(filter);
}

// Delivery holds the same lock, so this may wait for a message being handed out; once it returns,
// the channel receives nothing more.
void MqttTransport::UnregisterChannel(const std::string& name) {
  std::lock_guard lock(channelRegMux_);
  subChannels_.erase(name);
  subFilters_.erase(name);
  subFilterFuncs_.erase(name);
}

std::vector<std::string> MqttTransport::RegisteredChannels() const {
  std::lock_guard lock(channelRegMux_);
  std::vector<std::string> names;
  for (const auto& [name, channel] : subChannels_) names.push_back(name);
  return names;
}

// Must be called with channelRegMux_ held, as it reads both filter maps. A filter that throws
// counts as not interested, so the other channels still get the message.
bool MqttTransport::isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                                        const QuopMessage& msg) const {
  try {
    // A filter function takes precedence over a QuopFilter of the same name, and a channel with
    // neither receives every message.
    if (const auto func = subFilterFuncs_.find(name); func != subFilterFuncs_.end()) {
      return func->second(topic, addr, msg);
    }
    const auto filter = subFilters_.find(name);
    if (filter == subFilters_.end()) return true;
    const QuopFilter& f = filter->second;
    // All three conditions must hold. The route "a/+/c" covers "a/b/c" but not "a/b/d/c", and "*"
    // accepts any service or interface.
    return RouteIncludesTopic(f.Topic, topic) && (f.Service == "*" || f.Service == msg.Service) &&
           (f.Interface == "*" || f.Interface == msg.Type);
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> Filter CRASHED with error :{}", describe(e));
  } catch (...) {
    spdlog::error("<MqttAd> Filter CRASHED with error :unknown failure");
  }
  return false;
}

void MqttTransport::onMessage(const std::string& receivedTopic, const std::string& payload) {
  try {
    spdlog::trace("<MqttAd> New msg from TOPIC: {}", receivedTopic);
    std::string topic = receivedTopic;
    // The prefix comes off before the address is parsed, so filters and channels see the topic
    // without it.
    if (!trimmed(globalTopicPrefix_).empty()) topic = DetachGlobalPrefixFromTopic(receivedTopic).second;

    auto addr = NewAddressFromString(topic);
    if (!addr) {
      spdlog::error("<MqttAd> Error processing address :{}", addr.error().Text());
      return;
    }
    Decoded decoded = NewMessageFromBytes(payload);
    if (!decoded.message) {
      spdlog::debug("{}", payload);
      spdlog::error("<MqttAd> Error processing payload :{}",
                    decoded.error ? decoded.error->Text() : std::string("no message"));
      return;
    }

    // Held for the whole round of sends. With the default of 10 seconds, three full channels can
    // hold up the next message and any registration for about 30 seconds, while new messages
    // gather in the incoming queue.
    std::lock_guard lock(channelRegMux_);
    for (const auto& [name, channel] : subChannels_) {
      if (!isChannelInterested(name, topic, *addr, *decoded.message)) continue;
      if (channel->send_for(Message{topic, *addr, decoded.message}, std::chrono::seconds(receiveChTimeout_))) {
        continue;
      }
      // A failed send means either a closed channel or one that stayed full; this tells them
      // apart. The message is lost for this channel alone.
      if (channel->closed()) {
        spdlog::debug("<MqttAd> Channel is closed :{}", name);
      } else {
        spdlog::info("<MqttAd> Channel is not read for {}", receiveChTimeout_);
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :{}", describe(e));
  } catch (...) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :unknown failure");
  }
}

// ---- publishing ----

namespace {

// A topic the broker would refuse (or cut) is never handed to the client: the broker
// would drop the connection for it.
std::unexpected<Error> dropInvalidTopic(const Error& error) {
  spdlog::error("<MqttAd> Message not published: {}", error.Text());
  return Fail(error);
}

}  // namespace

Status MqttTransport::Publish(Address address, const QuopMessage& msg) {
  auto json = msg.SerializeToJson();
  std::string topic = address.Serialize();
  if (!trimmed(globalTopicPrefix_).empty()) topic = AddGlobalPrefixToTopic(getGlobalTopicPrefix(), topic);
  if (!json) return Fail(json.error());
  // Checked after the prefix is added, since the prefix counts towards the length limit and could
  // itself hold a forbidden character.
  if (auto valid = ValidatePublishTopic(topic); !valid) return dropInvalidTopic(valid.error());
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", topic);
  try {
    if (client_) client_->publish(topic, json->data(), json->size(), pubQos_, false);
  } catch (const std::exception& e) {
    // The result of a publish to an address is not reported to the caller.
    spdlog::debug("<MqttAd> Publish to {} not sent :{}", topic, describe(e));
  }
  return {};
}

// Unlike Publish, this reports a client that is missing or refuses the message. It does not wait
// for the broker, so success means the client accepted the message, not that it arrived.
Status MqttTransport::PublishToTopic(std::string_view topicIn, const QuopMessage& msg) {
  auto json = msg.SerializeToJson();
  if (!json) return Fail(json.error());
  std::string topic(topicIn);
  if (!trimmed(globalTopicPrefix_).empty()) topic = AddGlobalPrefixToTopic(getGlobalTopicPrefix(), topic);
  if (auto valid = ValidatePublishTopic(topic); !valid) return dropInvalidTopic(valid.error());
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", topic);
  if (!client_) return Fail(clientError_);
  try {
    client_->publish(topic, json->data(), json->size(), pubQos_, false);
  } catch (const std::exception& e) {
    return Fail(describe(e));
  }
  return {};
}

Status MqttTransport::RespondToRequest(const QuopMessage& request, const QuopMessage& response) {
  // The response topic also gets the global prefix in PublishToTopic, so the requester has to name
  // it without one.
  if (request.ResponseToTopic.empty()) return Fail("empty response topic");
  return PublishToTopic(request.ResponseToTopic, response);
}

}  // namespace quop
