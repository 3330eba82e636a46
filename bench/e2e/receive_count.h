// What both bare subscribers of the end-to-end benchmark share: the device routes they
// subscribe, the message count with the times of the first and the last message, the
// port option, and the answers on standard input (one JSON line per line read).
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace e2e {

inline constexpr std::array<const char*, 3> kDeviceRoutes{
    "pt:j1/+/rt:dev/+/+/sv:meter_elec/+",
    "pt:j1/+/rt:dev/+/+/sv:out_bin_switch/+",
    "pt:j1/+/rt:dev/+/+/sv:out_lvl_switch/+",
};

class ReceiveCount {
 public:
  // Called for each message, on the client library's thread.
  void Count() {
    const double t = secondsSinceStart();
    if (received_.fetch_add(1) == 0) first_ = t;
    last_ = t;
  }
  void Granted() { granted_.fetch_add(1); }

  // Answers each line on standard input with the count so far, until the input ends.
  void AnswerUntilInputEnds() const {
    for (std::string line; std::getline(std::cin, line);) {
      std::printf("{\"received\":%ld,\"first\":%.3f,\"last\":%.3f,\"subscribed\":%d}\n", received_.load(),
                  first_.load(), last_.load(), granted_.load());
      std::fflush(stdout);
    }
  }

 private:
  double secondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<long> received_{0};
  std::atomic<double> first_{-1};
  std::atomic<double> last_{-1};
  std::atomic<int> granted_{0};
};

// The broker's port from "-p PORT" (1883 without it).
inline int PortOption(int argc, char** argv) {
  int port = 1883;
  for (int opt; (opt = getopt(argc, argv, "p:")) != -1;) {
    if (opt == 'p') port = std::atoi(optarg);
  }
  return port;
}

}  // namespace e2e
