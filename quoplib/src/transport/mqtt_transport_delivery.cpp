// MqttTransport's registered queues and consumers, and the delivery of each incoming
// message to those interested in it, on the network thread.
#include "quop/transport/mqtt_transport.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The longest a queue that holds the read makes it wait for room.
constexpr auto kHoldLimit = std::chrono::seconds(10);

// A received message ready to be offered: its topic without the global prefix, that
// topic's address, and the decoded message.
struct Incoming {
  std::string topic;
  Address addr;
  Decoded decoded;
};

// The message a payload received on `receivedTopic` carries; nothing (logged) when there
// is none to deliver.
std::optional<Incoming> readIncoming(std::string_view receivedTopic, std::string_view payload,
                                     const std::string& globalTopicPrefix) {
  spdlog::trace("<MqttAd> New msg from TOPIC: {}", receivedTopic);
  if (payload.empty()) {
    // What a broker sends when a retained message is cleared: nothing to deliver.
    spdlog::debug("<MqttAd> Empty message on {} ignored", receivedTopic);
    return std::nullopt;
  }
  if (payload.size() > MqttTransport::kMaxPayloadBytes) {
    spdlog::error("<MqttAd> Payload of {} bytes on {} is larger than {} bytes, message dropped", payload.size(),
                  receivedTopic, MqttTransport::kMaxPayloadBytes);
    return std::nullopt;
  }
  std::string topic = !IsBlank(globalTopicPrefix) ? DetachGlobalPrefixFromTopic(receivedTopic).second
                                                  : std::string(receivedTopic);

  auto addr = NewAddressFromString(topic);
  if (!addr) {
    spdlog::error("<MqttAd> Error processing address :{}", addr.error().Text());
    return std::nullopt;
  }
  Decoded decoded = NewMessageFromBytes(payload);
  if (!decoded.message) {
    spdlog::debug("{}", payload);
    spdlog::error("<MqttAd> Error processing payload :{}",
                  decoded.error ? decoded.error->Text() : std::string("no message"));
    return std::nullopt;
  }
  return Incoming{std::move(topic), std::move(*addr), std::move(decoded)};
}

// Offers the message to a queue or consumer that took it, unless it was unregistered
// meanwhile. A queue without room misses it (counted as dropped), or makes the read wait
// up to kHoldLimit when it holds the read.
void offer(detail::Registration& reg, Message&& envelope) {
  std::lock_guard lock(reg.mutex);
  if (!reg.active) return;
  if (reg.consumer) {
    reg.consumer(std::move(envelope));
    return;
  }
  const bool taken = reg.whenFull == WhenFull::HoldTheRead ? reg.channel->send_for(std::move(envelope), kHoldLimit)
                                                           : reg.channel->try_send(std::move(envelope));
  if (!taken && !reg.channel->closed()) {
    spdlog::warn("<MqttAd> Channel is full, message dropped :{}", reg.name);
    CountDroppedMessages();
  }
}

}  // namespace

// ---- registrations ----

void MqttTransport::rebuildSnapshotLocked() {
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
    if (const auto f = subFilterFuncs_.find(name); f != subFilterFuncs_.end()) reg->filterFunc = f->second;
    if (const auto q = subFilters_.find(name); q != subFilters_.end()) reg->filter = q->second;
    auto& slot = subChannels_[name];
    replaced = std::exchange(slot, std::move(reg));
    rebuildSnapshotLocked();
  }
  if (replaced) {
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
    return RouteIncludesTopic(f.Topic, topic) && (f.Service == "*" || f.Service == msg.Service) &&
           (f.Interface == "*" || f.Interface == msg.Type);
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> Filter CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<MqttAd> Filter CRASHED with error :unknown failure");
  }
  return false;
}

void MqttTransport::onMessage(std::string_view receivedTopic, std::string_view payload) {
  try {
    auto incoming = readIncoming(receivedTopic, payload, globalTopicPrefix_);
    if (!incoming) return;
    auto& [topic, addr, decoded] = *incoming;

    std::shared_ptr<const std::vector<std::shared_ptr<detail::Registration>>> registrations;
    {
      std::lock_guard lock(channelRegMutex_);
      registrations = snapshot_;
    }
    // Filters first, so that only interested queues are woken. The list is the network
    // thread's own and is reused from message to message.
    static thread_local std::vector<detail::Registration*> takers;
    takers.clear();
    for (const auto& reg : *registrations) {
      if (isChannelInterested(*reg, topic, addr, *decoded.message)) takers.push_back(reg.get());
    }
    for (std::size_t i = 0; i < takers.size(); ++i) {
      const bool last = i + 1 == takers.size();
      Message envelope = last ? Message{std::move(topic), std::move(addr), std::move(decoded.message)}
                              : Message{topic, addr, decoded.message};
      offer(*takers[i], std::move(envelope));
    }
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :unknown failure");
  }
}

}  // namespace quop
