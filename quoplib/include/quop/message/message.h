// The quop message: the record every protocol message is made of, the envelope in which
// the transport delivers it, and its JSON codec.
//
// A message is built once (NewMessage, NewMessageFromBytes) and then shared by reference
// (std::shared_ptr): receivers only read it, except that the buffered stream records the
// topic in it. Building, encoding and decoding use no shared state and may run on any
// thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "quop/channel.h"
#include "quop/errors.h"
#include "quop/json/json_value.h"
#include "quop/json/json_writer.h"
#include "quop/json/record.h"
#include "quop/message/address.h"
#include "quop/message/inline_text.h"
#include "quop/message/props.h"

namespace quop {

using Tags = std::vector<std::string>;

using StrMap = std::map<std::string, std::string>;
using IntMap = std::map<std::string, std::int64_t>;
using FloatMap = std::map<std::string, double>;
using BoolMap = std::map<std::string, bool>;
using StrArray = std::vector<std::string>;
using IntArray = std::vector<std::int64_t>;
using FloatArray = std::vector<double>;
using BoolArray = std::vector<bool>;

// Anything the JSON layer can write: a record with a field table, a JsonValue, a list or
// table of them, or a type with its own JsonCodec.
template <class T>
concept JsonEncodable = requires(json::JsonWriter& writer, const T& value) {
  sizeof(json::JsonCodec<T>);
  json::JsonCodec<T>::Write(writer, value);
};

// The value of a locally built "object" message: a copy of any JSON-encodable value,
// written with the JSON layer when the message is encoded. Copies share the held value,
// which is never changed after construction.
class ObjectValue {
 public:
  template <class T>
    requires JsonEncodable<std::remove_cvref_t<T>>
  static ObjectValue Of(T&& value) {
    return ObjectValue(std::make_shared<const Holder<std::remove_cvref_t<T>>>(std::forward<T>(value)));
  }

  void Write(json::JsonWriter& writer) const { holder_->write(writer); }
  const std::type_info& type() const noexcept { return holder_->type(); }

  // The held value when it is a T, else nullptr.
  template <class T>
  const T* As() const noexcept {
    if (holder_->type() != typeid(T)) return nullptr;
    return &static_cast<const Holder<T>*>(holder_.get())->value;
  }

  // Two object values are equal when they encode to the same JSON text.
  friend bool operator==(const ObjectValue& a, const ObjectValue& b);

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual void write(json::JsonWriter& writer) const = 0;
    virtual const std::type_info& type() const noexcept = 0;
  };
  template <class T>
  struct Holder final : HolderBase {
    template <class U>
    explicit Holder(U&& held) : value(std::forward<U>(held)) {}
    void write(json::JsonWriter& writer) const override { json::WriteJson(writer, value); }
    const std::type_info& type() const noexcept override { return typeid(T); }
    T value;
  };

  explicit ObjectValue(std::shared_ptr<const HolderBase> holder) : holder_(std::move(holder)) {}

  std::shared_ptr<const HolderBase> holder_;
};

// The typed value of a message ("val"), by value type ("val_t"): absent for "null",
// unknown types and decoded "object" messages; text for "string" and "bin"; int64 for
// "int"; double for "float"; bool for "bool"; the tables and lists of the "*_map" and
// "*_array" types; ObjectValue for locally built "object" messages.
using QuopValue = std::variant<std::monostate, std::string, std::int64_t, double, bool, StrMap, IntMap,
                               FloatMap, BoolMap, StrArray, IntArray, FloatArray, BoolArray, ObjectValue>;

struct QuopMessage {
  InlineText Type;                        // "type"
  std::string Service;                    // "serv"
  std::string ValueType;                  // "val_t"
  QuopValue Value;                        // "val"
  std::string ValueObj;                   // raw "val" of a decoded "object" message (a string
                                          // without its quotes); never written
  std::optional<quop::Tags> Tags;         // "tags"
  std::optional<quop::Props> Properties;  // "props"
  std::string Version;                    // "ver"
  std::string CorrelationID;              // "corid"
  std::string ResponseToTopic;            // "resp_to", left out when empty
  std::string Source;                     // "src", left out when empty
  InlineText CreationTime;                // "ctime"
  InlineText UID;                         // "uid"
  std::string Topic;                      // "topic", left out when empty

  // The JSON text: members in the order above, tables in ascending key order, absent
  // value, tags or properties as null. A decoded "object" message without a value gets
  // its raw ValueObj back in place of the null. Fails on a double that is not finite and
  // on a ValueObj that is not one valid JSON value; no bytes then.
  [[nodiscard]] Result<std::string> SerializeToJson() const;

  // SerializeToJson as a batch carries it: the raw ValueObj of a decoded "object" message
  // is written with sorted members and numbers as shortest doubles, or as null when it is
  // not one JSON value. No document tree is built for it.
  [[nodiscard]] Result<std::string> SerializeForBatch() const;
  // SerializeForBatch written at the end of `batch`, which is left as it was on failure.
  [[nodiscard]] Status AppendForBatch(std::string& batch) const;

  // The text value. Fails with "wrong value type. expected string, got <value>" when the
  // value is not text.
  [[nodiscard]] Result<std::string> GetStringValue() const;

  // Decodes the raw object value into `target` with the JSON layer's record decoding
  // (a JsonValue takes any JSON); returns the decoder's error.
  template <class T>
  [[nodiscard]] Status GetObjectValue(T& target) const {
    return json::DecodeJson(ValueObj, target);
  }

 private:
  enum class RawObject { AsReceived, Canonical };
  [[nodiscard]] Result<std::string> serialize(RawObject rawObject) const;
  [[nodiscard]] Status write(json::JsonWriter& w, RawObject rawObject) const;
};

// Builds a message: version "1", the current local time as creation time, a fresh
// random UUID, and the request's UID as correlation id when a request is given.
std::shared_ptr<QuopMessage> NewMessage(std::string_view type, std::string_view service,
                                        std::string_view valueType, QuopValue value,
                                        std::optional<Props> props, std::optional<Tags> tags,
                                        const QuopMessage* request);

// A message without a value ("val" null).
std::shared_ptr<QuopMessage> NewMessage(std::string_view type, std::string_view service,
                                        std::string_view valueType, std::nullopt_t value,
                                        std::optional<Props> props, std::optional<Tags> tags,
                                        const QuopMessage* request);

// An "object" message whose value is any record of the JSON layer or a JsonValue.
template <JsonEncodable T>
  requires(!std::is_constructible_v<QuopValue, T>)
std::shared_ptr<QuopMessage> NewMessage(std::string_view type, std::string_view service,
                                        std::string_view valueType, T value,
                                        std::optional<Props> props, std::optional<Tags> tags,
                                        const QuopMessage* request) {
  return NewMessage(type, service, valueType, QuopValue(ObjectValue::Of(std::move(value))), std::move(props),
                    std::move(tags), request);
}

// A creation time: local time "YYYY-MM-DDThh:mm:ss", then "." and the milliseconds
// (truncated, trailing zeros dropped) unless they are zero, then "Z" for a zero offset
// from UTC, else the offset as "+hh:mm" or "-hh:mm".
std::string FormatCreationTime(std::chrono::system_clock::time_point when);

// NewMessage with value type "string".
std::shared_ptr<QuopMessage> NewStringMessage(std::string_view type, std::string_view service,
                                              std::string value, std::optional<Props> props,
                                              std::optional<Tags> tags, const QuopMessage* request);

// The result of decoding a payload: the message, when one could be built, and the
// error that was still pending at the end (a message may come with an error; no
// message always comes with one).
struct Decoded {
  std::shared_ptr<QuopMessage> message;
  std::optional<Error> error;
};

// Decodes a payload member by member in place; the first of repeated keys counts. The
// message comes with the error of the "val_t" read, replaced by that of the value read
// for scalar and table types (only a table's last member counts). There is no message
// when the value of a table or list type is missing or of another kind, or when "props"
// is neither an object nor null. Never throws.
[[nodiscard]] Decoded NewMessageFromBytes(std::string_view payload);

// A message as the transport delivers it: the topic it arrived on (without the global
// prefix), that topic's address, and the decoded message.
struct Message {
  std::string Topic;
  Address Addr;
  std::shared_ptr<QuopMessage> Payload;
};

using MessageCh = Channel<Message>;

}  // namespace quop
