// JsonValue: a JSON value of any type, held as parsed.
//
// Numbers are doubles, objects are tables ordered by the bytes of their keys (which is
// also the order in which they are written), arrays are vectors.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quop::json {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool value) : data_(value) {}
  JsonValue(double value) : data_(value) {}
  JsonValue(int value) : data_(static_cast<double>(value)) {}
  JsonValue(std::string value) : data_(std::move(value)) {}
  JsonValue(std::string_view value) : data_(std::string(value)) {}
  JsonValue(const char* value) : data_(std::string(value)) {}
  JsonValue(Array value) : data_(std::move(value)) {}
  JsonValue(Object value) : data_(std::move(value)) {}

  bool IsNull() const noexcept { return std::holds_alternative<std::nullptr_t>(data_); }
  bool IsBool() const noexcept { return std::holds_alternative<bool>(data_); }
  bool IsNumber() const noexcept { return std::holds_alternative<double>(data_); }
  bool IsString() const noexcept { return std::holds_alternative<std::string>(data_); }
  bool IsArray() const noexcept { return std::holds_alternative<Array>(data_); }
  bool IsObject() const noexcept { return std::holds_alternative<Object>(data_); }

  // Each accessor answers nullptr when the value holds another type.
  const bool* AsBool() const noexcept { return std::get_if<bool>(&data_); }
  const double* AsNumber() const noexcept { return std::get_if<double>(&data_); }
  const std::string* AsString() const noexcept { return std::get_if<std::string>(&data_); }
  const Array* AsArray() const noexcept { return std::get_if<Array>(&data_); }
  const Object* AsObject() const noexcept { return std::get_if<Object>(&data_); }
  Array* AsArray() noexcept { return std::get_if<Array>(&data_); }
  Object* AsObject() noexcept { return std::get_if<Object>(&data_); }

  using Storage = std::variant<std::nullptr_t, bool, double, std::string, Array, Object>;
  const Storage& Data() const noexcept { return data_; }

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  Storage data_{nullptr};
};

// JSON text that is kept undecoded and written back byte for byte. Empty means absent
// and is written as null.
struct RawJson {
  std::string text;

  bool empty() const noexcept { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

}  // namespace quop::json
