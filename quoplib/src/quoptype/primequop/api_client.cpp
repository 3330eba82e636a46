/*
 * Fetches a Site by request and response over MQTT, holds a copy of it, and keeps that copy
 * current from notifications that are then passed to named subscribers. A full load runs from
 * SendGetRequest through QuopToResponse and SiteFromResponse into siteCache_; later changes arrive
 * on the router thread, which applies each to the cache before fanning it out. The cache, the
 * subscriber maps, the router thread and its queue each have their own mutex, and StopNotifyRouter
 * takes the router's before the queue's.
 */
#include "quop/quoptype/primequop/api_client.h"

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "quop/utils/drop_count.h"

namespace quop::primequop {
namespace {

constexpr std::size_t kNotifyQueueCapacity = 10;

Address appAddress(std::string msgType, std::string resourceName) {
  Address address;
  address.MsgType = std::move(msgType);
  address.ResourceType = "app";
  address.ResourceName = std::move(resourceName);
  address.ResourceAddress = "1";
  return address;
}

}  // namespace

ApiClientOption WithCloudService(std::string cloudService) {
  return [cloudService = std::move(cloudService)](ApiClientConfig& config) { config.cloudService = cloudService; };
}

ApiClientOption WithOrvAppsSync(bool enabled) {
  return [enabled](ApiClientConfig& config) { config.isOrvAppsSyncEnabled = enabled; };
}

ApiClientOption WithRequestTimeout(std::int64_t seconds) {
  return [seconds](ApiClientConfig& config) { config.requestTimeoutSec = seconds; };
}

ApiClientOption WithReloadPauseUnit(std::chrono::milliseconds unit) {
  return [unit](ApiClientConfig& config) { config.reloadPauseUnit = unit; };
}

// sClient_ is built from the member, since the parameter has already been moved from; this needs
// mqttTransport_ to be declared before sClient_ in the class.
ApiClient::ApiClient(std::string id, std::shared_ptr<MqttTransport> transport)
    : clientID_(std::move(id)), mqttTransport_(std::move(transport)), sClient_(NewSyncClient(mqttTransport_)) {}

// The router thread uses this object, so it has to end before the members go. Leaving that to the
// jthread's own destructor would not do: it neither sets stopFlag_ nor closes the queue the thread
// waits on.
ApiClient::~ApiClient() { StopNotifyRouter(); }

std::shared_ptr<ApiClient> NewApiClient(std::string clientID, std::shared_ptr<MqttTransport> transport,
                                        bool loadCache, std::vector<ApiClientOption> options) {
  auto client = std::make_shared<ApiClient>(std::move(clientID), std::move(transport));
  ApiClientConfig config;
  for (const auto& option : options) {
    if (option) option(config);
  }
  client->isOrvAppsSyncEnabled_ = config.isOrvAppsSyncEnabled;
  client->requestTimeoutSec_ = config.requestTimeoutSec;
  client->reloadPauseUnit_ = config.reloadPauseUnit;
  if (loadCache) {
    // A failed load does not fail construction: the client is still returned, and a later
    // GetSite(true) that finds the cache empty tries once more.
    if (auto loaded = client->ReloadSiteToCache(3); !loaded) {
      spdlog::error("<PQ-API> Error reloading cache: {}", loaded.error().Text());
    }
  }
  client->cloudService_ = config.cloudService;
  return client;
}

// ---- requests and the cache ----

std::vector<std::string> ApiClient::wantedComponents() const {
  std::vector<std::string> components{"thing", "device", "room", "area"};
  if (isOrvAppsSyncEnabled_) components.insert(components.end(), {"shortcut", "house", "mode", "service"});
  return components;
}

Address ApiClient::ResponseAddress() const {
  if (!cloudService_.empty()) {
    Address address;
    address.MsgType = "rsp";
    address.ResourceType = "cloud";
    address.ResourceName = "backend-service";
    address.ResourceAddress = cloudService_;
    return address;
  }
  return appAddress("rsp", clientID_);
}

Result<std::shared_ptr<QuopMessage>> ApiClient::SendGetRequest(const std::vector<std::string>& components) {
  std::string requestTopic = appAddress("cmd", "orvello").Serialize();
  std::string responseTopic = ResponseAddress().Serialize();
  // Subscribed before the request is sent, so that a quick answer is not missed. The same topic
  // string goes into ResponseToTopic and into the wait below, and the three must agree for the
  // answer to be found.
  sClient_->AddSubscription(responseTopic);

  Request request;
  request.Cmd = "get";
  request.Param = RequestParam{.Id = 0, .Components = components};
  auto message = NewMessage("cmd.pd7.request", "orvello", "object", std::move(request), std::nullopt, std::nullopt,
                            nullptr);
  message->ResponseToTopic = responseTopic;
  message->Source = clientID_;
  return sClient_->SendQuopWithTopicResponse(requestTopic, *message, responseTopic, "", "", requestTimeoutSec_);
}

Result<Site> ApiClient::GetSite(bool fromCache) {
  if (fromCache) {
    if (!ValidateAndReloadSiteCache()) return Fail("cache is empty");
    return CachedSite();
  }
  auto answer = SendGetRequest(wantedComponents());
  if (!answer) return Fail(answer.error());
  if (!*answer) return Fail("wrong quop msg type");
  auto response = QuopToResponse(**answer);
  if (!response) return Fail(response.error());
  Site site = SiteFromResponse(*response);
  // Locked only once the answer is decoded, so readers of the cache are not held up by the
  // request. While the cache is disabled, the site goes to the caller alone.
  std::lock_guard lock(cacheMutex_);
  if (isCacheEnabled_) siteCache_ = site;
  return site;
}

// Tries at least once, even when asked for 0 attempts or fewer. After failed attempt i it sleeps i
// pause units, so three failures take 1 + 2 + 3 = 6 units on top of the requests.
Status ApiClient::ReloadSiteToCache(int attempts) {
  attempts = std::max(attempts, 1);
  Result<Site> loaded = Fail("no attempt");
  for (int i = 1; i <= attempts; ++i) {
    spdlog::debug("<PQ-API> Reloading site into the cache.Attempt {}", i);
    loaded = GetSite(false);
    if (loaded) {
      spdlog::debug("<PQ-API> Site loaded successfully");
      break;
    }
    spdlog::error("<PQ-API> site sync error :{}", loaded.error().Text());
    std::this_thread::sleep_for(reloadPauseUnit_ * i);
  }
  std::lock_guard lock(cacheMutex_);
  if (!loaded) {
    // The old contents of siteCache_ stay readable; clearing the flag only stops GetSite(false)
    // from storing its result until a reload succeeds.
    isCacheEnabled_ = false;
    spdlog::error("<PQ-API>: {}", loaded.error().Text());
    return Fail(loaded.error());
  }
  isCacheEnabled_ = true;
  siteCache_ = std::move(*loaded);
  spdlog::debug("<PQ-API> Site info successfully loaded to cache");
  return {};
}

bool ApiClient::ValidateAndReloadSiteCache() {
  if (!IsCacheEmpty()) return true;
  spdlog::debug("<PQ-API> Empty site cache.Reloading...");
  if (auto reloaded = ReloadSiteToCache(1); !reloaded) {
    spdlog::error("<PQ-API> Error reloading cache: {}", reloaded.error().Text());
  }
  return !IsCacheEmpty();
}

// Only these four lists count: a site holding nothing but shortcuts is taken as empty, and
// GetSite(true) then asks for it again.
bool ApiClient::IsCacheEmpty() const {
  std::lock_guard lock(cacheMutex_);
  return siteCache_.Devices.empty() && siteCache_.Things.empty() && siteCache_.Rooms.empty() &&
         siteCache_.Areas.empty();
}

Site ApiClient::CachedSite() const {
  std::lock_guard lock(cacheMutex_);
  return siteCache_;
}

Status ApiClient::UpdateSite(const Notify& notify) {
  std::lock_guard lock(cacheMutex_);
  return primequop::UpdateSite(siteCache_, notify, isOrvAppsSyncEnabled_);
}

// ---- subscribers ----

void ApiClient::AddNotifySubscriber(const std::string& name, std::shared_ptr<NotifyCh> channel,
                                    std::optional<NotifyFilter> filter) {
  std::unique_lock lock(notifChMutex_);
  notifySubChannels_[name] = std::move(channel);
  if (filter) {
    subFilters_[name] = std::move(*filter);
  } else {
    // A subscriber added again under the same name without a filter must not keep the filter of
    // the earlier one.
    subFilters_.erase(name);
  }
}

void ApiClient::RemoveNotifySubscriber(const std::string& name) {
  std::unique_lock lock(notifChMutex_);
  notifySubChannels_.erase(name);
  subFilters_.erase(name);
}

// A slow subscriber does not cost the others anything: a notification that its channel does not
// take is logged, counted and lost for that subscriber alone. A null channel is counted the same
// way.
void ApiClient::fanOut(const Notify& notify) {
  std::shared_lock lock(notifChMutex_);
  for (const auto& [name, channel] : notifySubChannels_) {
    const auto filter = subFilters_.find(name);
    if (filter != subFilters_.end() && !filter->second.Matches(notify)) continue;
    if (channel && channel->try_send(notify)) continue;
    spdlog::warn("<PQ-API> Send channel {} is blocked ", name);
    CountDroppedMessages();
  }
}

// ---- the notification router ----

void ApiClient::StartNotifyRouter() {
  std::lock_guard lock(routerMutex_);
  if (notifyRouterTask_.joinable()) {
    spdlog::debug("<PQ-API> Notify router is already running");
    return;
  }
  // Cleared before the thread starts, because the flag left by an earlier stop would end the
  // router loop at once.
  stopFlag_ = false;
  notifyRouterTask_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "quop-pq-notify");
    runNotifyRouter();
  });
}

void ApiClient::StopNotifyRouter() {
  std::lock_guard lock(routerMutex_);
  if (!notifyRouterTask_.joinable()) return;
  // Set before the queue is closed: the router wakes from receive, sees the flag and ends, where
  // it would otherwise begin another pass with a new queue.
  stopFlag_ = true;
  {
    std::lock_guard queueLock(inMsgChanMutex_);
    if (inMsgChan_) inMsgChan_->close();
  }
  // The queue lock must be free by now, since notifyPass takes it and the join could otherwise
  // wait for ever. Unregistering comes after the join, because a pass still running could register
  // its queue again.
  notifyRouterTask_.join();
  if (mqttTransport_) mqttTransport_->UnregisterChannel(clientID_);
  std::lock_guard queueLock(inMsgChanMutex_);
  inMsgChan_.reset();
}

void ApiClient::runNotifyRouter() {
  isNotifyRouterStarted_ = true;
  while (!stopFlag_) {
    notifyRouter();
    spdlog::info("<PQ-API> Restarting notify router");
  }
  isNotifyRouterStarted_ = false;
  spdlog::info("<PQ-API> Notify router stopped ");
}

void ApiClient::notifyRouter() {
  try {
    if (auto pass = notifyPass(); !pass) {
      spdlog::error("<PQ-API> notify router CRASHED with error :{}", pass.error().Text());
    }
  } catch (const std::exception& e) {
    spdlog::error("<PQ-API> notify router CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<PQ-API> notify router CRASHED with error :unknown failure");
  }
}

// Reads the pass's own queue until it is closed or the stop flag is seen.
Status ApiClient::notifyPass() {
  if (!mqttTransport_) return Fail("no transport");
  std::shared_ptr<MessageCh> queue;
  {
    // Checked under the lock that StopNotifyRouter closes the queue under, so a stop
    // either is seen here or closes the queue made here.
    std::lock_guard lock(inMsgChanMutex_);
    if (stopFlag_) return {};
    inMsgChan_ = std::make_shared<MessageCh>(kNotifyQueueCapacity);
    queue = inMsgChan_;
  }
  mqttTransport_->RegisterChannelWithFilter(clientID_, queue, QuopFilter{std::string(kNotifyTopic), "*", "*"});
  if (auto subscribed = mqttTransport_->Subscribe(kNotifyTopic); !subscribed) {
    spdlog::error("<PQ-API> error subscribing to the orvello event topic: {}", subscribed.error().Text());
  }
  spdlog::debug("<PQ-API> Notify router listening on {}", kNotifyTopic);

  while (auto message = queue->receive()) {
    if (stopFlag_) return {};
    if (message->Topic != kNotifyTopic) continue;
    auto notify = QuopToNotify(*message);
    if (!notify) {
      spdlog::debug("<PQ-API> Can't cast to Notify. Err:{}", notify.error().Text());
      continue;
    }
    // A notification that cannot be applied is logged and skipped; the pass goes on with
    // the same queue, so nothing queued behind it is lost.
    if (applyNotify(*notify)) fanOut(*notify);
  }
  return {};
}

// False keeps the notification from the subscribers. Exceptions are caught here because in
// notifyRouter they would end the pass and abandon its queue. A skipped component or an unknown
// command counts as applied, so subscribers still see it.
bool ApiClient::applyNotify(const Notify& notify) {
  try {
    if (auto applied = UpdateSite(notify); !applied) {
      spdlog::error("<PQ-API> notify router CRASHED with error :{}", applied.error().Text());
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    spdlog::error("<PQ-API> notify router CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<PQ-API> notify router CRASHED with error :unknown failure");
  }
  return false;
}

}  // namespace quop::primequop
