/*
 * Lends out MQTT connections made from one template and takes them back for reuse.
 * BorrowConnection prefers an idle connection that is still up, makes a new one while there is
 * room, and in a full pool restarts an idle one; ReturnConnection marks it idle again. The private
 * helpers take no lock and count on BorrowConnection holding mux_ exclusively. Entries are not
 * removed, so the pool can only grow to maxSize_.
 */
#include "quop/transport/mqtt_conn_pool.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <utility>

namespace quop {
namespace {
constexpr int kStartAttempts = 10;
}  // namespace

MqttConnectionPool::MqttConnectionPool(MqttConnectionConfigs connTemplate, std::string clientIdPrefix,
                                       std::size_t maxSize)
    : connTemplate_(std::move(connTemplate)),
      clientIdPrefix_(std::move(clientIdPrefix)),
      maxSize_(maxSize),
      idSource_(static_cast<std::mt19937::result_type>(
          std::chrono::system_clock::now().time_since_epoch().count() % 1000000000)) {}

std::shared_ptr<MqttConnectionPool> NewMqttConnectionPool(MqttConnectionConfigs connTemplate,
                                                          std::string clientIdPrefix, std::size_t maxSize) {
  return std::make_shared<MqttConnectionPool>(std::move(connTemplate), std::move(clientIdPrefix), maxSize);
}

// The ID becomes part of the MQTT client ID, and a broker drops the older of two sessions that
// share one, so an ID already in the pool is drawn again.
std::int32_t MqttConnectionPool::genConnId() {
  std::uniform_int_distribution<std::int32_t> ids(0, std::numeric_limits<std::int32_t>::max());
  std::int32_t id = ids(idSource_);
  while (connPool_.contains(id)) id = ids(idSource_);
  return id;
}

std::shared_ptr<MqttTransport> MqttConnectionPool::getConnectionById(std::int32_t id) const {
  const auto entry = connPool_.find(id);
  return entry == connPool_.end() ? nullptr : entry->second->mqConnection;
}

MqttConnectionPool::Created MqttConnectionPool::createConnection() {
  const std::int32_t id = genConnId();
  if (connPool_.size() >= maxSize_) {
    spdlog::error("<mq-pool> Too many connections");
    return {0, false, Error("too many connections", ErrorCode::PoolFull)};
  }
  MqttConnectionConfigs configs = connTemplate_;
  configs.ClientID = fmt::format("{}_{}", clientIdPrefix_, id);
  // A borrow waits for the start: it must end, also while the broker is away.
  if (configs.StartFailRetryCount == 0) configs.StartFailRetryCount = kStartAttempts;
  auto transport = NewMqttTransportFromConfigs(std::move(configs));
  auto started = transport->Start();

  // The entry stays even when the start failed, idle, so that a later borrow can start
  // it again: the pool only grows, and a failed start does not use up a place in it.
  auto entry = std::make_unique<Connection>();
  entry->mqConnection = std::move(transport);
  // A started connection goes straight to the borrower and is therefore not idle.
  entry->isIdle = !started;
  entry->startedAt = std::chrono::system_clock::now();
  connPool_.emplace(id, std::move(entry));
  spdlog::debug("New connection {} created . Pool size = {}", id, connPool_.size());
  if (!started) return {id, true, started.error()};
  return {id, true, std::nullopt};
}

BorrowedConnection MqttConnectionPool::BorrowConnection() {
  // Exclusive, and held through Start(), so two borrowers cannot take the same entry; other calls
  // on the pool wait meanwhile.
  std::unique_lock lock(mux_);
  for (auto& [id, entry] : connPool_) {
    if (!entry->isIdle) continue;
    if (!entry->mqConnection->IsConnected()) break;  // make a new one instead
    entry->isIdle = false;
    return BorrowedConnection{id, entry->mqConnection, std::nullopt};
  }
  if (connPool_.size() >= maxSize_) {
    // Full: an idle connection that lost its connection, or never had one, is started
    // again in place.
    for (auto& [id, entry] : connPool_) {
      // With the pool full, the first idle entry here is the one that failed the connection test
      // above, as a connected one would have been returned.
      if (!entry->isIdle) continue;
      auto started = entry->mqConnection->Start();
      // The entry stays idle, so a later borrow can try it again although this caller also gets
      // its transport along with the error.
      if (!started) return BorrowedConnection{id, entry->mqConnection, started.error()};
      entry->isIdle = false;
      return BorrowedConnection{id, entry->mqConnection, std::nullopt};
    }
  }
  auto created = createConnection();
  // made is what tells a full pool from a failed start: the ID cannot, since 0 is also an ID that
  // genConnId may draw.
  return BorrowedConnection{created.id, created.made ? getConnectionById(created.id) : nullptr,
                            std::move(created.error)};
}

// The shared lock is enough to write to the entry, because it keeps BorrowConnection out and
// entryMutex orders two returns of the same ID. Subscriptions are dropped so that the next
// borrower does not inherit them, and an unknown ID is ignored.
void MqttConnectionPool::ReturnConnection(std::int32_t id) {
  std::shared_lock lock(mux_);
  const auto found = connPool_.find(id);
  if (found == connPool_.end()) return;
  Connection& entry = *found->second;
  std::lock_guard entryLock(entry.entryMutex);
  entry.mqConnection->UnsubscribeAll();
  entry.isIdle = true;
  entry.idleSince = std::chrono::system_clock::now();
  spdlog::debug("Connection {} returned to pool.", id);
}

std::size_t MqttConnectionPool::Size() const {
  std::shared_lock lock(mux_);
  return connPool_.size();
}

}  // namespace quop
