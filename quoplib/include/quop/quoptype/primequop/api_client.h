// ApiClient: the client of the core service "orvello"'s site protocol.
//
// It asks for the structure of the home with a "cmd.pd7.request" and builds a Site from
// the "evt.pd7.response" that answers it, through a synchronous request client of its
// own. It can keep the last structure in a cache (loaded with retries), and its
// notification router applies the core service's change notifications
// ("evt.pd7.notify") to that cache and hands a copy of each to its subscribers.
//
// Threads: GetSite and the reload operations run on the caller's thread and block it (a
// request waits up to the request time-out; reloads also pause between attempts). The
// notification router runs on a task of its own ("quop-pq-notify") from StartNotifyRouter
// until StopNotifyRouter or the destructor. The cache is guarded by cacheMutex_ and never
// handed out: callers get copies. The subscriber tables are guarded by notifChMutex_.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quop/channel.h"
#include "quop/errors.h"
#include "quop/message/address.h"
#include "quop/message/message.h"
#include "quop/quoptype/primequop/notify.h"
#include "quop/quoptype/primequop/response.h"
#include "quop/quoptype/primequop/site.h"
#include "quop/transport/mqtt_transport.h"
#include "quop/transport/sync_client.h"

namespace quop::primequop {

// The topic on which the core service announces changes of the structure.
inline constexpr std::string_view kNotifyTopic = "pt:j1/mt:evt/rt:app/rn:orvello/ad:1";

// Settings that the options of NewApiClient change; the defaults are the product's.
struct ApiClientConfig {
  std::string cloudService;            // answers on the cloud response topic when set
  bool isOrvAppsSyncEnabled = false;   // also ask for and track shortcuts, house, modes, timers, services
  std::int64_t requestTimeoutSec = 5;  // wait for one answer
  std::chrono::milliseconds reloadPauseUnit{std::chrono::seconds(5)};  // pause i*unit after failed attempt i
};

using ApiClientOption = std::function<void(ApiClientConfig&)>;

ApiClientOption WithCloudService(std::string cloudService);
ApiClientOption WithOrvAppsSync(bool enabled);
ApiClientOption WithRequestTimeout(std::int64_t seconds);
ApiClientOption WithReloadPauseUnit(std::chrono::milliseconds unit);

// A subscriber's queue of notifications. The router never waits for room: a full (or
// closed) queue misses the notification, with a warning.
using NotifyCh = Channel<Notify>;

class ApiClient {
 public:
  // Use NewApiClient.
  ApiClient(std::string clientID, std::shared_ptr<MqttTransport> transport);
  // Stops the notification router (see StopNotifyRouter).
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // The site. From the cache: a copy of the cache, reloaded once first when it is empty;
  // error "cache is empty" when it is still empty. Otherwise a fresh request; when the
  // cache is on, the answer also replaces the cache. Errors: ErrRequestTimedOut,
  // "wrong quop msg type", the decoder's error for an answer that is not a response.
  [[nodiscard]] Result<Site> GetSite(bool fromCache);

  // Loads the cache with up to `attempts` requests (at least one), pausing i times the
  // pause unit after failed attempt i. Success turns the cache on, failure turns it off
  // (its contents stay). Returns the last attempt's error.
  [[nodiscard]] Status ReloadSiteToCache(int attempts);

  // True when the cache holds a structure, after one reload attempt if it was empty.
  bool ValidateAndReloadSiteCache();

  // True when the cache has no devices, things, rooms or areas (other parts not counted).
  bool IsCacheEmpty() const;

  // A copy of the cache as it is now, without any request.
  Site CachedSite() const;

  // Starts the notification router task and returns at once. While the router runs a
  // second call does nothing.
  void StartNotifyRouter();
  // Sets the stop flag, closes the router's queue, joins the task and unregisters the
  // queue at the transport. Idempotent; the router may be started again afterwards.
  void StopNotifyRouter();
  bool IsNotifyRouterStarted() const { return isNotifyRouterStarted_.load(); }

  // Applies one notification to the cache under the cache lock. Errors: those of
  // primequop::UpdateSite (the cache keeps what was done before).
  [[nodiscard]] Status UpdateSite(const Notify& notify);

  // Adds (or replaces) a subscriber of notifications. Without a filter it receives every
  // notification that decodes; with one, only those whose command and component match.
  void AddNotifySubscriber(const std::string& name, std::shared_ptr<NotifyCh> channel,
                           std::optional<NotifyFilter> filter = std::nullopt);
  // Removes the subscriber and its filter; after return it receives nothing more.
  void RemoveNotifySubscriber(const std::string& name);

  // The answer to a "get" request for `components`; the transport's request errors.
  [[nodiscard]] Result<std::shared_ptr<QuopMessage>> SendGetRequest(const std::vector<std::string>& components);
  // Where answers are to be sent: pt:j1/mt:rsp/rt:app/rn:<clientID>/ad:1, or with a cloud
  // service pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:<cloudService>.
  Address ResponseAddress() const;

 private:
  friend std::shared_ptr<ApiClient> NewApiClient(std::string, std::shared_ptr<MqttTransport>, bool,
                                                 std::vector<ApiClientOption>);

  std::vector<std::string> wantedComponents() const;
  void runNotifyRouter();
  void notifyRouter();  // one pass
  [[nodiscard]] Status notifyPass();
  // Applies one notification to the cache; false (logged) when it cannot be applied.
  bool applyNotify(const Notify& notify);
  void fanOut(const Notify& notify);

  const std::string clientID_;
  const std::shared_ptr<MqttTransport> mqttTransport_;
  const std::shared_ptr<SyncClient> sClient_;

  mutable std::mutex cacheMutex_;  // guards siteCache_ and isCacheEnabled_
  Site siteCache_;
  bool isCacheEnabled_ = false;

  mutable std::shared_mutex notifChMutex_;  // guards notifySubChannels_ and subFilters_
  std::map<std::string, std::shared_ptr<NotifyCh>> notifySubChannels_;
  std::map<std::string, NotifyFilter> subFilters_;

  std::mutex inMsgChanMutex_;  // guards inMsgChan_; the stop flag is checked under it too
  std::shared_ptr<MessageCh> inMsgChan_;
  std::atomic<bool> stopFlag_ = false;
  std::atomic<bool> isNotifyRouterStarted_ = false;

  // Set by NewApiClient before the client is handed out; read-only afterwards.
  bool isOrvAppsSyncEnabled_ = false;
  std::string cloudService_;
  std::int64_t requestTimeoutSec_ = 5;
  std::chrono::milliseconds reloadPauseUnit_{std::chrono::seconds(5)};

  std::mutex routerMutex_;  // serialises StartNotifyRouter and StopNotifyRouter
  std::jthread notifyRouterTask_;
};

// A client named `clientID` on the shared transport. With `loadCache` the cache is
// loaded with 3 attempts first (a failure is logged as "<PQ-API> Error reloading cache: ").
// Options are applied in order; the cloud service takes effect after that initial load
// (which therefore uses the normal response topic), apps sync and the pauses before it.
std::shared_ptr<ApiClient> NewApiClient(std::string clientID, std::shared_ptr<MqttTransport> transport,
                                        bool loadCache, std::vector<ApiClientOption> options = {});

}  // namespace quop::primequop
