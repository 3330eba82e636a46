/*
 * Connects message queues and consumers to an MQTT broker through a session object. Incoming
 * messages reach onMessage on the network thread, where they are decoded, filtered and offered to
 * the registrations in snapshot_; outgoing ones leave through publishJson, which adds the global
 * prefix. Wanted topics are kept in a book, subs_, under subMutex_, and a separate renewal thread
 * sends what the book says is due after a new connection or a missing answer. When the session
 * cannot be created, the object still exists, and Start and Subscribe return the stored
 * clientError_.
 */
#include "quop/mqtt_transport.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "mqtt/session.h"
#include "mqtt/subscription_book.h"
#include "tls_files.h"
#include "quop/utils/ascii_text.h"
#include "quop/utils/drop_count.h"
#include "quop/utils/route.h"

namespace quop {

namespace detail {

// One registered queue or consumer. Delivery offers a message under `mutex` while
// `active`; unregistering clears `active` under the same mutex, so nothing is offered
// once UnregisterChannel has returned.
struct Registration {
  std::string name;
  std::shared_ptr<MessageCh> channel;  // a queue, or
  MessageConsumer consumer;            // a consumer called in place
  FilterFunc filterFunc;               // decides when set, else
  std::optional<QuopFilter> filter;    // when set; neither: every message
  WhenFull whenFull = WhenFull::Drop;
  std::mutex mutex;
  bool active = true;  // guarded by mutex
};

}  // namespace detail

namespace {

// subMutex_ is held during the wait, so another subscribe, unsubscribe or Subscriptions call may
// have to wait this long for its turn.
constexpr auto kSubscribeTimeout = std::chrono::seconds(20);
// The longest a queue that holds the read makes it wait for room.
constexpr auto kHoldLimit = std::chrono::seconds(10);

}  // namespace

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
  detail::SessionSettings session;
  session.serverURI = configs.ServerURI;
  session.clientID = configs.ClientID;
  session.username = configs.Username;
  session.password = configs.Password;
  session.cleanSession = configs.CleanSession;
  // The handlers below capture this, so the session has to end before the members they use; the
  // destructor sees to that.
  session.onMessage = [this](std::string_view topic, std::string_view payload) { onMessage(topic, payload); };
  session.beforeAcknowledge = [this] {
    // The gate runs under gateMutex_, so SetAcknowledgeGate waits for a running gate and must not
    // be called from inside one.
    std::lock_guard lock(gateMutex_);
    if (acknowledgeGate_) acknowledgeGate_();
  };
  session.onConnected = [this](bool sessionPresent) { onConnect(sessionPresent); };
  session.onConnectionLost = [this](const std::string& cause) { onConnectionLost(cause); };
  auto created = detail::MqttSession::New(std::move(session));
  if (!created) {
    // A constructor has no result to return, so the error is kept; session_ stays null, and later
    // calls that need it find the reason here.
    clientError_ = created.error();
    spdlog::error("<MqttAd> Can't create MQTT client. Error :{}", clientError_.Text());
    return;
  }
  session_ = std::move(*created);
  // Started last, because renewSubscriptions uses session_ without a null check. With no session
  // there is no renewal thread.
  renewer_ = std::jthread([this](const std::stop_token& stop) {
    pthread_setname_np(pthread_self(), "quop-mqtt-renew");
    renewLoop(stop);
  });
}

MqttTransport::~MqttTransport() {
  // The renewal thread uses session_, so it goes first; its stop token is also passed to the wait
  // for a subscription's answer. A transport without a session has no such thread, hence the
  // check.
  renewer_.request_stop();
  if (renewer_.joinable()) renewer_.join();
  session_.reset();  // disconnects and ends the network thread
}

std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI, const std::string& clientID,
                                                const std::string& username, const std::string& password,
                                                bool cleanSession, std::uint8_t subQos, std::uint8_t pubQos) {
  // ApplyDefaults is not called on this path, so fields not set here keep the values that
  // MqttConnectionConfigs starts with.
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

std::shared_ptr<MqttTransport> NewMqttTransportFromConfigs(MqttConnectionConfigs configs) {
  ApplyDefaults(configs);
  std::shared_ptr<MqttTransport> transport(new MqttTransport(configs));
  transport->startFailRetryCount_ = configs.StartFailRetryCount;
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

  // Roots, certificate and key pair are all checked before the session is touched, so a failed
  // check leaves its settings unchanged.
  auto roots = ReadRootCertificates(certDir);
  if (!roots) return Fail(roots.error());
  if (roots->empty()) return Fail("tls: no PEM certificate in " + CertFilePath(certDir, "root-ca-1.pem"));
  if (!IsBlank(certPath)) {
    if (auto cert = ReadCertificateFile(certPath); !cert) return Fail(cert.error());
  }
  if (!keyPath.empty()) {
    if (IsBlank(certPath)) return Fail("key specified but cert is not specified");
    if (auto pair = CheckKeyPair(certPath, keyPath); !pair) return Fail(pair.error());
  }
  if (!session_) return Fail(clientError_);

  // The protocol name is the one AWS IoT expects for MQTT with a client certificate on port 443;
  // otherwise an empty name is passed.
  return session_->ConfigureTls(net::TlsOptions{
      .rootsPem = *roots, .certFile = certPath, .keyFile = keyPath, .alpn = isAws ? "x-amzn-mqtt-ca" : ""});
}

// ---- connection ----

bool MqttTransport::IsConnected() const { return session_ && session_->IsConnected(); }

std::string MqttTransport::ClientID() const { return clientID_; }

Status MqttTransport::Start() {
  spdlog::info("<MqttAd> Connecting to MQTT broker ");
  if (!session_) return Fail(clientError_);
  // The setting is one above the number of attempts: 5 gives 4, while 2 and 1 both give 1. Zero or
  // less passes 0, which sets no limit.
  detail::StartPolicy policy;
  // A count below 2 still makes one attempt: Start never reports success unconnected.
  policy.attempts = startFailRetryCount_ > 0 ? std::max(startFailRetryCount_ - 1, 1) : 0;
  policy.pauseUnit = startRetryPauseUnit_;
  policy.pauseMax = startRetryPauseUnit_ * 60;  // one minute by default
  return session_->Start(policy);
}

void MqttTransport::SetAcknowledgeGate(std::function<void()> gate) {
  std::lock_guard lock(gateMutex_);
  acknowledgeGate_ = std::move(gate);
}

void MqttTransport::Stop() {
  if (session_) session_->Stop();
}

// Runs on the network thread, so it only sets flags and wakes the renewal thread; subscribing here
// would wait for an answer that this same thread has to read.
void MqttTransport::onConnect(bool sessionPresent) {
  spdlog::info("<MqttAd> Connection established with MQTT broker .");
  {
    std::lock_guard lock(renewMutex_);
    ++connectionNumber_;
    // Several connections may come up before the renewal thread looks. One without the old session
    // is enough to lose the subscriptions, so false followed by true stays false.
    sessionKept_ = sessionKept_ && sessionPresent;
    connectPending_ = true;
    renewPending_ = true;
  }
  renewSignal_.notify_all();
}

// Asks for a look at what is due without announcing a connection: connectPending_ is left alone,
// so by itself this makes renewLoop pass on an empty sessionPresent.
void MqttTransport::wakeRenewal() {
  {
    std::lock_guard lock(renewMutex_);
    renewPending_ = true;
  }
  renewSignal_.notify_all();
}

void MqttTransport::renewLoop(const std::stop_token& stop) {
  // The largest time point stands for nothing due; the loop then sleeps without a deadline until
  // it is woken or stopped.
  auto next = std::chrono::steady_clock::time_point::max();
  while (true) {
    std::optional<bool> sessionPresent;
    {
      std::unique_lock lock(renewMutex_);
      const auto woken = [this] { return renewPending_; };
      if (next == std::chrono::steady_clock::time_point::max()) {
        renewSignal_.wait(lock, stop, woken);
      } else {
        renewSignal_.wait_until(lock, stop, next, woken);
      }
      if (stop.stop_requested()) return;
      // Cleared before the work, so that a wake-up during the work is not lost: the next wait
      // finds the flag set and returns at once.
      renewPending_ = false;
      if (std::exchange(connectPending_, false)) sessionPresent = std::exchange(sessionKept_, true);
    }
    // Called without renewMutex_, as it may wait for the broker; onConnect needs that mutex on the
    // thread that reads the broker's answers.
    next = renewSubscriptions(stop, sessionPresent);
  }
}

// Sends the due requests one after the other and returns when to look again. Without a connection
// it returns kNothingDue, since the next onConnect wakes the loop anyway.
std::chrono::steady_clock::time_point MqttTransport::renewSubscriptions(const std::stop_token& stop,
                                                                        std::optional<bool> sessionPresent) {
  constexpr auto kNothingDue = std::chrono::steady_clock::time_point::max();
  std::lock_guard lock(subMutex_);
  if (sessionPresent) subs_->Connected(*sessionPresent, connectionNumber_.load());
  if (!session_->IsConnected()) return kNothingDue;
  for (const auto& request : subs_->Due(std::chrono::steady_clock::now())) {
    // Read before sending: a connection that comes up meanwhile counts as a later one.
    const std::uint64_t connection = connectionNumber_.load();
    const auto ack = session_->Subscribe(request, kSubscribeTimeout, stop);
    // The wait may have been cut short by the stop, so its result is not entered into the book.
    if (stop.stop_requested()) return kNothingDue;
    using State = detail::MqttSession::AckState;
    // The next connection starts a round of its own.
    if (ack.state == State::NotConnected || ack.state == State::ConnectionLost) return kNothingDue;
    if (!takeAnswerLocked(request, ack.grants, connection)) {
      spdlog::error("Can't subscribe. Error :{}", ack.state == State::TimedOut ? "subscribe timed out" : ack.error);
    }
  }
  return subs_->NextDue();
}

// Enters an answer into the book; the caller holds subMutex_. There must be one grant per topic: a
// request for 3 topics with 0 or 2 grants counts as unanswered, and the result is false.
bool MqttTransport::takeAnswerLocked(const std::vector<std::pair<std::string, int>>& request,
                                     const std::vector<std::uint8_t>& grants, std::uint64_t connection) {
  const auto now = std::chrono::steady_clock::now();
  const bool answered = grants.size() == request.size();
  if (answered) {
    subs_->Answered(request, grants, now, connection);
  } else {
    subs_->Unanswered(request, now);
  }
  refusedSubscriptions_ = subs_->Refused();
  return answered;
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

// ---- subscriptions ----

Status MqttTransport::Subscribe(std::string_view topic) { return Subscribe(topic, subQos_); }

Status MqttTransport::Subscribe(std::string_view topicIn, std::uint8_t qos) {
  if (IsBlank(topicIn)) return {};
  if (qos > 2) return Fail("invalid QoS");
  const std::string topic = AddGlobalPrefixToTopic(globalTopicPrefix_, topicIn);
  spdlog::debug("<MqttAd> Subscribing to topic:{}", topic);
  if (!session_) return Fail(clientError_);
  const std::vector<std::pair<std::string, int>> request{{topic, qos}};
  // Held from the request to the entry in the book, so that neither the renewal nor an Unsubscribe
  // can come between the two.
  std::unique_lock lock(subMutex_);
  using State = detail::MqttSession::AckState;
  const std::uint64_t connection = connectionNumber_.load();
  const auto ack = session_->Subscribe(request, kSubscribeTimeout);
  // Returns before Record, so the renewal does not take up a topic that cannot be sent.
  if (ack.state == State::Invalid) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", ack.error);
    return Fail(ack.error);
  }
  // Recorded whatever the answer, so that a request made offline, timed out or refused is known to
  // the book.
  subs_->Record(topic, qos);
  // Starts as success and stays so without a connection: the caller then learns only that the
  // topic is recorded.
  Status outcome;
  switch (ack.state) {
    case State::NotConnected:
    case State::ConnectionLost:
      // Sent by the renewal once the connection is up.
      spdlog::debug("<MqttAd> Not connected, subscription recorded :{}", topic);
      break;
    case State::TimedOut:
      spdlog::error("<MqttAd> Subscribe operation timed out");
      subs_->Unanswered(request, std::chrono::steady_clock::now());
      outcome = Fail("subscribe timed out", ErrorCode::TimedOut);
      break;
    default:
      if (!takeAnswerLocked(request, ack.grants, connection)) {
        spdlog::error("<MqttAd> Can't subscribe. Error :{}", ack.error);
      }
      if (ack.state != State::Granted) outcome = Fail(ack.error);
      break;
  }
  // Released first, or the renewal thread might wake only to wait for this mutex.
  lock.unlock();
  wakeRenewal();  // the renewal sends what this left waiting, or retries it when due
  return outcome;
}

// Expects subMutex_ held and a topic that already carries the global prefix, the form in which
// Subscribe records it. On a timeout or a refusal the topic stays in the book; in the other cases
// it is forgotten, even offline.
Status MqttTransport::unsubscribeRecorded(const std::string& topic) {
  spdlog::debug("<MqttAd> Unsubscribing from topic:{}", topic);
  if (!session_) return Fail(clientError_);
  using State = detail::MqttSession::AckState;
  const auto ack = session_->Unsubscribe(topic, kSubscribeTimeout);
  switch (ack.state) {
    case State::Granted:
    case State::NotConnected:
    case State::ConnectionLost:
      // A clean session forgets its subscriptions with the connection.
      break;
    case State::TimedOut:
      spdlog::error("<MqttAd> Unsubscribe operation timed out");
      return Fail("unsubscribe timed out", ErrorCode::TimedOut);
    case State::Refused:
    case State::Invalid:
      return Fail(ack.error);
  }
  subs_->Forget(topic);
  refusedSubscriptions_ = subs_->Refused();
  return {};
}

Status MqttTransport::Unsubscribe(std::string_view topic) {
  std::lock_guard lock(subMutex_);
  return unsubscribeRecorded(AddGlobalPrefixToTopic(globalTopicPrefix_, topic));
}

void MqttTransport::UnsubscribeAll() {
  // Works on a copy of the names and takes the lock for each topic, so other calls can get a turn
  // between the waits. The names already have the prefix, so Unsubscribe, which adds it, is not
  // used. A failure is logged and the rest go on.
  std::vector<std::string> topics;
  {
    std::lock_guard lock(subMutex_);
    for (const auto& [topic, qos] : subs_->Asked()) topics.push_back(topic);
  }
  for (const auto& topic : topics) {
    std::lock_guard lock(subMutex_);
    if (auto result = unsubscribeRecorded(topic); !result) {
      spdlog::error("{}", Wrap("unsubscribing from topic", result.error()).Text());
    }
  }
}

std::map<std::string, std::uint8_t> MqttTransport::Subscriptions() const {
  std::lock_guard lock(subMutex_);
  return subs_->Asked();
}

// ---- registrations ----

void MqttTransport::rebuildSnapshotLocked() {
  // The caller holds channelRegMutex_. A new list is built and swapped in rather than changing the
  // old one, which a delivery may still be reading without a lock.
  auto next = std::make_shared<std::vector<std::shared_ptr<detail::Registration>>>();
  next->reserve(subChannels_.size());
  // Queues first, consumers last: the last taker gets the message itself, not a copy.
  for (const auto& [name, reg] : subChannels_) {
    if (reg->channel) next->push_back(reg);
  }
  for (const auto& [name, reg] : subChannels_) {
    if (!reg->channel) next->push_back(reg);
  }
  snapshot_ = std::move(next);
}

void MqttTransport::registerEntry(const std::string& name, std::shared_ptr<MessageCh> channel,
                                  MessageConsumer consumer, WhenFull whenFull) {
  auto reg = std::make_shared<detail::Registration>();
  reg->name = name;
  reg->whenFull = whenFull;
  reg->channel = std::move(channel);
  reg->consumer = std::move(consumer);
  std::shared_ptr<detail::Registration> replaced;
  {
    std::lock_guard lock(channelRegMutex_);
    // Filters are kept by name until UnregisterChannel. The callers therefore store theirs first,
    // and a name registered again without one takes over what it had.
    if (const auto f = subFilterFuncs_.find(name); f != subFilterFuncs_.end()) reg->filterFunc = f->second;
    if (const auto q = subFilters_.find(name); q != subFilters_.end()) reg->filter = q->second;
    auto& slot = subChannels_[name];
    // A repeated name replaces the entry. The old one may still be in a list that a delivery
    // holds, so it is also switched off below.
    replaced = std::exchange(slot, std::move(reg));
    rebuildSnapshotLocked();
  }
  if (replaced) {
    // Taken after channelRegMutex_ is released: this may wait for a slow consumer, and other
    // registrations need not wait with it.
    std::lock_guard lock(replaced->mutex);
    replaced->active = false;
  }
}

void MqttTransport::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> channel) {
  registerEntry(name, std::move(channel), {});
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> channel,
                                              QuopFilter filter) {
  {
    std::lock_guard lock(channelRegMutex_);
    subFilters_[name] = std::move(filter);
  }
  registerEntry(name, std::move(channel), {});
}

void MqttTransport::RegisterChannelWithFilterFunc(const std::string& name, std::shared_ptr<MessageCh> channel,
                                                  FilterFunc filter, WhenFull whenFull) {
  {
    std::lock_guard lock(channelRegMutex_);
    subFilterFuncs_[name] = std::move(filter);
  }
  registerEntry(name, std::move(channel), {}, whenFull);
}

void MqttTransport::RegisterConsumer(const std::string& name, FilterFunc filter, MessageConsumer consumer) {
  {
    std::lock_guard lock(channelRegMutex_);
    subFilterFuncs_[name] = std::move(filter);
  }
  registerEntry(name, nullptr, std::move(consumer));
}

// Must not be called for a name from inside its own consumer: delivery holds that entry's mutex
// during the call, and this would wait for it for ever.
void MqttTransport::UnregisterChannel(const std::string& name) {
  std::shared_ptr<detail::Registration> removed;
  {
    std::lock_guard lock(channelRegMutex_);
    if (auto it = subChannels_.find(name); it != subChannels_.end()) {
      removed = std::move(it->second);
      subChannels_.erase(it);
    }
    subFilters_.erase(name);
    subFilterFuncs_.erase(name);
    rebuildSnapshotLocked();
  }
  if (removed) {
    // Waits for an offer under way to this queue or consumer, and no other.
    std::lock_guard lock(removed->mutex);
    removed->active = false;
  }
}

std::vector<std::string> MqttTransport::RegisteredChannels() const {
  std::lock_guard lock(channelRegMutex_);
  std::vector<std::string> names;
  for (const auto& [name, reg] : subChannels_) names.push_back(name);
  return names;
}

// ---- delivery (network thread) ----

bool MqttTransport::isChannelInterested(const detail::Registration& reg, const std::string& topic, const Address& addr,
                                        const QuopMessage& msg) const {
  try {
    if (reg.filterFunc) return reg.filterFunc(topic, addr, msg);
    if (!reg.filter) return true;
    const QuopFilter& f = *reg.filter;
    // All three parts must match, and the filter's Interface is compared with the message's Type.
    // Service "*" with Interface "a", for example, accepts a message from whatever service if its
    // Type is "a" and the topic fits.
    return RouteIncludesTopic(f.Topic, topic) && (f.Service == "*" || f.Service == msg.Service) &&
           (f.Interface == "*" || f.Interface == msg.Type);
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> Filter CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<MqttAd> Filter CRASHED with error :unknown failure");
  }
  // Reached only after an exception: a filter that throws counts as not interested.
  return false;
}

void MqttTransport::onMessage(std::string_view receivedTopic, std::string_view payload) {
  try {
    spdlog::trace("<MqttAd> New msg from TOPIC: {}", receivedTopic);
    if (payload.empty()) {
      // What a broker sends when a retained message is cleared: nothing to deliver.
      spdlog::debug("<MqttAd> Empty message on {} ignored", receivedTopic);
      return;
    }
    if (payload.size() > kMaxPayloadBytes) {
      spdlog::error("<MqttAd> Payload of {} bytes on {} is larger than {} bytes, message dropped", payload.size(),
                    receivedTopic, kMaxPayloadBytes);
      return;
    }
    std::string topic = !IsBlank(globalTopicPrefix_) ? DetachGlobalPrefixFromTopic(receivedTopic).second
                                                             : std::string(receivedTopic);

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

    std::shared_ptr<const std::vector<std::shared_ptr<detail::Registration>>> registrations;
    {
      // Held just to copy the pointer; filters, consumers and queues are then served without it,
      // and the copy keeps the registrations alive even if they are removed meanwhile.
      std::lock_guard lock(channelRegMutex_);
      registrations = snapshot_;
    }
    // Filters first, so that only interested queues are woken. The list is the network
    // thread's own and is reused from message to message.
    static thread_local std::vector<detail::Registration*> takers;
    // Pointers from the previous message may no longer be valid, so they go first. The new ones
    // hold as long as registrations does.
    takers.clear();
    for (const auto& reg : *registrations) {
      if (isChannelInterested(*reg, topic, *addr, *decoded.message)) takers.push_back(reg.get());
    }
    for (std::size_t i = 0; i < takers.size(); ++i) {
      detail::Registration& reg = *takers[i];
      const bool last = i + 1 == takers.size();
      // With three takers the first two get copies and the third the moved parts. Nothing may use
      // topic, addr or the message after that.
      Message envelope = last ? Message{std::move(topic), std::move(*addr), std::move(decoded.message)}
                              : Message{topic, *addr, decoded.message};
      std::lock_guard lock(reg.mutex);
      // The list may be older than an UnregisterChannel; the flag, read under the mutex, settles
      // it.
      if (!reg.active) continue;
      if (reg.consumer) {
        // Runs on the network thread with the mutex held, so a slow consumer delays the messages
        // behind it.
        reg.consumer(std::move(envelope));
        continue;
      }
      // HoldTheRead blocks the network thread for up to 10 s, which holds up the other deliveries
      // too; otherwise a full queue loses the message at once.
      const bool taken = reg.whenFull == WhenFull::HoldTheRead ? reg.channel->send_for(std::move(envelope), kHoldLimit)
                                                               : reg.channel->try_send(std::move(envelope));
      if (!taken && !reg.channel->closed()) {
        spdlog::warn("<MqttAd> Channel is full, message dropped :{}", reg.name);
        CountDroppedMessages();
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :unknown failure");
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
  // Callers pass the topic without the prefix; adding it earlier as well would double it.
  if (!IsBlank(globalTopicPrefix_)) topic = AddGlobalPrefixToTopic(globalTopicPrefix_, topic);
  if (!session_) return Fail(clientError_);
  auto sent = session_->Publish(topic, json, pubQos_);
  if (!sent && sent.error().Code() == ErrorCode::InvalidTopic) return dropInvalidTopic(sent.error());
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", topic);
  if (!sent && sent.error().Code() == ErrorCode::QueueFull) refusals_.Refused(topic, sent.error());
  return sent;
}

// Counts each refusal but logs at most one line per kLinePeriod. If five more follow a line within
// the period, the next refusal after it logs its own line with "5 more refused".
void MqttTransport::PublishRefusals::Refused(const std::string& topic, const Error& error) {
  CountDroppedMessages();
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t alsoRefused = 0;
  {
    std::lock_guard lock(mutex_);
    if (lastLine_ && now - *lastLine_ < kLinePeriod) {
      ++unlogged_;
      return;
    }
    lastLine_ = now;
    alsoRefused = std::exchange(unlogged_, 0);
  }
  if (alsoRefused == 0) {
    spdlog::warn("<MqttAd> Message to {} refused: {}", topic, error.Text());
  } else {
    spdlog::warn("<MqttAd> Message to {} refused: {} ({} more refused since the last line)", topic, error.Text(),
                 alsoRefused);
  }
}

// Fails for a message that cannot be serialised or a topic that cannot be published on. Success
// does not say that the message was sent: other failures, such as a missing connection, only leave
// a debug line here, while PublishToTopic returns them.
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

Status MqttTransport::PublishToTopic(std::string_view topic, const QuopMessage& msg) {
  auto json = msg.SerializeToJson();
  if (!json) return Fail(json.error());
  return publishJson(std::string(topic), *json);
}

Status MqttTransport::RespondToRequest(const QuopMessage& request, const QuopMessage& response) {
  // publishJson adds the global prefix, so ResponseToTopic is taken as a topic without it.
  if (request.ResponseToTopic.empty()) return Fail("empty response topic");
  return PublishToTopic(request.ResponseToTopic, response);
}

}  // namespace quop
