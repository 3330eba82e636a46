// ServiceDiscoveryResponder: answers every discovery request of the hub with a report
// that describes this program.
//
// Every message on "pt:j1/mt:cmd/rt:discovery", whatever its content, is a request; the
// answer is one "evt.discovery.report" message (service "system", value type "object",
// value the registered Resource) published on "pt:j1/mt:evt/rt:discovery".
//
// Threads: one responder task, started by Start, reads the requests from a small
// queue that the transport fills; Stop (or the destructor) unregisters that queue and
// joins the task. RegisterResource is called before Start.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "quop/json/record.h"
#include "quop/message/message.h"
#include "quop/transport/mqtt_transport.h"

namespace quop {

struct AppInfo {
  static constexpr auto JsonFields() { return std::tuple<>{}; }
};

struct AdapterInfo {
  std::string FwVersion;
  std::string Technology;
  std::map<std::string, std::string> HwDependency;
  std::string NetworkManagementType;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field{"fw_version", &AdapterInfo::FwVersion}, Field{"technology", &AdapterInfo::Technology},
                      Field{"hw_dependency", &AdapterInfo::HwDependency},
                      Field{"network_management_type", &AdapterInfo::NetworkManagementType}};
  }
};

// The description of this program in a discovery report. Every member is always
// written; an empty table as null.
struct Resource {
  std::string ResourceName;
  std::string ResourceType;
  std::string ResourceFullName;
  std::string Description;
  std::string Author;
  std::string Version;
  std::string PackageName;
  std::string State;
  quop::AppInfo AppInfo;
  quop::AdapterInfo AdapterInfo;
  bool ConfigRequired = false;
  std::map<std::string, std::string> Configs;
  std::map<std::string, std::string> Props;
  std::string DocUrl;
  bool IsInstanceConfigurable = false;
  std::string InstanceId;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field{"resource_name", &Resource::ResourceName},
                      Field{"resource_type", &Resource::ResourceType},
                      Field{"resource_full_name", &Resource::ResourceFullName},
                      Field{"description", &Resource::Description},
                      Field{"author", &Resource::Author},
                      Field{"version", &Resource::Version},
                      Field{"package_name", &Resource::PackageName},
                      Field{"state", &Resource::State},
                      Field{"app_info", &Resource::AppInfo},
                      Field{"adapter_info", &Resource::AdapterInfo},
                      Field{"config_required", &Resource::ConfigRequired},
                      Field{"configs", &Resource::Configs},
                      Field{"props", &Resource::Props},
                      Field{"doc_url", &Resource::DocUrl},
                      Field{"is_instance_configurable", &Resource::IsInstanceConfigurable},
                      Field{"instance_id", &Resource::InstanceId}};
  }
};

class ServiceDiscoveryResponder {
 public:
  explicit ServiceDiscoveryResponder(std::shared_ptr<MqttTransport> transport);
  ~ServiceDiscoveryResponder();
  ServiceDiscoveryResponder(const ServiceDiscoveryResponder&) = delete;
  ServiceDiscoveryResponder& operator=(const ServiceDiscoveryResponder&) = delete;

  // Stores a copy of the record to report.
  void RegisterResource(Resource resource);
  // Subscribes the request topic (its result is not looked at), registers the request
  // queue under "discovery-responder" and starts the responder task. Once only.
  void Start();
  // Unregisters the request queue and ends the task. Idempotent.
  void Stop();

 private:
  void responder();

  const std::shared_ptr<MqttTransport> mqt_;
  Resource resource_;  // written before Start, only read by the task afterwards
  const std::string discoveryRequestTopic_ = "pt:j1/mt:cmd/rt:discovery";
  const std::shared_ptr<MessageCh> requestsCh_;  // a few requests; the transport drops more
  std::jthread task_;
};

std::shared_ptr<ServiceDiscoveryResponder> NewServiceDiscoveryResponder(std::shared_ptr<MqttTransport> transport);

}  // namespace quop
