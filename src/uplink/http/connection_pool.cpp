#include "src/uplink/http/connection_pool.h"

#include <poll.h>

namespace app::http {
namespace {

// An idle connection shows nothing to read; a close or stray bytes make it unusable.
bool stillIdle(const quop::net::Connection& connection) {
  if (connection.HasBuffered()) return false;
  pollfd entry{connection.Fd(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
}

}  // namespace

std::optional<quop::net::Connection> ConnectionPool::Take(const std::string& origin) {
  std::optional<quop::net::Connection> found;
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->first == origin) {
        found = std::move(it->second);
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (found && !stillIdle(*found)) found.reset();
  return found;
}

void ConnectionPool::Give(std::string origin, quop::net::Connection connection) {
  std::optional<quop::net::Connection> evicted;  // closed outside the lock
  std::lock_guard lock(mutex_);
  if (idle_.size() >= capacity_) {
    evicted = std::move(idle_.front().second);
    idle_.pop_front();
  }
  idle_.emplace_back(std::move(origin), std::move(connection));
}

}  // namespace app::http
