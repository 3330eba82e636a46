/*
 * Builds messages with their identity and creation time, and writes them as JSON. The other
 * NewMessage overload and NewStringMessage end in the overload that takes a QuopValue, which
 * stamps the version, time and UID. SerializeToJson, SerializeForBatch and AppendForBatch all go
 * through write, which emits the members in a fixed order and hands the held value to writeValue;
 * they differ in how raw object text is treated and in whether the output is a new string or the
 * caller's batch. Writer failures are collected at the end of write and returned, not thrown.
 */
#include "quop/message/message.h"

#include <ctime>

#include <fmt/format.h>

#include "quop/json/json_check.h"
#include "quop/json/json_reader.h"
#include "utils/rfc3339.h"
#include "utils/uuid.h"

namespace quop {
namespace {

using json::JsonWriter;

template <class Map>
void writeMap(JsonWriter& w, const Map& map) {
  w.BeginObject();
  for (const auto& [key, item] : map) {
    w.Key(key);
    // The branch is chosen at compile time from the mapped type; whatever is not text, integer or
    // double goes to Bool, so a new map type needs its own branch here.
    if constexpr (std::is_same_v<typename Map::mapped_type, std::string>) {
      w.String(item);
    } else if constexpr (std::is_same_v<typename Map::mapped_type, std::int64_t>) {
      w.Int(item);
    } else if constexpr (std::is_same_v<typename Map::mapped_type, double>) {
      w.Double(item);
    } else {
      w.Bool(item);
    }
  }
  w.EndObject();
}

template <class List>
void writeList(JsonWriter& w, const List& list) {
  w.BeginArray();
  for (const auto& item : list) {
    using Item = std::decay_t<decltype(item)>;
    if constexpr (std::is_same_v<Item, std::string>) {
      w.String(item);
    } else if constexpr (std::is_same_v<Item, std::int64_t>) {
      w.Int(item);
    } else if constexpr (std::is_same_v<Item, double>) {
      w.Double(item);
    } else {
      w.Bool(item);
    }
  }
  w.EndArray();
}

void writeValue(JsonWriter& w, const QuopValue& value) {
  std::visit(
      [&w](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        // Order matters: a string is also a range of items, so it must be matched before the final
        // branch, which treats whatever is left as a list.
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(held);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.Int(held);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(held);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(held);
        } else if constexpr (std::is_same_v<T, ObjectValue>) {
          held.Write(w);
        } else if constexpr (requires { typename T::mapped_type; }) {
          writeMap(w, held);
        } else {
          writeList(w, held);
        }
      },
      value);
}

// The held value in the plain text form used in error messages: "<nil>" when absent,
// tables as "map[k:v ...]", lists as "[a b ...]", object values as their JSON.
void describeScalar(std::string& out, const auto& item) {
  using T = std::decay_t<decltype(item)>;
  if constexpr (std::is_same_v<T, std::string>) {
    out += item;
  } else if constexpr (std::is_same_v<T, bool>) {
    // Tested before the last branch because std::to_string would print true as 1.
    out += item ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    // When AppendDouble refuses a number, fmt prints it instead, so an error message can still
    // show a value that JSON cannot carry.
    if (!json::AppendDouble(out, item)) out += fmt::format("{}", item);
  } else {
    out += std::to_string(item);
  }
}

std::string describeValue(const QuopValue& value) {
  return std::visit(
      [](const auto& held) -> std::string {
        using T = std::decay_t<decltype(held)>;
        std::string out;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out = "<nil>";
        } else if constexpr (std::is_same_v<T, ObjectValue>) {
          JsonWriter w;
          held.Write(w);
          // An object value whose own writing fails still gets a placeholder, so building an error
          // message does not fail in turn.
          out = w.Failure().empty() ? w.Text() : "{...}";
        } else if constexpr (requires { typename T::mapped_type; }) {
          out = "map[";
          bool first = true;
          for (const auto& [key, item] : held) {
            if (!first) out += ' ';
            first = false;
            out += key;
            out += ':';
            describeScalar(out, item);
          }
          out += ']';
        } else if constexpr (requires { held.begin(); } && !std::is_same_v<T, std::string>) {
          out = "[";
          bool first = true;
          for (const auto& item : held) {
            if (!first) out += ' ';
            first = false;
            describeScalar(out, static_cast<typename T::value_type>(item));
          }
          out += ']';
        } else {
          describeScalar(out, held);
        }
        return out;
      },
      value);
}

}  // namespace

bool operator==(const ObjectValue& a, const ObjectValue& b) {
  // A shared holder settles it without writing anything, so a value equals its own copy even when
  // it cannot be written as JSON.
  if (a.holder_ == b.holder_) return true;
  JsonWriter left;
  JsonWriter right;
  a.Write(left);
  b.Write(right);
  // Equality means identical JSON text. If either side fails to write, the two count as different.
  return left.Failure().empty() && right.Failure().empty() && left.Text() == right.Text();
}

std::string FormatCreationTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto sinceEpoch = when.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
  // duration_cast truncates toward zero: -1.5 s gives -1, which is later than the real time, so it
  // becomes -2 and leaves 500 ms. The milliseconds thus stay within 0 to 999.
  if (seconds > sinceEpoch) seconds -= std::chrono::seconds(1);  // floor for times before 1970
  const auto millis = duration_cast<milliseconds>(sinceEpoch - seconds).count();

  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&whole, &local);
  // Shifts the instant so that its digits read as local time: 12:00 UTC with an offset of 7200 s
  // becomes 14:00, passed on with 120 minutes. It is no longer the true instant and serves only
  // for formatting.
  const sys_seconds wallClock{seconds + std::chrono::seconds(local.tm_gmtoff)};
  return FormatRfc3339(wallClock, milliseconds(millis), minutes(local.tm_gmtoff / 60));
}

// The value is not checked against valueType, so callers must pass a matching pair.
std::shared_ptr<QuopMessage> NewMessage(std::string_view type, std::string_view service,
                                        std::string_view valueType, QuopValue value,
                                        std::optional<Props> props, std::optional<Tags> tags,
                                        const QuopMessage* request) {
  auto message = std::make_shared<QuopMessage>();
  message->Type.assign(type);
  message->Service.assign(service);
  message->ValueType.assign(valueType);
  message->Value = std::move(value);
  message->Properties = std::move(props);
  message->Tags = std::move(tags);
  message->Version = "1";
  message->CreationTime = FormatCreationTime(std::chrono::system_clock::now());
  message->UID = newUuid();
  // A reply carries the UID of its request, which lets the two be matched; the request is only
  // read during this call.
  if (request != nullptr) message->CorrelationID = request->UID;
  return message;
}

std::shared_ptr<QuopMessage> NewMessage(std::string_view type, std::string_view service,
                                        std::string_view valueType, std::nullopt_t,
                                        std::optional<Props> props, std::optional<Tags> tags,
                                        const QuopMessage* request) {
  return NewMessage(type, service, valueType, QuopValue(), std::move(props), std::move(tags), request);
}

std::shared_ptr<QuopMessage> NewStringMessage(std::string_view type, std::string_view service,
                                              std::string value, std::optional<Props> props,
                                              std::optional<Tags> tags, const QuopMessage* request) {
  return NewMessage(type, service, "string", QuopValue(std::move(value)), std::move(props), std::move(tags),
                    request);
}

Result<std::string> QuopMessage::SerializeToJson() const { return serialize(RawObject::AsReceived); }

Result<std::string> QuopMessage::SerializeForBatch() const { return serialize(RawObject::Canonical); }

// Writes straight into the caller's string. On failure the batch is cut back to its earlier
// length, so messages already appended survive and no partial one remains.
Status QuopMessage::AppendForBatch(std::string& batch) const {
  const std::size_t before = batch.size();
  JsonWriter w(batch);
  auto written = write(w, RawObject::Canonical);
  if (!written) batch.resize(before);
  return written;
}

Result<std::string> QuopMessage::serialize(RawObject rawObject) const {
  JsonWriter w;
  // A starting size only: raw object text may be copied whole, and 256 bytes go to the other
  // members.
  w.Reserve(256 + ValueObj.size());
  if (auto written = write(w, rawObject); !written) return Fail(written.error());
  return std::move(w).Take();
}

// "val_t" goes out before "val" so that the in-place decoder already knows the type when it meets
// the value.
Status QuopMessage::write(JsonWriter& w, RawObject rawObject) const {
  w.BeginObject();
  w.Key("type");
  w.String(Type);
  w.Key("serv");
  w.String(Service);
  w.Key("val_t");
  w.String(ValueType);
  w.Key("val");
  // Raw text is used only while Value holds nothing; a value that has been set wins over ValueObj.
  if (ValueType == "object" && std::holds_alternative<std::monostate>(Value) && !ValueObj.empty()) {
    if (rawObject == RawObject::Canonical) {
      // Raw text that is not one JSON value (a string kept without its quotes) is null.
      if (!json::WriteCanonical(w, ValueObj)) w.Null();
    } else if (auto valid = json::ValidateJson(ValueObj); !valid) {
      // The raw value of a decoded object message goes back as it came, provided it is
      // one JSON value (a string value was kept without its quotes and is not).
      return Fail("raw object value is not valid JSON: " + valid.error().Text());
    } else {
      // Raw text goes in unparsed, so the check above is what keeps the whole document well
      // formed.
      w.Raw(ValueObj);
    }
  } else {
    writeValue(w, Value);
  }
  w.Key("tags");
  // Absent tags are written as null and an empty list as [], which keeps the two apart.
  if (Tags) {
    writeList(w, *Tags);
  } else {
    w.Null();
  }
  w.Key("props");
  // The tape decoder leaves Properties unset on null, so absent properties stay absent after a
  // round trip.
  if (Properties) {
    writeMap(w, *Properties);
  } else {
    w.Null();
  }
  w.Key("ver");
  w.String(Version);
  w.Key("corid");
  w.String(CorrelationID);
  // "resp_to", "src" and "topic" are left out when empty, whereas "corid" is written even then.
  if (!ResponseToTopic.empty()) {
    w.Key("resp_to");
    w.String(ResponseToTopic);
  }
  if (!Source.empty()) {
    w.Key("src");
    w.String(Source);
  }
  w.Key("ctime");
  w.String(CreationTime);
  w.Key("uid");
  w.String(UID);
  if (!Topic.empty()) {
    w.Key("topic");
    w.String(Topic);
  }
  w.EndObject();
  // The calls above do not check the writer one by one; a failure in any of them has to surface
  // here.
  if (!w.Failure().empty()) return Fail(w.Failure());
  return {};
}

// Goes by what Value holds, not by ValueType. An integer 5 gives "expected string, got 5", and a
// message with only raw object text gives "<nil>".
Result<std::string> QuopMessage::GetStringValue() const {
  if (const auto* text = std::get_if<std::string>(&Value)) return *text;
  return Fail("wrong value type. expected string, got " + describeValue(Value));
}

}  // namespace quop
