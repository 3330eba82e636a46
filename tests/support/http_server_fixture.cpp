/*
 * Runs an httplib server in a background thread, with one handler that records a request and then
 * picks the answer from settings the test can change at any time. The handler runs on the server's
 * threads, so requests and settings are shared under mutex_. The destructor wakes delayed answers,
 * stops the server and joins its thread, in that order.
 */
#include "tests/support/http_server_fixture.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <stdexcept>

#include "tests/support/tls_fixture.h"
#include "tests/support/wait.h"

namespace testsupport {

std::string RecordedRequest::Header(const std::string& lowerCaseName) const {
  // The stored names are in lower case, so a name with capitals finds nothing; a missing header
  // and an empty one both give "".
  const auto it = headers.find(lowerCaseName);
  return it == headers.end() ? std::string() : it->second;
}

HttpServerFixture::HttpServerFixture() : HttpServerFixture(std::make_unique<httplib::Server>(), "http") {}

HttpServerFixture::HttpServerFixture(const TestCertificates& certs)
    : HttpServerFixture(std::make_unique<httplib::SSLServer>(certs.ServerCert().c_str(), certs.ServerKey().c_str()),
                        "https") {}

HttpServerFixture::HttpServerFixture(std::unique_ptr<httplib::Server> server, std::string scheme)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
  if (!server_->is_valid()) throw std::runtime_error("HTTP test server cannot be set up");
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded{req.method, req.path, {}, req.body, req.remote_port};
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      recorded.headers.emplace(lower, value);
    }
    std::unique_lock lock(mutex_);
    requests_.push_back(std::move(recorded));
    int status = status_;
    // With SetStatus(200) and QueueStatuses({503, 429}) the next answers are 503, 429 and then 200
    // again.
    if (!queued_.empty()) {
      status = queued_.front();
      queued_.erase(queued_.begin());
    }
    for (const auto& [name, value] : answerHeaders_) res.set_header(name, value);
    const auto delay = delay_;
    // The wait releases the lock, so other requests are recorded and settings can change
    // meanwhile. This answer keeps the status and headers chosen before the wait.
    if (delay.count() > 0) stopped_.wait_for(lock, delay, [this] { return stopping_; });
    res.status = status;
  };
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Get(".*", handler);

  // Binding comes before the thread starts, so port_ is known and a failure can be thrown from the
  // constructor.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HTTP test server cannot bind a loopback port");
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  if (!WaitUntil([this] { return server_->is_running(); }, std::chrono::seconds(10))) {
    throw std::runtime_error("HTTP test server did not start");
  }
}

HttpServerFixture::~HttpServerFixture() {
  {
    // Setting the flag under the lock means a handler about to wait cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  server_->stop();
  // The explicit join is needed: members go in reverse order, so mutex_ and requests_ would
  // otherwise be destroyed before thread_ is joined.
  if (thread_.joinable()) thread_.join();
}

std::string HttpServerFixture::Url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServerFixture::SetStatus(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void HttpServerFixture::QueueStatuses(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  queued_.insert(queued_.end(), statuses.begin(), statuses.end());
}

void HttpServerFixture::SetAnswerHeader(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  answerHeaders_.emplace_back(std::move(name), std::move(value));
}

void HttpServerFixture::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::vector<RecordedRequest> HttpServerFixture::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpServerFixture::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  // Requests() takes the lock anew for each check, so the handler can record in between.
  return WaitUntil([&] { return Requests().size() >= count; }, timeout);
}

}  // namespace testsupport
