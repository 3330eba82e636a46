/*
 * Accepts connections on a loopback listener in one thread and hands each to a thread of its own,
 * which reads one request head, records its first line and then tunnels, forwards, refuses or
 * resets. The test's thread sets the mode and reads the recorded lines under mutex_, and a
 * connection copies the mode once its head is complete, so a later change leaves it alone. The
 * accept, read and relay loops poll in short steps so that a stop request is noticed.
 */
#include "tests/support/http_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace testsupport {
namespace {

constexpr int kQuietMs = 10000;  // a connection with nothing to relay for this long ends
constexpr int kPollMs = 50;

// Returns a connected descriptor that the caller must close, or -1 when there is no socket or
// nobody listens.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the bytes, so the loop drops what went out and goes on with the rest.
// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that would
// end the test process.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The port of "127.0.0.1:PORT" or "http://127.0.0.1:PORT/..."; nothing for another host.
std::optional<int> loopbackPort(std::string_view target) {
  if (target.starts_with("http://")) target.remove_prefix(7);
  if (!target.starts_with("127.0.0.1:")) return std::nullopt;
  target.remove_prefix(10);
  int port = 0;
  std::size_t digits = 0;
  while (digits < target.size() && target[digits] >= '0' && target[digits] <= '9') {
    port = port * 10 + (target[digits++] - '0');
  }
  if (digits == 0) return std::nullopt;
  return port;
}

// Copies bytes both ways until one side closes, the proxy stops, or all is quiet.
void relay(int a, int b, const std::stop_token& stop) {
  char buffer[16384];
  // Counts idle milliseconds: 10000 / 50 makes 200 empty polls in a row before the relay gives up,
  // and any event starts the count again.
  for (int quiet = 0; quiet < kQuietMs && !stop.stop_requested();) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int ready = ::poll(fds, 2, kPollMs);
    if (ready < 0) return;
    if (ready == 0) {
      quiet += kPollMs;
      continue;
    }
    quiet = 0;
    for (int i = 0; i < 2; ++i) {
      // poll also reports a hang-up or an error here without being asked; recv then hands over
      // what is left and at last returns 0 or -1, which ends both directions.
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0 || !sendAll(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
    }
  }
}

}  // namespace

HttpProxy::HttpProxy() : thread_([this](std::stop_token stop) { serve(stop); }) {}

HttpProxy::~HttpProxy() {
  // The accepting thread is the one that appends to clients_, so it must be joined before the list
  // is touched. All connections are asked to stop before clear() joins them, so they wind down
  // together and not one after the other.
  thread_.request_stop();
  thread_.join();
  for (auto& client : clients_) client.request_stop();
  clients_.clear();
}

std::vector<std::string> HttpProxy::RequestLines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t HttpProxy::Connects() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& line : lines_) count += line.starts_with("CONNECT ") ? 1 : 0;
  return count;
}

void HttpProxy::TunnelConnects() {
  std::lock_guard lock(mutex_);
  connectMode_ = ConnectMode::Tunnel;
}

void HttpProxy::RefuseConnects(int status, std::string reason) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (status == 407) answer += "Proxy-Authenticate: Basic realm=\"test proxy\"\r\n";
  answer += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  std::lock_guard lock(mutex_);
  connectMode_ = ConnectMode::Refuse;
  refusal_ = std::move(answer);
}

void HttpProxy::ResetTunnels() {
  std::lock_guard lock(mutex_);
  connectMode_ = ConnectMode::Reset;
}

void HttpProxy::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd listening{listener_.Fd(), POLLIN, 0};
    if (::poll(&listening, 1, kPollMs) <= 0) continue;
    const int client = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A kept connection to the proxy must not hold up the next one.
    clients_.emplace_back([this, client](std::stop_token clientStop) {
      serveOne(client, clientStop);
      ::close(client);
    });
  }
}

void HttpProxy::serveOne(int client, std::stop_token stop) {
  std::string head;
  char buffer[4096];
  // Unlike the count in relay, this one is not set back when bytes arrive: it adds up the idle
  // time of the whole head.
  for (int waited = 0; head.find("\r\n\r\n") == std::string::npos;) {
    pollfd readable{client, POLLIN, 0};
    const int ready = ::poll(&readable, 1, kPollMs);
    if (ready < 0 || stop.stop_requested() || (ready == 0 && (waited += kPollMs) >= kQuietMs)) return;
    if (ready == 0) continue;
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  ConnectMode mode;
  std::string refusal;
  {
    // Mode and refusal are copied under one lock, so they belong to the same RefuseConnects call,
    // and no lock is held while the connection sends or relays.
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    mode = connectMode_;
    refusal = refusal_;
  }
  const auto methodEnd = line.find(' ');
  const auto targetEnd = line.find(' ', methodEnd + 1);
  // Without any space methodEnd + 1 wraps to 0, a valid start for the second search, so one check
  // covers both. The line has been recorded by then.
  if (methodEnd == std::string::npos || targetEnd == std::string::npos) return;
  const std::string method = line.substr(0, methodEnd);
  if (method == "CONNECT" && mode == ConnectMode::Refuse) {
    (void)sendAll(client, refusal);
    return;
  }
  if (method == "CONNECT" && mode == ConnectMode::Reset) {
    (void)sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    // Once the client speaks through the tunnel (it took the 200), a zero linger time
    // makes the close a reset.
    pollfd spoke{client, POLLIN, 0};
    (void)::poll(&spoke, 1, kQuietMs);
    const linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return;
  }
  const std::string target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
  const auto port = loopbackPort(target);
  const int server = port ? connectLoopback(*port) : -1;
  // A target on another host and a loopback port that refuses the connection both end in this 502.
  if (server < 0) {
    (void)sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  bool ready = true;
  if (method == "CONNECT") {
    ready = sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    // The request goes on in origin form: the path instead of the whole URL.
    const auto pathAt = target.find('/', 7);
    const std::string path = pathAt == std::string::npos ? "/" : target.substr(pathAt);
    ready = sendAll(server, method + " " + path + head.substr(targetEnd));
  }
  if (ready) relay(client, server, stop);
  ::close(server);
}

}  // namespace testsupport
