// Parses outside text as a topic and checks the address and route helpers against each
// other: a parsed address in a canonical layout serialises to a topic that parses back to
// the same fields; detaching a prefix loses nothing; a topic used as its own route covers
// itself; the matcher on split lists agrees with the one on texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quop/message/address.h"
#include "quop/utils/route.h"

namespace {


bool isWildcard(const std::string& field) { return field == "+" || field == "#"; }

void checkRoundTrip(quop::Address address) {
  const std::string& rt = address.ResourceType;
  const bool dev = rt == "dev";
  const bool fiveSegments = rt == "app" || rt == "ad" || rt == "cloud";
  const bool discovery = rt == "discovery";
  if (!dev && !fiveSegments && !discovery) {
    if (address.Serialize() != (address.GlobalPrefix.empty() ? "" : address.GlobalPrefix + "/")) std::abort();
    return;
  }
  // Wildcards are written bare and do not parse back; a device address without a
  // service name sends its service address to the resource address.
  for (const std::string* field : {&address.PayloadType, &address.MsgType, &address.ResourceName,
                                   &address.ResourceAddress, &address.ServiceName, &address.ServiceAddress}) {
    if (isWildcard(*field)) return;
  }
  if (dev && address.ServiceName.empty()) return;

  const std::string topic = address.Serialize();
  auto parsed = quop::NewAddressFromString(topic);
  if (!parsed) std::abort();
  quop::Address expected{address.GlobalPrefix, address.PayloadType, address.MsgType, address.ResourceType};
  if (dev || fiveSegments) {
    expected.ResourceName = address.ResourceName;
    expected.ResourceAddress = address.ResourceAddress;
  }
  if (dev) {
    expected.ServiceName = address.ServiceName;
    expected.ServiceAddress = address.ServiceAddress;
  }
  if (!(*parsed == expected)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto address = quop::NewAddressFromString(input)) checkRoundTrip(*address);

  const auto [prefix, rest] = quop::DetachGlobalPrefixFromTopic(input);
  if (!rest.empty() || !prefix.empty()) {
    // An empty prefix is either no prefix or an empty first segment.
    if (input != rest && input != prefix + "/" + rest) std::abort();
    if (rest.find("pt:") == std::string::npos) std::abort();
  }
  (void)quop::AddGlobalPrefixToTopic(prefix, rest);

  if (!quop::RouteIncludesTopic(input, input) || !quop::RouteIncludesTopic("#", input)) std::abort();

  // The first line is the route, the rest the topic.
  const std::size_t newline = input.find('\n');
  if (newline != std::string_view::npos) {
    const std::string_view route = input.substr(0, newline);
    const std::string_view topic = input.substr(newline + 1);
    const bool covered = quop::match(quop::SplitSegments(route), quop::SplitSegments(topic));
    if (quop::RouteIncludesTopic(route, topic) != covered) std::abort();
  }
  return 0;
}
