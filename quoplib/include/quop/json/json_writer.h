// JsonWriter: compact JSON output with the protocol's exact rules.
//
// The caller writes tokens in document order; the writer places the commas and colons.
// Texts are escaped minimally (quote, backslash, control characters) and invalid UTF-8
// is replaced by U+FFFD, so the output is always valid JSON. Doubles are written in the
// shortest form that reads back to the same double, in exponent form only below 1e-6 and
// from 1e21 in magnitude; a double that is not finite cannot be written and marks the
// writer as failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quop/json/json_value.h"

namespace quop::json {

class JsonWriter {
 public:
  JsonWriter() = default;
  // Writes at the end of `out`, which must outlive the writer; Text and Take refer to it.
  explicit JsonWriter(std::string& out) : out_(&out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void Null();
  void Bool(bool value);
  void Int(std::int64_t value);
  void Double(double value);
  void String(std::string_view value);
  // Writes JSON text as it stands; empty text is written as null.
  void Raw(std::string_view json);
  void Value(const JsonValue& value);

  // Empty while everything could be written; otherwise the first failure.
  const std::string& Failure() const noexcept { return failure_; }
  const std::string& Text() const& noexcept { return *out_; }
  std::string Take() && { return std::move(*out_); }
  void Reserve(std::size_t bytes) { out_->reserve(bytes); }

 private:
  void beforeValue();
  void open(char bracket);
  void close(char bracket);

  std::string own_;
  std::string* out_ = &own_;
  std::string failure_;
  // Whether a value has already been written in each open container: one bit per level
  // for the first 64 levels, which is all a message needs, and a list for any deeper.
  std::size_t depth_ = 0;
  std::uint64_t hasMember_ = 0;
  std::vector<bool> deeperHasMember_;
  bool afterKey_ = false;
};

// Appends `value` in the writer's double form; false (nothing appended) when not finite.
bool AppendDouble(std::string& out, double value);
// Appends `value` as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view value);

}  // namespace quop::json
