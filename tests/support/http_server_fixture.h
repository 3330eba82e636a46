// HttpServerFixture: a real HTTP server on a free loopback port that records every
// request it receives and answers with a status the test chooses.
//
// The server decodes gzip request bodies itself (Content-Encoding: gzip), so `body` is
// the decompressed text; `headers` are the request's headers as received, names
// compared without case, and a body that is not valid gzip never reaches the recorder.
// Made with test certificates, it speaks HTTPS (the test CA's server certificate, for
// 127.0.0.1 and localhost) and its Url is an https one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  int remotePort = 0;  // the client's side of the connection the request came on

  std::string Header(const std::string& lowerCaseName) const;
};

class TestCertificates;

class HttpServerFixture {
 public:
  HttpServerFixture();
  explicit HttpServerFixture(const TestCertificates& certs);
  ~HttpServerFixture();
  HttpServerFixture(const HttpServerFixture&) = delete;
  HttpServerFixture& operator=(const HttpServerFixture&) = delete;

  int Port() const { return port_; }
  // http://127.0.0.1:PORT (https:// with certificates) followed by `path`.
  std::string Url(const std::string& path = "/upload") const;

  // The status of every later answer (200 at start).
  void SetStatus(int status);
  // Answers the next requests with these statuses, one each, before the SetStatus one.
  void QueueStatuses(std::vector<int> statuses);
  // Adds this header to every later answer.
  void SetAnswerHeader(std::string name, std::string value);
  // Holds every later answer for `delay` before sending it (the server's stop ends the wait).
  void SetDelay(std::chrono::milliseconds delay);

  std::vector<RecordedRequest> Requests() const;
  // Waits until at least `count` requests arrived; false after `timeout`.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  explicit HttpServerFixture(std::unique_ptr<httplib::Server> server, std::string scheme);

  std::unique_ptr<httplib::Server> server_;
  const std::string scheme_;
  std::jthread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;  // guards the members below
  std::vector<RecordedRequest> requests_;
  int status_ = 200;
  std::vector<int> queued_;
  std::vector<std::pair<std::string, std::string>> answerHeaders_;
  std::chrono::milliseconds delay_{0};
  bool stopping_ = false;
  std::condition_variable_any stopped_;
};

}  // namespace testsupport
