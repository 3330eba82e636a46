// Reading JSON text into a JsonNode tree.
//
// ParseJson validates the whole text (one JSON value, nothing after it) and returns a
// tree in which every node remembers its exact source text, so that a member can be kept
// byte for byte. Object members keep their document order, repeated keys included; the
// record decoder and JsonValue conversion decide what a repeat means (the last one wins).
//
// A JsonDocument owns the text it was parsed from; its nodes stay valid as long as it lives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quop/errors.h"
#include "quop/json/json_value.h"

namespace quop::json {

class JsonNode {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, JsonNode>;

  Kind kind() const noexcept { return kind_; }
  bool IsNull() const noexcept { return kind_ == Kind::Null; }
  // The value's JSON text exactly as in the source.
  std::string_view Raw() const;

  // Typed reads; each fails with a text naming the expected and the found type.
  [[nodiscard]] Result<bool> GetBool() const;
  [[nodiscard]] Result<double> GetDouble() const;
  [[nodiscard]] Result<std::int64_t> GetInt64() const;
  [[nodiscard]] Result<std::string_view> GetString() const;

  const std::vector<JsonNode>& Items() const noexcept { return items_; }
  const std::vector<Member>& Members() const noexcept { return members_; }

  // The node as a generic value (a repeated key keeps its last value).
  JsonValue ToValue() const;

  static std::string_view KindName(Kind kind);

 private:
  friend class NodeBuilder;

  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  const char* begin_ = nullptr;     // start of the source text
  std::size_t length_ = 0;          // source length of scalars; containers are measured on demand
  std::string text_;                // unescaped contents of a string
  std::vector<JsonNode> items_;     // array elements
  std::vector<Member> members_;     // object members, in document order
};

class JsonDocument {
 public:
  const JsonNode& Root() const noexcept { return root_; }

 private:
  friend Result<JsonDocument> ParseJson(std::string_view text);
  std::unique_ptr<char[]> buffer_;  // padded copy of the text; the nodes point into it
  JsonNode root_;
};

// Fails with a text beginning "json: " on anything but exactly one valid JSON value, and
// on arrays and objects nested deeper than kMaxNestingDepth (json_check.h).
[[nodiscard]] Result<JsonDocument> ParseJson(std::string_view text);

// `token` without the JSON white space that ends it.
std::string_view TrimTrailingSpace(std::string_view token);

// Parses `text` as one generic value.
[[nodiscard]] Result<JsonValue> ParseJsonValue(std::string_view text);

}  // namespace quop::json
