// Peak memory of the service binary under a burst of large meter reports.
//
//   service_rss_burst [count] [report_bytes] [batch_size]
//
// Starts a private broker and a loopback HTTP endpoint that only counts what it gets,
// runs the built service against them with the product's batch size, publishes `count`
// reports of about `report_bytes` each ("object" values, QoS 1, pipelined), waits until
// every report has been posted, and prints the service's peak resident set (VmHWM).
#include <httplib.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "quop/utils/files.h"
#include "tests/support/child_process.h"
#include "tests/support/gzip.h"
#include "tests/support/mosquitto_fixture.h"
#include "tests/support/service_workdir.h"
#include "tests/support/test_files.h"

namespace {

using namespace std::chrono_literals;

// Finds the line that begins with the field's name and a colon, as in "VmRSS:    5120 kB".
// std::stol skips the blanks before the number and stops at the unit, so this gives 5120, in KiB.
// The result is -1 when the process has no status file or the field is absent.
long statusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Counts matches that do not overlap, resuming the search behind each one. The fragment must not
// be empty, or the search would never advance.
std::size_t countOf(const std::string& text, const std::string& fragment) {
  std::size_t count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size())) ++count;
  return count;
}

// Fills the array until its text is within 200 bytes of the requested size, which leaves room for
// the JSON around it: at 16384 bytes the loop ends once the readings reach 16184. A request of 200
// bytes or less gives an empty array.
std::string reportOf(std::size_t n, std::size_t bytes) {
  std::string readings;
  for (std::size_t i = 0; readings.size() + 200 < bytes; ++i) {
    if (!readings.empty()) readings += ',';
    // Mixes the report number and the position so that values differ along the array and between
    // reports; report 1 begins 7919.0,112648.1.
    readings += std::to_string((n * 7919 + i * 104729) % 1000003) + "." + std::to_string(i % 97);
  }
  // The "r-" at the start of the uid is the marker the endpoint counts, once per report, so both
  // places must change together.
  return R"({"type":"evt.meter_ext.report","serv":"meter_elec","val_t":"object","val":{"readings":[)" + readings +
         R"(],"unit":"W"},"props":{"unit":"W"},"uid":"r-)" + std::to_string(n) + R"("})";
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 100000;
  const std::size_t bytes = argc > 2 ? std::stoul(argv[2]) : 16 * 1024;
  const int batchSize = argc > 3 ? std::stoi(argv[3]) : 1500;

  testsupport::MosquittoBroker broker;
  broker.Start();

  httplib::Server server;
  // Atomic because the server's threads add to the counters while main polls them.
  std::atomic<std::size_t> posted{0};
  std::atomic<std::size_t> postedBytes{0};
  server.Post("/events", [&](const httplib::Request& request, httplib::Response& response) {
    postedBytes += request.body.size();
    // The server may have inflated a gzip body already (Content-Encoding).
    auto text = testsupport::Gunzip(request.body);
    // One upload can carry many reports, so markers are counted rather than requests. If Gunzip
    // yields no text, the body is searched as it stands.
    posted += countOf(text ? *text : request.body, R"("uid":"r-)");
    response.status = 200;
  });
  // Binding comes before listening because the service's configuration below needs the port
  // number.
  const int port = server.bind_to_any_port("127.0.0.1");
  // The jthread joins when main returns, so each return path from here on has to stop the server
  // first or it would hang.
  std::jthread serving([&] { server.listen_after_bind(); });

  testsupport::TempDir dir("vz-rss-burst");
  const quop::Status written = testsupport::WriteServiceWorkDir(
      dir.Path(), {.brokerUri = broker.Uri(),
                   .clientIdPrefix = "vz-rss",
                   .dataExUrl = "http://127.0.0.1:" + std::to_string(port) + "/events",
                   .devHubToken = "t",
                   .batchSize = batchSize,
                   .batchInterval = 2});
  if (!written) {
    std::fprintf(stderr, "configuration not written: %s\n", written.error().Text().c_str());
    server.stop();
    return 1;
  }
  const std::string output = dir / "output.txt";
  testsupport::ChildProcess service;
  service.Start({VZ_SERVICE_BINARY, "-c", dir.Path()}, output);
  // Start-up is recognised by this text in the captured output, so it must match what the service
  // prints.
  if (!testsupport::WaitUntil(
          [&] { return testsupport::ReadTextFile(output).find("Starting integration flow") != std::string::npos; },
          30s)) {
    std::fprintf(stderr, "service did not start:\n%s\n", testsupport::ReadTextFile(output).c_str());
    service.Stop();
    server.stop();
    return 1;
  }
  // The resident size before the burst, as a baseline for the peak.
  const long startKb = statusKb(service.Pid(), "VmRSS");

  mqtt::async_client publisher(broker.Uri(), "vz-rss-publisher");
  publisher.connect()->wait();
  const auto began = std::chrono::steady_clock::now();
  mqtt::delivery_token_ptr last;
  std::size_t sentBytes = 0;
  for (std::size_t n = 1; n <= count; ++n) {
    const std::string payload = reportOf(n, bytes);
    sentBytes += payload.size();
    last = publisher.publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0", payload.data(), payload.size(), 1,
                             false);
    // Waiting on only every 50th token keeps the publishing pipelined while holding back the
    // client's backlog.
    if (n % 50 == 0) last->wait();
  }
  if (last) last->wait();
  // Waits while reports keep arriving, at most a minute without progress.
  bool all = false;
  // Each round ends on completion, on progress or after 60 seconds. With 100000 expected and 1500
  // posted, the first round leaves all false, records 1500 and waits again; a round that ends with
  // the count still at seen gives up.
  for (std::size_t seen = 0;;) {
    all = testsupport::WaitUntil([&] { return posted.load() >= count || posted.load() > seen; }, 60s) &&
          posted.load() >= count;
    if (all || posted.load() == seen) break;
    seen = posted.load();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The kernel keeps the high-water mark itself, so one reading catches the whole burst, but it
  // must be taken before the service stops and its /proc entry vanishes.
  const long peakKb = statusKb(service.Pid(), "VmHWM");
  std::printf("reports=%zu avg_report_bytes=%zu posted=%zu posted_bytes=%zu seconds=%.1f start_rss_kib=%ld "
              "peak_rss_kib=%ld peak_rss_mib=%.1f\n",
              count, sentBytes / count, posted.load(), postedBytes.load(), seconds, startKb, peakKb, peakKb / 1024.0);
  publisher.disconnect()->wait();
  service.Stop();
  server.stop();
  return all ? 0 : 1;
}
