// MqttConnectionPool: MQTT transports, each with a broker connection of its own, lent out
// one at a time so that concurrent requests do not share a connection.
//
// Connections are made on demand from a configuration template (only the client
// identifier changes: "<prefix>_<id>"), up to a maximum number; the pool only grows.
// A returned connection loses all its subscriptions and is lent again while it is still
// connected.
//
// Threads: any task may borrow and return. Borrowing holds the pool's lock exclusively,
// also while a new connection is being started (as long as its connection attempts
// take); returns of different connections run side by side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>

#include "quop/errors.h"
#include "quop/transport/mqtt_transport.h"
#include "quop/transport/mqtt_transport_option.h"

namespace quop {

// What BorrowConnection lends: the connection's id and transport, and an error. A
// transport whose start failed comes together with the start's error (it stays in the
// pool); a full pool gives id 0, no transport and "too many connections" (PoolFull).
struct BorrowedConnection {
  std::int32_t Id = 0;
  std::shared_ptr<MqttTransport> Transport;
  std::optional<Error> Err;
};

class MqttConnectionPool {
 public:
  MqttConnectionPool(MqttConnectionConfigs connTemplate, std::string clientIdPrefix, std::size_t maxSize);
  MqttConnectionPool(const MqttConnectionPool&) = delete;
  MqttConnectionPool& operator=(const MqttConnectionPool&) = delete;

  // Lends the first idle connection found when it is connected; otherwise (or when that
  // one is disconnected) makes and starts a new one, if the pool is not full; a full pool
  // starts an idle disconnected connection again. A connection whose start failed stays
  // in the pool, idle.
  [[nodiscard]] BorrowedConnection BorrowConnection();
  // Gives a lent connection back after removing all its subscriptions; an unknown id is
  // ignored.
  void ReturnConnection(std::int32_t id);
  // The number of connections, idle or lent.
  std::size_t Size() const;

 private:
  struct Connection {
    std::shared_ptr<MqttTransport> mqConnection;
    bool isIdle = false;  // guarded by the pool's lock held exclusively, or by `entryMutex`
    std::chrono::system_clock::time_point startedAt;
    std::chrono::system_clock::time_point idleSince;
    std::mutex entryMutex;  // lets returns run under the shared pool lock
  };

  // A new, started connection: its id and the start's error; nothing made (id 0) when
  // the pool is full.
  struct Created {
    std::int32_t id;
    bool made;
    std::optional<Error> error;
  };
  [[nodiscard]] Created createConnection();
  std::int32_t genConnId();
  std::shared_ptr<MqttTransport> getConnectionById(std::int32_t id) const;

  mutable std::shared_mutex mux_;  // guards connPool_ and the entries
  const MqttConnectionConfigs connTemplate_;
  std::map<std::int32_t, std::unique_ptr<Connection>> connPool_;
  const std::string clientIdPrefix_;
  const std::size_t maxSize_;
  std::mt19937 idSource_;  // under `mux_` held exclusively
};

std::shared_ptr<MqttConnectionPool> NewMqttConnectionPool(MqttConnectionConfigs connTemplate,
                                                          std::string clientIdPrefix, std::size_t maxSize);

}  // namespace quop
