/*
 * Runs a real broker as a child process and connects plain MQTT clients to it. Start picks a port,
 * writes the configuration, launches the process and probes the port until a TCP connection
 * succeeds; the port then stays in port_ for restarts. A peer's callback stores incoming messages
 * under mutex_ and signals arrived_, on which WaitForMessages sleeps. Failures to start or connect
 * are thrown, while Subscribe and Publish report theirs as false.
 */
#include "tests/support/mosquitto_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mqtt/async_client.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

// Binding to port 0 makes the kernel choose, and getsockname tells which port it was. The socket
// is closed again, so the number is only a candidate until the broker binds it.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("cannot create a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  if (port == 0) throw std::runtime_error("no free loopback port");
  return port;
}

// A completed TCP connection is the whole test; no MQTT is spoken.
bool acceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

std::string currentUserName() {
  // Takes the effective user, whose rights the child starts with; a user id without a passwd entry
  // falls back to "root".
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr) return pw->pw_name;
  return "root";
}

std::string makeTempDir(const char* pattern) {
  std::string path = (std::filesystem::temp_directory_path() / pattern).string();
  // mkdtemp replaces the X characters in place, so it needs the writable buffer of path, which
  // afterwards holds the real name.
  if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
  return path;
}

// The process id tells test processes apart and the counter the peers within one. MQTT requires
// this: a broker drops a connected client when another one arrives with the same id.
std::string uniquePeerId() {
  static std::atomic<int> counter{0};
  return "test-peer-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

constexpr auto kPeerWait = std::chrono::seconds(5);

}  // namespace

// ---- MosquittoBroker ----

MosquittoBroker::MosquittoBroker(MosquittoOptions options)
    : options_(std::move(options)), dir_(makeTempDir("vz-mosquitto-XXXXXX")) {}

MosquittoBroker::~MosquittoBroker() {
  // The broker ends before its directory is removed, since its configuration and log are in there.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  process_.Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string MosquittoBroker::Uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::string MosquittoBroker::Log() const { return ReadTextFile(dir_ + "/mosquitto.log"); }

bool MosquittoBroker::Running() { return process_.Running(); }

void MosquittoBroker::writeConfig() const {
  // Truncating matters for a second attempt, which writes the file again with another port.
  std::ofstream conf(dir_ + "/mosquitto.conf", std::ios::trunc);
  // The user line keeps the broker from switching to another account when run as root,
  // so it can read the files in this directory; it has no effect otherwise.
  conf << "user " << currentUserName() << "\n"
       << "persistence false\n"
       << "allow_anonymous true\n"
       << "log_dest stderr\n"
       << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
       << "connection_messages true\n";
  conf << "listener " << port_ << " 127.0.0.1\n" << options_.listenerConfig << "\n";
  if (!conf) throw std::runtime_error("cannot write the broker configuration in " + dir_);
}

bool MosquittoBroker::waitUntilAccepting(std::chrono::milliseconds timeout) {
  // A broker that ended (a taken port, a bad configuration) is no reason to wait on.
  const bool settled = WaitUntil([&] { return !process_.Running() || acceptsConnections(port_); }, timeout);
  // The wait also ends when the process has died, so being settled is not enough: only a broker
  // that still runs counts as started.
  return settled && process_.Running();
}

void MosquittoBroker::Start() {
  if (process_.Running()) return;
  // A port picked at random may be taken by someone else before the broker binds it:
  // the first start tries a few; a restart keeps its port.
  const bool firstStart = port_ == 0;
  // With port_ at 0 there are up to three attempts, each with a new port and its own 10 s;
  // otherwise there is one, on the port clients already know.
  for (int attempt = 0; attempt < (firstStart ? 3 : 1); ++attempt) {
    if (firstStart) port_ = freeLoopbackPort();
    writeConfig();
    process_.Start({kMosquitto, "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.log");
    if (waitUntilAccepting(std::chrono::seconds(10))) return;
    // Ends a broker that runs but never accepted, before the next attempt reuses the configuration
    // and log paths.
    process_.Stop();
  }
  throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_) + ":\n" + Log());
}

void MosquittoBroker::Stop() { process_.Stop(); }

void MosquittoBroker::Restart() {
  Stop();
  Start();
}

// ---- MqttPeer ----

MqttPeer::MqttPeer(const std::string& uri, std::string clientId)
    : client_(std::make_unique<mqtt::async_client>(uri, clientId.empty() ? uniquePeerId() : clientId,
                                                   nullptr)) {
  // Set before connecting, so no message can arrive without a receiver. The client library calls
  // it from its own thread, hence the lock.
  client_->set_message_callback([this](mqtt::const_message_ptr msg) {
    std::lock_guard lock(mutex_);
    messages_.push_back({msg->get_topic(), msg->get_payload_str()});
    arrived_.notify_all();
  });
  auto options = mqtt::connect_options_builder()
                     .mqtt_version(MQTTVERSION_3_1_1)
                     .clean_session(true)
                     .connect_timeout(kPeerWait)
                     .finalize();
  try {
    // wait_for reports a time-out as false; throwing here sends it through the same handler as a
    // refused connection, which adds the URI.
    if (!client_->connect(options)->wait_for(kPeerWait)) throw std::runtime_error("time-out");
  } catch (const std::exception& e) {
    throw std::runtime_error("test peer cannot connect to " + uri + ": " + e.what());
  }
}

MqttPeer::~MqttPeer() {
  // An exception must not leave a destructor, so a failed disconnect is ignored and the clean-up
  // below still runs.
  try {
    if (client_->is_connected()) client_->disconnect(0)->wait_for(kPeerWait);
  } catch (...) {
  }
  // Disconnected (or never connected again: the peer does not reconnect), so no callback
  // can run any more; the client goes before the members its callback uses.
  client_->disable_callbacks();
  client_.reset();
}

bool MqttPeer::Subscribe(const std::string& topicFilter, int qos) {
  try {
    return client_->subscribe(topicFilter, qos)->wait_for(kPeerWait);
  } catch (...) {
    return false;
  }
}

bool MqttPeer::Publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  try {
    // A time-out gives false, just as an exception does. With QoS 0 the broker acknowledges
    // nothing, so true then means only that the message was sent.
    return client_->publish(topic, payload.data(), payload.size(), qos, retain)->wait_for(kPeerWait);
  } catch (...) {
    return false;
  }
}

std::vector<PeerMessage> MqttPeer::Messages(const std::string& topic) const {
  std::lock_guard lock(mutex_);
  std::vector<PeerMessage> out;
  for (const auto& m : messages_) {
    // Topics are compared as plain text, so a filter with "#" or "+" matches nothing here.
    if (topic.empty() || m.topic == topic) out.push_back(m);
  }
  return out;
}

std::vector<PeerMessage> MqttPeer::WaitForMessages(const std::string& topic, std::size_t count,
                                                   std::chrono::milliseconds timeout) const {
  // Reads messages_ without locking, so the caller must hold mutex_; wait_for holds it whenever it
  // calls the predicate.
  const auto matching = [&] {
    std::size_t n = 0;
    for (const auto& m : messages_) n += topic.empty() || m.topic == topic ? 1 : 0;
    return n;
  };
  {
    std::unique_lock lock(mutex_);
    // Messages recorded before the call count too, so this may return at once. The block ends
    // before Messages() is called, because that locks the same non-recursive mutex.
    arrived_.wait_for(lock, timeout, [&] { return matching() >= count; });
  }
  return Messages(topic);
}

// Lets a test start a new phase: later waits count from zero again.
void MqttPeer::Clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

}  // namespace testsupport
