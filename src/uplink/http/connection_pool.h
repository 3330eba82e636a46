// ConnectionPool: idle connections kept for the next request to the same origin
// ("http://host:port"). It holds a few at most; the oldest goes when it is full. A
// connection whose peer closed it (or sent bytes nobody asked for) while it waited is
// dropped when it is taken. Safe for use from several threads.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quop/net/connection.h"

namespace app::http {

class ConnectionPool {
 public:
  explicit ConnectionPool(std::size_t capacity = 4) : capacity_(capacity) {}

  std::optional<quop::net::Connection> Take(const std::string& origin);
  void Give(std::string origin, quop::net::Connection connection);

 private:
  const std::size_t capacity_;
  std::mutex mutex_;  // guards idle_
  std::deque<std::pair<std::string, quop::net::Connection>> idle_;  // oldest first
};

}  // namespace app::http
