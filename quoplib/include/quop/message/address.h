// Address: a protocol topic split into its typed segments, and the global prefix that an
// installation may put in front of every topic.
//
// A topic is a list of "/"-separated segments "key:value" with the keys "pt" (payload
// type), "mt" (message type), "rt" (resource type), "rn" (resource name), "sv" (service
// name) and "ad" (resource address, or service address once a service name is set); an
// optional first segment without ":" is the global prefix. A field whose value is exactly
// "+" or "#" stands for that MQTT wildcard.
//
// Everything here is a plain value operation without shared state; any thread may call it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "quop/errors.h"

namespace quop {

struct Address {
  std::string GlobalPrefix;
  std::string PayloadType;
  std::string MsgType;
  std::string ResourceType;
  std::string ResourceName;
  std::string ResourceAddress;
  std::string ServiceName;
  std::string ServiceAddress;

  // The topic text in the canonical layout of the resource type: seven segments for
  // "dev", five for "app", "ad" and "cloud", three for "discovery", the empty text for
  // any other type; prefixed by "GlobalPrefix/" when a global prefix is set. An empty
  // PayloadType is set to "j1" first.
  std::string Serialize();

  // One segment: the bare value when it is "+" or "#", otherwise "key:value".
  std::string prepComp(std::string_view key, std::string_view value) const;

  friend bool operator==(const Address&, const Address&) = default;
};

// Parses a topic. Fails with "Incorrectly formatted address" when a segment after the
// first is not exactly "key:value" (a bare wildcard segment included). Segments with an
// unknown key are ignored; a later segment of the same role overwrites an earlier one.
[[nodiscard]] Result<Address> NewAddressFromString(std::string_view topic);

// The topic with `prefix` in front: prefix + topic when the topic begins with "/",
// prefix + "/" + topic when the prefix is not blank, otherwise the topic unchanged.
std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic);

// Splits a topic before its first segment containing "pt:": (prefix, rest). The prefix
// is empty when that segment comes first; both are empty when there is no such segment.
std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic);

}  // namespace quop
