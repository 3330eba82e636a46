// HttpProxy: a real HTTP proxy on a free loopback port, for clients that take their proxy
// from the environment. It tunnels "CONNECT 127.0.0.1:PORT" (the client's TLS runs through
// it) and forwards requests in absolute form ("POST http://127.0.0.1:PORT/path") to their
// server. It reaches loopback servers only, and records the first line of every request
// it was asked for.
#pragma once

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

 private:
  void serve(std::stop_token stop);
  void serveOne(int client, std::stop_token stop);

  LoopbackSocket listener_{/*listening=*/true};
  mutable std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
  std::vector<std::jthread> clients_;  // the accepting thread's own, one per connection
  std::jthread thread_;  // last: it starts once everything it uses is ready
};

}  // namespace testsupport
