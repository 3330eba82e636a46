// ScriptedHttpServer: an HTTP/1.1 server on a free loopback port that answers each
// request, on whatever connection it comes, with the next step of a script (the last step
// repeats), and records the connection (numbered in order of accept) and the head of
// every request, and how many connections the client closed. It reads a request's body
// by its Content-Length, and sends each step's answer as it is written, so a test can
// send what a library server would not (cut-off answers, odd framing).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/loopback_socket.h"

namespace testsupport {

// The length of the HTTP request that `received` starts with, head and body (by its
// Content-Length; without one, no body); npos while its head is incomplete.
std::size_t HttpRequestLength(std::string_view received);

class ScriptedHttpServer {
 public:
  // After its answer a step keeps the connection, closes it, or closes it without answering.
  enum class Then { Keep, Close, CloseUnanswered };
  struct Step {
    std::string answer;
    Then then = Then::Keep;
  };
  struct Arrival {
    int connection;
    std::string head;
  };

  explicit ScriptedHttpServer(std::vector<Step> steps, const char* address = "127.0.0.1");
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::string Url(const std::string& path = "/up") const {
    return "http://127.0.0.1:" + std::to_string(listener_.Port()) + path;
  }
  int Port() const { return listener_.Port(); }
  std::vector<Arrival> Arrivals() const;
  // How many connections the client closed.
  int ClosedByClient() const;
  // The connection of every arrival, in order.
  std::vector<int> Connections() const;

 private:
  struct Peer {
    int fd;
    int number;
    std::string received;
  };

  void serve(std::stop_token stop);
  // Reads what came and answers every complete request; false once the peer is done.
  bool serveReadable(Peer& peer);

  const std::vector<Step> steps_;
  LoopbackSocket listener_;
  std::vector<Peer> peers_;   // the server thread's own
  mutable std::mutex mutex_;  // guards the members below
  std::size_t next_ = 0;
  int closedByClient_ = 0;
  std::vector<Arrival> arrivals_;
  std::jthread thread_;
};

}  // namespace testsupport
