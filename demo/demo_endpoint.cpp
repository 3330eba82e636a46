// A stand-in for the grid company's cloud endpoint, for the demo: it accepts the
// service's uploads on loopback and prints each one decoded (kind, number of messages,
// the first few messages). It ends on SIGINT/SIGTERM or after the given number of seconds.
//
//   demo_endpoint PORT [SECONDS]
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "quop/json/json_reader.h"
#include "quop/json/record.h"

namespace {

// A signal handler receives only the signal number, so the server is reached through this pointer,
// which main sets before installing the handlers.
httplib::Server* server = nullptr;

void stopServer(int) {
  if (server != nullptr) server->stop();
}

// Strings come back bare, without JSON quotes, and other values as their JSON text. A missing
// member or a value that fails to encode gives an empty string.
std::string memberText(const quop::json::JsonValue::Object& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return "";
  if (const auto* s = it->second.AsString()) return *s;
  return quop::json::EncodeJson(it->second).value_or("");
}

// Tells uploads apart by the shape of their JSON: null, an array of messages or an object. Any
// other valid JSON prints just the heading line.
void printUpload(const httplib::Request& req) {
  const std::string kind = req.get_header_value("msg_type");
  // Shows only whether an Authorization header came, so the token stays out of the output.
  std::printf("\n== upload: msg_type=%s, %zu bytes of JSON, authorization=%s\n", kind.c_str(),
              req.body.size(), req.has_header("Authorization") ? "Bearer ..." : "(none)");
  auto value = quop::json::ParseJsonValue(req.body);
  if (!value) {
    std::printf("   not JSON: %s\n", value.error().Text().c_str());
  } else if (value->IsNull()) {
    std::printf("   an empty batch (null: no message has reached the stream yet)\n");
  } else if (const auto* messages = value->AsArray()) {
    std::printf("   %zu message(s)\n", messages->size());
    // An element that is not an object prints nothing but still uses up one of the three places.
    for (std::size_t i = 0; i < messages->size() && i < 3; ++i) {
      if (const auto* m = (*messages)[i].AsObject()) {
        std::printf("   - %s %s on %s: %s\n", memberText(*m, "type").c_str(), memberText(*m, "serv").c_str(),
                    memberText(*m, "topic").c_str(), memberText(*m, "val").c_str());
      }
    }
  } else if (const auto* site = value->AsObject()) {
    std::printf("   site structure for meter %s\n",
                site->count("metadata") ? quop::json::EncodeJson(site->at("metadata")).value_or("").c_str() : "?");
  }
  // Makes each upload appear at once even when stdout is a pipe or a file, where it would
  // otherwise be buffered.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [SECONDS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  // Zero means no time limit, and std::atoi also gives zero for text that is not a number.
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 0;

  httplib::Server srv;
  server = &srv;
  // The pattern matches every path, so uploads are accepted wherever they are posted.
  srv.Post(".*", [](const httplib::Request& req, httplib::Response& res) {
    printUpload(req);
    res.status = 200;
  });
  std::signal(SIGINT, stopServer);
  std::signal(SIGTERM, stopServer);
  std::jthread timer;
  if (seconds > 0) {
    // Sleeps in steps of 100 ms, 50 of them for 5 seconds, so that a stop request is noticed
    // quickly.
    timer = std::jthread([&srv, seconds](std::stop_token stop) {
      for (int i = 0; i < seconds * 10 && !stop.stop_requested(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      srv.stop();
    });
  }
  std::printf("demo endpoint listening on http://127.0.0.1:%d/upload\n", port);
  std::fflush(stdout);
  // Blocks until a signal or the timer stops the server; a port that cannot be bound makes it
  // return false, and the exit code is 1.
  const bool ok = srv.listen("127.0.0.1", port);
  // After a signal the timer may have long to run; this cuts it short, so the join on leaving main
  // waits for about one step.
  if (timer.joinable()) timer.request_stop();
  return ok ? 0 : 1;
}
