/*
 * Converts between an Address and its topic, a slash-separated list of key:value segments that a
 * global prefix may precede. Serialize writes the segments in a fixed order, as many as the
 * resource type calls for. NewAddressFromString goes by key instead, skips keys it does not know
 * and lets a repeated key overwrite. The last two functions add or split off the prefix on the
 * text alone.
 */
#include "quop/message/address.h"

#include <string_view>

#include "quop/utils/ascii_text.h"
#include "utils/topic_segments.h"

namespace quop {
namespace {

constexpr std::string_view kAddressError = "Incorrectly formatted address";

void appendSegment(std::string& out, std::string_view key, std::string_view value) {
  // A wildcard stands alone as its segment, without the key: `+`, not `rn:+`.
  if (value == "+" || value == "#") {
    out.append(value);
  } else {
    out.append(key).append(":").append(value);
  }
}

}  // namespace

std::string Address::prepComp(std::string_view key, std::string_view value) const {
  std::string segment;
  appendSegment(segment, key, value);
  return segment;
}

std::string Address::Serialize() {
  // The default is stored in the address itself, not just in the text.
  if (PayloadType.empty()) PayloadType = "j1";

  // How many entries of `parts` are written: 5 stops after the resource address, 3 after the
  // resource type. Any other type keeps 0 and writes none.
  std::size_t segments = 0;
  if (ResourceType == "dev") {
    segments = 7;
  } else if (ResourceType == "app" || ResourceType == "ad" || ResourceType == "cloud") {
    segments = 5;
  } else if (ResourceType == "discovery") {
    segments = 3;
  }

  const std::pair<std::string_view, const std::string*> parts[] = {
      {"pt", &PayloadType},     {"mt", &MsgType},     {"rt", &ResourceType},  {"rn", &ResourceName},
      {"ad", &ResourceAddress}, {"sv", &ServiceName}, {"ad", &ServiceAddress},
  };

  std::string topic;
  topic.reserve(64);
  if (!GlobalPrefix.empty()) topic.append(GlobalPrefix).append("/");
  for (std::size_t i = 0; i < segments; ++i) {
    if (i > 0) topic.push_back('/');
    appendSegment(topic, parts[i].first, *parts[i].second);
  }
  return topic;
}

Result<Address> NewAddressFromString(std::string_view topic) {
  Address address;
  std::size_t position = 0;
  for (SegmentCursor cursor(topic); !cursor.done(); cursor.next(), ++position) {
    const std::string_view segment = cursor.current();
    const std::size_t colon = segment.find(':');
    if (colon == std::string_view::npos) {
      // Only the first segment may lack a colon; it is then the global prefix.
      if (position != 0) return Fail(std::string(kAddressError));
      address.GlobalPrefix.assign(segment);
      continue;
    }
    if (segment.find(':', colon + 1) != std::string_view::npos) return Fail(std::string(kAddressError));
    const std::string_view key = segment.substr(0, colon);
    const std::string_view value = segment.substr(colon + 1);
    if (key == "pt") {
      address.PayloadType.assign(value);
    } else if (key == "mt") {
      address.MsgType.assign(value);
    } else if (key == "rt") {
      address.ResourceType.assign(value);
    } else if (key == "rn") {
      address.ResourceName.assign(value);
    } else if (key == "sv") {
      // Once this is set, `ad` means the service address: in `ad:1/sv:x/ad:2` the 1 goes to the
      // resource and the 2 to the service.
      address.ServiceName.assign(value);
    } else if (key == "ad") {
      (address.ServiceName.empty() ? address.ResourceAddress : address.ServiceAddress).assign(value);
    }
  }
  return address;
}

std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic) {
  std::string result;
  // The topic brings its own slash, so none is added.
  if (!topic.empty() && topic.front() == '/') {
    result.reserve(prefix.size() + topic.size());
    result.append(prefix).append(topic);
  } else if (!IsBlank(prefix)) {
    result.reserve(prefix.size() + 1 + topic.size());
    result.append(prefix).append("/").append(topic);
  } else {
    result.assign(topic);
  }
  return result;
}

std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic) {
  for (SegmentCursor cursor(topic); !cursor.done(); cursor.next()) {
    if (cursor.current().find("pt:") == std::string_view::npos) continue;
    const std::size_t start = cursor.offset();
    // For `site/pt:j1` start is 5, and the prefix is the 4 characters before the slash.
    std::string prefix(start == 0 ? std::string_view() : topic.substr(0, start - 1));
    return {std::move(prefix), std::string(topic.substr(start))};
  }
  // Without a `pt:` segment both parts are empty; the topic is not handed back.
  return {};
}

}  // namespace quop
