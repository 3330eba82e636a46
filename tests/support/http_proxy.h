// HttpProxy: a real HTTP proxy on a free loopback port, for clients that take their proxy
// from the environment. It tunnels "CONNECT 127.0.0.1:PORT" (the client's TLS runs through
// it) and forwards requests in absolute form ("POST http://127.0.0.1:PORT/path") to their
// server. It reaches loopback servers only, and records the first line of every request
// it was asked for. A test can make it answer later CONNECT requests oddly: refuse them
// with a status of its own (407 for credentials, 403 for a port rule), or answer "200
// Connection established" and reset the connection at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_socket.h"

namespace testsupport {

class HttpProxy {
 public:
  HttpProxy();
  ~HttpProxy();
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  // "http://127.0.0.1:PORT", the form that http_proxy and https_proxy take.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()); }
  // "CONNECT 127.0.0.1:4433 HTTP/1.1", "POST http://127.0.0.1:8080/up HTTP/1.1", ...
  std::vector<std::string> RequestLines() const;
  // How many CONNECT requests came so far.
  std::size_t Connects() const;

  // Later CONNECT requests get a tunnel (as at the start).
  void TunnelConnects();
  // Later CONNECT requests are answered "HTTP/1.1 <status> <reason>" (with a
  // Proxy-Authenticate challenge for 407), and the connection closes.
  void RefuseConnects(int status, std::string reason);
  // Later CONNECT requests are answered "HTTP/1.1 200 Connection established", and the
  // connection is reset (TCP RST) as soon as the client sends through the tunnel, before a
  // byte reaches the server.
  void ResetTunnels();

 private:
  void serve(std::stop_token stop);
  void serveOne(int client, std::stop_token stop);

  LoopbackSocket listener_{/*listening=*/true};
  enum class ConnectMode { Tunnel, Refuse, Reset };

  mutable std::mutex mutex_;  // guards the members below
  std::vector<std::string> lines_;
  ConnectMode connectMode_ = ConnectMode::Tunnel;
  std::string refusal_;  // the answer of ConnectMode::Refuse
  std::vector<std::jthread> clients_;  // the accepting thread's own, one per connection
  std::jthread thread_;  // last: it starts once everything it uses is ready
};

}  // namespace testsupport
