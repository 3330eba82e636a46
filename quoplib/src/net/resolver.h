// Name resolution for Connection::Open that keeps to its deadline and cancel flag.
#pragma once

#include <netdb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/connection.h"
#include "quop/errors.h"

namespace quop::net {

struct AddressInfoDeleter {
  void operator()(addrinfo* first) const { ::freeaddrinfo(first); }
};
using AddressInfo = std::unique_ptr<addrinfo, AddressInfoDeleter>;

// The stream addresses of host:port. An IP literal is taken at once. A name is looked up
// on a helper thread of its own, since the system's resolver cannot be interrupted: the
// wait ends at the deadline (ErrorCode::TimedOut) or on the cancel flag
// (ErrorCode::Stopped), and a lookup that outlives its wait finishes alone and is dropped.
[[nodiscard]] Result<AddressInfo> resolveAddresses(const std::string& host, std::uint16_t port, Deadline deadline,
                                                   const std::atomic<bool>* cancel);

}  // namespace quop::net
