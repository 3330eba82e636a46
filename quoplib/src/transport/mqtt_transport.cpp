// MqttTransport's making, TLS, connection and publishing. Its subscriptions and their
// renewal are in mqtt_transport_subscriptions.cpp; its registered queues and consumers and
// the delivery of incoming messages to them in mqtt_transport_delivery.cpp.
#include "quop/transport/mqtt_transport.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "mqtt/session.h"
#include "mqtt/subscription_book.h"
#include "transport/tls_files.h"
#include "quop/utils/ascii_text.h"
#include "quop/utils/drop_count.h"

namespace quop {

// Only the broker, identity, session, QoS, prefix and handler fields are read here; the
// start, retry and TLS fields are applied by NewMqttTransportFromConfigs.
MqttTransport::MqttTransport(const MqttConnectionConfigs& configs)
    : clientID_(configs.ClientID),
      connectionLostHandler_(configs.OnConnectionLost),
      subQos_(configs.SubQos),
      pubQos_(configs.PubQos),
      globalTopicPrefix_(configs.GlobalTopicPrefix),
      subs_(std::make_unique<detail::SubscriptionBook>()),
      snapshot_(std::make_shared<const std::vector<std::shared_ptr<detail::Registration>>>()) {
  // The session's callbacks capture this, so the session must not outlive the transport; the
  // destructor resets it while the members they use still exist.
  detail::SessionSettings session;
  session.serverURI = configs.ServerURI;
  session.clientID = configs.ClientID;
  session.username = configs.Username;
  session.password = configs.Password;
  session.cleanSession = configs.CleanSession;
  session.onMessage = [this](std::string_view topic, std::string_view payload) { onMessage(topic, payload); };
  // The gate runs with gateMutex_ held, so a gate must not itself call SetAcknowledgeGate. With no
  // gate set, the callback does nothing.
  session.beforeAcknowledge = [this] {
    std::lock_guard lock(gateMutex_);
    if (acknowledgeGate_) acknowledgeGate_();
  };
  session.onConnected = [this](bool sessionPresent) { onConnect(sessionPresent); };
  session.onConnectionLost = [this](const std::string& cause) { onConnectionLost(cause); };
  auto created = detail::MqttSession::New(std::move(session));
  // A failed creation leaves a usable object with a null session_ and no renewal thread. Start,
  // ConfigureTls, publishing and subscribing then return clientError_ instead of touching the
  // session.
  if (!created) {
    clientError_ = created.error();
    spdlog::error("<MqttAd> Can't create MQTT client. Error :{}", clientError_.Text());
    return;
  }
  session_ = std::move(*created);
  // Started last, because the renewal uses session_ without a null test.
  renewer_ = std::jthread([this](const std::stop_token& stop) {
    pthread_setname_np(pthread_self(), "quop-mqtt-renew");
    renewLoop(stop);
  });
}

// The renewal thread must have ended before session_ is reset, since a round in progress still
// calls the session.
MqttTransport::~MqttTransport() {
  renewer_.request_stop();
  if (renewer_.joinable()) renewer_.join();
  session_.reset();  // disconnects and ends the network thread
}

std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI, const std::string& clientID,
                                                const std::string& username, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos) {
  MqttConnectionConfigs configs;
  configs.ServerURI = serverURI;
  configs.ClientID = clientID;
  configs.Username = username;
  configs.Password = password;
  configs.CleanSession = cleanSession;
  configs.SubQos = subQos;
  configs.PubQos = pubQos;
  return std::shared_ptr<MqttTransport>(new MqttTransport(configs));
}

// Takes the settings by value, so that defaults can be filled in without changing the caller's
// copy. The result is never null: a client that could not be created shows in the status of later
// calls, and a TLS error is logged here.
std::shared_ptr<MqttTransport> NewMqttTransportFromConfigs(MqttConnectionConfigs configs) {
  ApplyDefaults(configs);
  std::shared_ptr<MqttTransport> transport(new MqttTransport(configs));
  transport->startFailRetryCount_ = configs.StartFailRetryCount;
  // A unit of zero or less is ignored and the transport keeps the value it already has.
  if (configs.StartRetryPauseUnit.count() > 0) transport->startRetryPauseUnit_ = configs.StartRetryPauseUnit;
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
  const std::string keyPath = CertFilePath(certDir, privateKeyFileName);
  const std::string certPath = CertFilePath(certDir, certFileName);

  // Root certificates are required even when no client certificate is in use, so they are read
  // before the optional files.
  auto roots = ReadRootCertificates(certDir);
  if (!roots) return Fail(roots.error());
  if (roots->empty()) return Fail("tls: no PEM certificate in " + CertFilePath(certDir, "root-ca-1.pem"));
  if (!IsBlank(certPath)) {
    if (auto cert = ReadCertificateFile(certPath); !cert) return Fail(cert.error());
  }
  // A certificate without a key passes, but a key without a certificate does not, as the pair is
  // checked together.
  if (!keyPath.empty()) {
    if (IsBlank(certPath)) return Fail("key specified but cert is not specified");
    if (auto pair = CheckKeyPair(certPath, keyPath); !pair) return Fail(pair.error());
  }
  // Tested after the files, so a bad certificate or key is reported even when the client could not
  // be created.
  if (!session_) return Fail(clientError_);

  // The ALPN name is the one AWS IoT expects for MQTT with client certificates; for other brokers
  // it is left empty.
  return session_->ConfigureTls(net::TlsOptions{
      .rootsPem = *roots, .certFile = certPath, .keyFile = keyPath, .alpn = isAws ? "x-amzn-mqtt-ca" : ""});
}

// ---- connection ----

bool MqttTransport::IsConnected() const { return session_ && session_->IsConnected(); }

std::string MqttTransport::ClientID() const { return clientID_; }

Status MqttTransport::Start() {
  spdlog::info("<MqttAd> Connecting to MQTT broker ");
  if (!session_) return Fail(clientError_);
  // The configured count becomes attempts less one: 5 gives 4, while 2 and 1 both give 1. Zero or
  // a negative count is passed on as 0.
  detail::StartPolicy policy;
  // A count below 2 still makes one attempt: Start never reports success unconnected.
  policy.attempts = startFailRetryCount_ > 0 ? std::max(startFailRetryCount_ - 1, 1) : 0;
  policy.pauseUnit = startRetryPauseUnit_;
  // The cap follows the unit: a unit of 100 ms gives pauses of at most 6 s.
  policy.pauseMax = startRetryPauseUnit_ * 60;  // one minute by default
  return session_->Start(policy);
}

// Waits for a gate call in progress, so once this returns the previous gate is neither running nor
// called again. An empty function removes the gate.
void MqttTransport::SetAcknowledgeGate(std::function<void()> gate) {
  std::lock_guard lock(gateMutex_);
  acknowledgeGate_ = std::move(gate);
}

// Stops the session only. The renewal thread lives on until destruction, and its rounds return
// early while there is no connection.
void MqttTransport::Stop() {
  if (session_) session_->Stop();
}

// Only notes the connection and wakes renewLoop. Subscribing from here would hold up the session's
// callback for as long as the broker takes to answer.
void MqttTransport::onConnect(bool sessionPresent) {
  spdlog::info("<MqttAd> Connection established with MQTT broker .");
  {
    std::lock_guard lock(renewMutex_);
    ++connectionNumber_;
    // Several connections may come before the renewal thread wakes. If the first reports false and
    // the second true, sessionKept_ stays false, so the lost session is still noticed. renewLoop
    // sets it back to true when it takes the value.
    sessionKept_ = sessionKept_ && sessionPresent;
    connectPending_ = true;
    renewPending_ = true;
  }
  renewSignal_.notify_all();
}

void MqttTransport::onConnectionLost(const std::string& cause) {
  try {
    if (connectionLostHandler_) {
      connectionLostHandler_(*this, cause);
    } else {
      spdlog::error("<MqttAd> Connection lost with MQTT broker . Error : {}", cause);
    }
  } catch (...) {
    // A handler must not stop the network thread.
  }
}

// ---- publishing ----

namespace {

// A topic the broker would refuse (or cut) never goes out: the broker would drop the
// connection for it. The session refuses it (InvalidTopic); the transport says so.
[[nodiscard]] std::unexpected<Error> dropInvalidTopic(const Error& error) {
  spdlog::error("<MqttAd> Message not published: {}", error.Text());
  return Fail(error);
}

}  // namespace

// Every outgoing message leaves through here.
Status MqttTransport::publishJson(std::string topic, std::string_view json) {
  if (!IsBlank(globalTopicPrefix_)) topic = AddGlobalPrefixToTopic(globalTopicPrefix_, topic);
  if (!session_) return Fail(clientError_);
  auto sent = session_->Publish(topic, json, pubQos_);
  // Returns ahead of the trace line, which is therefore written only for topics the session
  // accepts as valid.
  if (!sent && sent.error().Code() == ErrorCode::InvalidTopic) return dropInvalidTopic(sent.error());
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", topic);
  // Only a full queue is counted and logged here; other errors go back to the caller without a log
  // line.
  if (!sent && sent.error().Code() == ErrorCode::QueueFull) refusals_.Refused(topic, sent.error());
  return sent;
}

// Counts each refusal as a dropped message but writes at most one log line per kLinePeriod, so
// that a long stretch of full queue does not flood the log.
void MqttTransport::PublishRefusals::Refused(const std::string& topic, const Error& error) {
  CountDroppedMessages();
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t alsoRefused = 0;
  {
    std::lock_guard lock(mutex_);
    // With five refusals inside one period, the first writes a line and the other four only raise
    // unlogged_. The next refusal after the period writes a line saying 4 more were refused, and
    // the count starts again from 0. Until such a refusal comes, those four stay unlogged.
    if (lastLine_ && now - *lastLine_ < kLinePeriod) {
      ++unlogged_;
      return;
    }
    lastLine_ = now;
    alsoRefused = std::exchange(unlogged_, 0);
  }
  // The line is written after the mutex is released, so other publishing threads do not wait for
  // the logger.
  if (alsoRefused == 0) {
    spdlog::warn("<MqttAd> Message to {} refused: {}", topic, error.Text());
  } else {
    spdlog::warn("<MqttAd> Message to {} refused: {} ({} more refused since the last line)", topic, error.Text(),
                 alsoRefused);
  }
}

Status MqttTransport::Publish(Address address, const QuopMessage& msg) {
  auto json = msg.SerializeToJson();
  if (!json) return Fail(json.error());
  const std::string topic = address.Serialize();
  // An address of a type without a topic layout serialises to nothing: it has no topic to
  // publish on, whatever the global prefix.
  if (topic.empty()) return dropInvalidTopic(Error("invalid publish topic: empty", ErrorCode::InvalidTopic));
  // A topic that cannot be published on is refused; otherwise the session's result is not
  // reported to the caller.
  if (auto sent = publishJson(topic, *json); !sent) {
    if (sent.error().Code() == ErrorCode::InvalidTopic) return sent;
    spdlog::debug("<MqttAd> Publish to {} not sent :{}", topic, sent.error().Text());
  }
  return {};
}

// Unlike Publish, this returns whatever error publishJson gives, a full queue included.
Status MqttTransport::PublishToTopic(std::string_view topic, const QuopMessage& msg) {
  auto json = msg.SerializeToJson();
  if (!json) return Fail(json.error());
  return publishJson(std::string(topic), *json);
}

// The response topic goes through publishJson like any other, so a configured global prefix is
// added to it here too.
Status MqttTransport::RespondToRequest(const QuopMessage& request, const QuopMessage& response) {
  if (request.ResponseToTopic.empty()) return Fail("empty response topic");
  return PublishToTopic(request.ResponseToTopic, response);
}

}  // namespace quop
