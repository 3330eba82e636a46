// JSON records: a struct declares its fields once, and one generic encoder and decoder
// walk that table.
//
//   struct Login {
//     std::string Username;
//     std::string Password;
//     bool Encrypted = false;
//
//     static constexpr auto JsonFields() {
//       using quop::json::Field;
//       return std::tuple{Field{"username", &Login::Username},
//                         Field{"password", &Login::Password},
//                         Field{"encrypted", &Login::Encrypted}};
//     }
//   };
//
// Members are written in declaration order. A field is written always (the default) or
// left out when empty (`kOmitEmpty`: 0, false, empty text, empty list or table, absent
// optional, null value). An empty text is written as "", an empty list or table held in
// a plain container as null, and an absent optional as null; `std::optional<std::vector>`
// keeps [] and null apart. Tables are written in ascending byte order of their keys (a
// table keyed by integers: of the keys' decimal texts). `RawJson` keeps a member's text.
//
// Decoding matches each key exactly or, failing that, without regard to ASCII case,
// ignores unknown keys and fails as a whole on a value of the wrong type (a fraction or a
// number out of range for an integer included). A key absent from the text leaves its
// field as it is; null leaves a scalar or record as it is and empties an optional, a
// list, a table or a generic value.
//
// Other types take part by specialising JsonCodec<T> with Write, Read and IsEmpty.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quop/errors.h"
#include "quop/json/json_reader.h"
#include "quop/json/json_value.h"
#include "quop/json/json_writer.h"
#include "quop/utils/ascii_text.h"

namespace quop::json {

enum class Output { Always, OmitEmpty };
inline constexpr Output kOmitEmpty = Output::OmitEmpty;

template <class Owner, class Member>
struct Field {
  std::string_view key;
  Member Owner::*member;
  Output output = Output::Always;
};

// Explicit guides: clang 16 does not deduce the arguments of an aggregate by itself.
template <class Owner, class Member>
Field(std::string_view, Member Owner::*) -> Field<Owner, Member>;
template <class Owner, class Member>
Field(std::string_view, Member Owner::*, Output) -> Field<Owner, Member>;

template <class T>
struct JsonCodec;

template <class T>
concept JsonRecord = requires { T::JsonFields(); };

namespace detail {

Error keyError(std::string_view key, const Error& cause);
Error rangeError(std::string_view raw, std::string_view type);

template <class T>
[[nodiscard]] Status readInteger(const JsonNode& node, T& out) {
  auto value = node.GetInt64();
  if (!value) return Fail(value.error());
  if (*value < std::numeric_limits<T>::min() || *value > std::numeric_limits<T>::max()) {
    return Fail(rangeError(node.Raw(), sizeof(T) == 4 ? "32-bit integer" : "integer"));
  }
  out = static_cast<T>(*value);
  return {};
}

}  // namespace detail

template <class T>
void WriteJson(JsonWriter& writer, const T& value) {
  JsonCodec<T>::Write(writer, value);
}

template <class T>
[[nodiscard]] Status ReadJson(const JsonNode& node, T& value) {
  return JsonCodec<T>::Read(node, value);
}

template <class T>
bool IsEmptyJson(const T& value) {
  return JsonCodec<T>::IsEmpty(value);
}

// The JSON text of `value`; fails only on a double that is not finite.
template <class T>
[[nodiscard]] Result<std::string> EncodeJson(const T& value) {
  JsonWriter writer;
  WriteJson(writer, value);
  if (!writer.Failure().empty()) return Fail(writer.Failure());
  return std::move(writer).Take();
}

// Decodes one JSON document into `value` (see the decoding rules above).
template <class T>
[[nodiscard]] Status DecodeJson(std::string_view text, T& value) {
  auto document = ParseJson(text);
  if (!document) return Fail(document.error());
  return ReadJson(document->Root(), value);
}

// ---- scalars ----

template <>
struct JsonCodec<std::string> {
  static void Write(JsonWriter& w, const std::string& v) { w.String(v); }
  [[nodiscard]] static Status Read(const JsonNode& node, std::string& v) {
    if (node.IsNull()) return {};
    auto text = node.GetString();
    if (!text) return Fail(text.error());
    v.assign(*text);
    return {};
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct JsonCodec<bool> {
  static void Write(JsonWriter& w, bool v) { w.Bool(v); }
  [[nodiscard]] static Status Read(const JsonNode& node, bool& v) {
    if (node.IsNull()) return {};
    auto value = node.GetBool();
    if (!value) return Fail(value.error());
    v = *value;
    return {};
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct JsonCodec<T> {
  static void Write(JsonWriter& w, T v) { w.Int(static_cast<std::int64_t>(v)); }
  [[nodiscard]] static Status Read(const JsonNode& node, T& v) {
    if (node.IsNull()) return {};
    return detail::readInteger(node, v);
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct JsonCodec<double> {
  static void Write(JsonWriter& w, double v) { w.Double(v); }
  [[nodiscard]] static Status Read(const JsonNode& node, double& v) {
    if (node.IsNull()) return {};
    auto value = node.GetDouble();
    if (!value) return Fail(value.error());
    v = *value;
    return {};
  }
  static bool IsEmpty(double v) { return v == 0; }
};

template <>
struct JsonCodec<JsonValue> {
  static void Write(JsonWriter& w, const JsonValue& v) { w.Value(v); }
  [[nodiscard]] static Status Read(const JsonNode& node, JsonValue& v) {
    v = node.ToValue();
    return {};
  }
  static bool IsEmpty(const JsonValue& v) { return v.IsNull(); }
};

template <>
struct JsonCodec<RawJson> {
  static void Write(JsonWriter& w, const RawJson& v) { w.Raw(v.text); }
  [[nodiscard]] static Status Read(const JsonNode& node, RawJson& v) {
    v.text.assign(node.Raw());
    return {};
  }
  static bool IsEmpty(const RawJson& v) { return v.empty() || v.text == "null"; }
};

// ---- containers ----

template <class T>
struct JsonCodec<std::optional<T>> {
  static void Write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      WriteJson(w, *v);
    } else {
      w.Null();
    }
  }
  [[nodiscard]] static Status Read(const JsonNode& node, std::optional<T>& v) {
    if (node.IsNull()) {
      v.reset();
      return {};
    }
    if (!v) v.emplace();
    return ReadJson(node, *v);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static void Write(JsonWriter& w, const std::vector<T>& v) {
    if (v.empty()) {
      w.Null();
      return;
    }
    WriteItems(w, v);
  }
  static void WriteItems(JsonWriter& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const auto& item : v) WriteJson(w, item);
    w.EndArray();
  }
  [[nodiscard]] static Status Read(const JsonNode& node, std::vector<T>& v) {
    v.clear();
    if (node.IsNull()) return {};
    if (node.kind() != JsonNode::Kind::Array) {
      return Fail("json: cannot decode " + std::string(JsonNode::KindName(node.kind())) + " as array");
    }
    v.reserve(node.Items().size());
    for (const auto& item : node.Items()) {
      if (auto status = ReadJson(item, v.emplace_back()); !status) return status;
    }
    return {};
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

// An optional list is written as [] when present and empty.
template <class T>
struct JsonCodec<std::optional<std::vector<T>>> {
  static void Write(JsonWriter& w, const std::optional<std::vector<T>>& v) {
    if (v) {
      JsonCodec<std::vector<T>>::WriteItems(w, *v);
    } else {
      w.Null();
    }
  }
  [[nodiscard]] static Status Read(const JsonNode& node, std::optional<std::vector<T>>& v) {
    if (node.IsNull()) {
      v.reset();
      return {};
    }
    if (!v) v.emplace();
    return ReadJson(node, *v);
  }
  static bool IsEmpty(const std::optional<std::vector<T>>& v) { return !v || v->empty(); }
};

namespace detail {

// Keys a table may have: texts, and integers written and read as decimal texts.
template <class K>
concept JsonMapKey = std::same_as<K, std::string> || (std::integral<K> && !std::same_as<K, bool>);

template <JsonMapKey K>
[[nodiscard]] Result<K> mapKeyFromText(const std::string& text) {
  if constexpr (std::same_as<K, std::string>) {
    return text;
  } else {
    K id{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return Fail("json: cannot decode key \"" + text + "\" as integer");
    }
    return id;
  }
}

}  // namespace detail

template <class K, class T, class C>
  requires detail::JsonMapKey<K>
struct JsonCodec<std::map<K, T, C>> {
  static void Write(JsonWriter& w, const std::map<K, T, C>& v) {
    if (v.empty()) {
      w.Null();
      return;
    }
    w.BeginObject();
    if constexpr (std::same_as<K, std::string>) {
      for (const auto& [key, item] : v) {
        w.Key(key);
        WriteJson(w, item);
      }
    } else {
      // Integer keys go out in the byte order of their texts, as an object's keys do.
      std::vector<std::pair<std::string, const T*>> members;
      members.reserve(v.size());
      for (const auto& [key, item] : v) members.emplace_back(std::to_string(key), &item);
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, item] : members) {
        w.Key(key);
        WriteJson(w, *item);
      }
    }
    w.EndObject();
  }
  [[nodiscard]] static Status Read(const JsonNode& node, std::map<K, T, C>& v) {
    v.clear();
    if (node.IsNull()) return {};
    if (node.kind() != JsonNode::Kind::Object) {
      return Fail("json: cannot decode " + std::string(JsonNode::KindName(node.kind())) + " as object");
    }
    for (const auto& [text, member] : node.Members()) {
      auto key = detail::mapKeyFromText<K>(text);
      if (!key) return Fail(key.error());
      T item{};
      if (auto status = ReadJson(member, item); !status) return Fail(detail::keyError(text, status.error()));
      v.insert_or_assign(std::move(*key), std::move(item));
    }
    return {};
  }
  static bool IsEmpty(const std::map<K, T, C>& v) { return v.empty(); }
};

// ---- records ----

template <JsonRecord T>
struct JsonCodec<T> {
  static void Write(JsonWriter& w, const T& record) {
    w.BeginObject();
    std::apply([&](const auto&... fields) { (writeField(w, record, fields), ...); }, T::JsonFields());
    w.EndObject();
  }

  [[nodiscard]] static Status Read(const JsonNode& node, T& record) {
    if (node.IsNull()) return {};
    if (node.kind() != JsonNode::Kind::Object) {
      return Fail("json: cannot decode " + std::string(JsonNode::KindName(node.kind())) + " as object");
    }
    static constexpr auto fields = T::JsonFields();
    for (const auto& [key, member] : node.Members()) {
      bool matched = false;
      Status status;
      // An exact match wins over a match that ignores case.
      std::apply([&](const auto&... field) { ((matched = matched || readField(field, key, member, record, status, false)), ...); },
                 fields);
      if (!matched) {
        std::apply([&](const auto&... field) { ((matched = matched || readField(field, key, member, record, status, true)), ...); },
                   fields);
      }
      if (!status) return status;
    }
    return {};
  }

  static bool IsEmpty(const T&) { return false; }

 private:
  template <class F>
  static void writeField(JsonWriter& w, const T& record, const F& field) {
    const auto& value = record.*(field.member);
    if (field.output == Output::OmitEmpty && IsEmptyJson(value)) return;
    w.Key(field.key);
    WriteJson(w, value);
  }

  template <class F>
  static bool readField(const F& field, std::string_view key, const JsonNode& member, T& record,
                        Status& status, bool ignoreCase) {
    if (ignoreCase ? !EqualsIgnoringCase(field.key, key) : field.key != key) return false;
    status = ReadJson(member, record.*(field.member));
    if (!status) status = Fail(detail::keyError(field.key, status.error()));
    return true;
  }
};

}  // namespace quop::json
