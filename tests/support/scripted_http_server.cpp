/*
 * Runs one background thread that polls the listener and the accepted peers, collects their bytes
 * and answers complete requests from the script. Only that thread touches the peer list while it
 * runs, so the list has no lock; the step index, the arrivals and the close count are shared with
 * the test and sit behind the mutex. The script needs at least one step.
 */
#include "tests/support/scripted_http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace testsupport {

// "POST / HTTP/1.1", "Content-Length: 5" and body "hello" give headEnd 34, so the length is 34 + 4
// + 5 = 43. The header name is matched in exactly this spelling.
std::size_t HttpRequestLength(std::string_view received) {
  const auto headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return std::string_view::npos;
  const auto lengthAt = received.find("Content-Length: ");
  // A match beyond the head is body text and sets no length.
  if (lengthAt == std::string_view::npos || lengthAt > headEnd) return headEnd + 4;
  // The substring may run on into later headers; stoul stops at the first character that is no
  // digit, and throws when there is no number.
  return headEnd + 4 + std::stoul(std::string(received.substr(lengthAt + 16, headEnd - lengthAt - 16)));
}

ScriptedHttpServer::ScriptedHttpServer(std::vector<Step> steps, const char* address)
    : steps_(std::move(steps)), listener_(/*listening=*/true, address) {
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  thread_.request_stop();
  // Joined before the descriptors are closed, because the thread uses peers_ without a lock.
  thread_.join();
  for (const auto& peer : peers_) ::close(peer.fd);
}

std::vector<ScriptedHttpServer::Arrival> ScriptedHttpServer::Arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

int ScriptedHttpServer::ClosedByClient() const {
  std::lock_guard lock(mutex_);
  return closedByClient_;
}

std::vector<int> ScriptedHttpServer::Connections() const {
  std::vector<int> numbers;
  for (const auto& arrival : Arrivals()) numbers.push_back(arrival.connection);
  return numbers;
}

void ScriptedHttpServer::serve(std::stop_token stop) {
  int accepted = 0;
  while (!stop.stop_requested()) {
    // Rebuilt each round: entry 0 is the listener and entry i belongs to peers_[i - 1].
    std::vector<pollfd> entries{{listener_.Fd(), POLLIN, 0}};
    for (const auto& peer : peers_) entries.push_back({peer.fd, POLLIN, 0});
    // The 50 ms limit lets the loop notice a stop request while no traffic comes.
    if (::poll(entries.data(), entries.size(), 50) <= 0) continue;
    if (entries[0].revents != 0) {
      if (const int fd = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
        peers_.push_back({fd, accepted++, {}});
      }
    }
    // Goes backwards so that an erase moves only peers already handled. A peer accepted just above
    // has no entry yet and waits for the next round.
    for (std::size_t i = entries.size() - 1; i > 0; --i) {
      if (entries[i].revents != 0 && !serveReadable(peers_[i - 1])) {
        ::close(peers_[i - 1].fd);
        peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
    }
  }
}

bool ScriptedHttpServer::serveReadable(Peer& peer) {
  char buffer[8192];
  const ssize_t got = ::recv(peer.fd, buffer, sizeof buffer, 0);
  if (got <= 0) {
    std::lock_guard lock(mutex_);
    ++closedByClient_;
    return false;
  }
  peer.received.append(buffer, static_cast<std::size_t>(got));
  for (;;) {
    const std::size_t length = HttpRequestLength(peer.received);
    if (length == std::string::npos || peer.received.size() < length) return true;
    const auto headEnd = peer.received.find("\r\n\r\n");
    Step step;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer goes out, so a test that holds the answer also finds its
      // arrival.
      arrivals_.push_back({peer.number, peer.received.substr(0, headEnd + 4)});
      step = steps_[std::min(next_++, steps_.size() - 1)];
    }
    // Bytes after this request stay for the next pass, which serves pipelined requests in order.
    peer.received.erase(0, length);
    if (step.then == Then::CloseUnanswered) return false;
    (void)::send(peer.fd, step.answer.data(), step.answer.size(), MSG_NOSIGNAL);
    if (step.then == Then::Close) return false;
  }
}

}  // namespace testsupport
