/*
 * Ties a broker, an HTTP endpoint, a work dir and the service process together for a test. A test
 * calls Configure first, since the service reads its settings from the work dir, then starts the
 * service and polls its output file or the endpoint's requests for results.
 */
#include "tests/support/service_fixture.h"

namespace testsupport {

const char* ServiceBinary() { return VZ_SERVICE_BINARY; }

std::size_t Occurrences(const std::string& text, const std::string& fragment) {
  std::size_t count = 0;
  // Moving on by one character counts overlaps: "aa" occurs twice in "aaa".
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

bool FileContains(const std::string& path, const std::string& text) {
  return ReadTextFile(path).find(text) != std::string::npos;
}

ServiceFixture::ServiceFixture(const std::string& dirPrefix) : dir(dirPrefix) {}

void ServiceFixture::SetUp() { broker.Start(); }

void ServiceFixture::TearDown() { service.Stop(); }

void ServiceFixture::Configure(ServiceConfig config) {
  if (config.brokerUri.empty()) config.brokerUri = broker.Uri();
  if (config.dataExUrl.empty()) config.dataExUrl = endpoint.Url("/events");
  // A fatal failure here leaves only Configure; the calling test runs on unless it checks for it.
  ASSERT_TRUE(WriteServiceWorkDir(dir.Path(), config));
}

void ServiceFixture::StartService() { service.Start({ServiceBinary(), "-c", dir.Path()}, output); }

bool ServiceFixture::StartServiceAndWaitForFlow(std::chrono::milliseconds timeout) {
  constexpr const char* kFlowLine = "<router> Starting integration flow";
  // Counted before the start, so a flow line that the output already holds cannot end the wait.
  const std::size_t flowsBefore = Occurrences(Log(), kFlowLine);
  StartService();
  return WaitUntil([&] { return Occurrences(Log(), kFlowLine) > flowsBefore; }, timeout);
}

std::string ServiceFixture::Log() const { return ReadTextFile(output); }

bool ServiceFixture::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return FileContains(output, text); }, timeout);
}

std::string ServiceFixture::PostedBodies() const {
  std::string bodies;
  for (const auto& request : endpoint.Requests()) bodies += request.body;
  return bodies;
}

}  // namespace testsupport
