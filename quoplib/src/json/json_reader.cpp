/*
 * Parses JSON text into a tree of nodes that keep pointing at the text they came from. ParseJson
 * bounds the nesting, copies the text into a padded buffer owned by the document, and lets
 * NodeBuilder walk it once with simdjson's on-demand parser. The walk records where a node's token
 * starts in that buffer, and the number getters convert from there when asked. Raw text is
 * therefore valid only while the document's buffer lives; ParseJsonValue copies the tree into a
 * free-standing JsonValue instead.
 */
#include "quop/json/json_reader.h"

#include <simdjson.h>

#include <charconv>
#include <cstring>

#include "quop/json/json_check.h"

namespace quop::json {
namespace od = simdjson::ondemand;

namespace {

Error jsonError(simdjson::error_code code) {
  return Error(std::string("json: ") + simdjson::error_message(code));
}

Error typeError(std::string_view expected, JsonNode::Kind found) {
  return Error("json: cannot decode " + std::string(JsonNode::KindName(found)) + " as " +
               std::string(expected));
}

// Length of the array or object that starts at `begin`, in valid JSON.
std::size_t containerLength(const char* begin) {
  // The scan has no end bound and relies on the brackets being balanced. Both kinds share one
  // counter, and brackets inside strings do not count: in `{"a":"}"}` the quoted brace is passed
  // over, and the last one, at offset 8, gives a length of 9.
  std::size_t depth = 0;
  bool inString = false;
  for (const char* p = begin;; ++p) {
    const char c = *p;
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that `\"` does not end the string.
        ++p;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return static_cast<std::size_t>(p - begin) + 1;
    }
  }
}

}  // namespace

// Fills a JsonNode by recursing over an on-demand value, which is read once and in document order.
// After an error the node is left half built, and ParseJson drops the whole document.
class NodeBuilder {
  static simdjson::error_code rawToken(od::value& v, std::string_view& token) {
    token = v.raw_json_token();
    return simdjson::SUCCESS;
  }
  static simdjson::error_code rawToken(od::document& d, std::string_view& token) {
    return d.raw_json_token().get(token);
  }

 public:
  // Builds `node` from an on-demand value or document, consuming it.
  template <class V>
  static simdjson::error_code Build(V& source, JsonNode& node) {
    od::json_type type{};
    if (auto error = source.type().get(type)) return error;
    // The token has to be taken first, because the reads below consume the value.
    std::string_view token;
    if (auto error = rawToken(source, token)) return error;
    node.begin_ = token.data();
    switch (type) {
      case od::json_type::object: {
        node.kind_ = JsonNode::Kind::Object;
        od::object object;
        if (auto error = source.get_object().get(object)) return error;
        for (auto field : object) {
          std::string_view key;
          if (auto error = field.unescaped_key().get(key)) return error;
          // The key is copied because simdjson unescapes it into the parser's own buffer. Repeated
          // keys are all kept here. The reference survives the recursion, which adds only to the
          // child's own lists.
          auto& member = node.members_.emplace_back(std::string(key), JsonNode{});
          od::value child;
          if (auto error = field.value().get(child)) return error;
          if (auto error = Build(child, member.second)) return error;
        }
        return simdjson::SUCCESS;
      }
      case od::json_type::array: {
        node.kind_ = JsonNode::Kind::Array;
        od::array array;
        if (auto error = source.get_array().get(array)) return error;
        for (auto element : array) {
          od::value child;
          if (auto error = element.get(child)) return error;
          if (auto error = Build(child, node.items_.emplace_back())) return error;
        }
        return simdjson::SUCCESS;
      }
      case od::json_type::number: {
        node.kind_ = JsonNode::Kind::Number;
        // This read only validates the number and moves the parser past it. The getters convert
        // the raw digits again, so 9007199254740993 stays exact for GetInt64 although a double
        // would round it.
        double ignored = 0;
        if (auto error = source.get_double().get(ignored)) return error;
        break;
      }
      case od::json_type::string: {
        node.kind_ = JsonNode::Kind::String;
        std::string_view text;
        if (auto error = source.get_string().get(text)) return error;
        node.text_ = text;
        break;
      }
      case od::json_type::boolean: {
        node.kind_ = JsonNode::Kind::Bool;
        if (auto error = source.get_bool().get(node.boolean_)) return error;
        break;
      }
      case od::json_type::null: {
        node.kind_ = JsonNode::Kind::Null;
        bool isNull = false;
        if (auto error = source.is_null().get(isNull)) return error;
        if (!isNull) return simdjson::N_ATOM_ERROR;
        break;
      }
    }
    // Only scalars get here, and their raw token may run on over the white space that follows.
    // Containers have returned without a length, which Raw() works out on demand.
    const std::string_view text = TrimTrailingSpace(token);
    node.length_ = text.size();
    // A scalar document is one token: make sure it is exactly the literal or number read.
    if (node.kind_ == JsonNode::Kind::Bool && text != (node.boolean_ ? "true" : "false")) return simdjson::T_ATOM_ERROR;
    if (node.kind_ == JsonNode::Kind::Null && text != "null") return simdjson::N_ATOM_ERROR;
    if (node.kind_ == JsonNode::Kind::Number) {
      double value = 0;
      // The whole token must be a number. A result outside a double's range passes this check and
      // is left for GetDouble to report.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (end != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return simdjson::NUMBER_ERROR;
      }
    }
    return simdjson::SUCCESS;
  }
};

std::string_view TrimTrailingSpace(std::string_view token) {
  while (!token.empty()) {
    const char c = token.back();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    token.remove_suffix(1);
  }
  return token;
}

std::string_view JsonNode::KindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

std::string_view JsonNode::Raw() const {
  // A node that was never built reads as null. A container is scanned anew on each call.
  if (begin_ == nullptr) return "null";
  if (kind_ == Kind::Array || kind_ == Kind::Object) return {begin_, containerLength(begin_)};
  return {begin_, length_};
}

Result<bool> JsonNode::GetBool() const {
  if (kind_ != Kind::Bool) return Fail(typeError("boolean", kind_));
  return boolean_;
}

Result<double> JsonNode::GetDouble() const {
  if (kind_ != Kind::Number) return Fail(typeError("number", kind_));
  const std::string_view raw = Raw();
  double value = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    return Fail("json: cannot decode number " + std::string(raw) + " as number");
  }
  return value;
}

// Converts the digits directly, without going through a double. The whole token must be consumed,
// so `1.0` and `1e3` fail, as does 9223372036854775808, one above the largest value.
Result<std::int64_t> JsonNode::GetInt64() const {
  if (kind_ != Kind::Number) return Fail(typeError("integer", kind_));
  const std::string_view raw = Raw();
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    return Fail("json: cannot decode number " + std::string(raw) + " as integer");
  }
  return value;
}

Result<std::string_view> JsonNode::GetString() const {
  if (kind_ != Kind::String) return Fail(typeError("string", kind_));
  return std::string_view(text_);
}

// Copies the subtree so that it no longer needs the document. Numbers become doubles, so integers
// beyond 2^53 may be rounded, and a number that GetDouble refuses becomes 0. Of repeated keys the
// last one wins.
JsonValue JsonNode::ToValue() const {
  switch (kind_) {
    case Kind::Null: return JsonValue();
    case Kind::Bool: return JsonValue(boolean_);
    case Kind::Number: return JsonValue(GetDouble().value_or(0.0));
    case Kind::String: return JsonValue(text_);
    case Kind::Array: {
      JsonValue::Array array;
      array.reserve(items_.size());
      for (const auto& item : items_) array.push_back(item.ToValue());
      return JsonValue(std::move(array));
    }
    case Kind::Object: {
      JsonValue::Object object;
      for (const auto& [key, member] : members_) object.insert_or_assign(key, member.ToValue());
      return JsonValue(std::move(object));
    }
  }
  return JsonValue();
}

Result<JsonDocument> ParseJson(std::string_view text) {
  // The tree is built, walked and destroyed recursively: its depth is bounded first.
  if (auto nesting = CheckNesting(text); !nesting) return Fail(nesting.error());
  // Later calls on this thread reuse the parser and overwrite its buffers; the tree is unaffected
  // because Build copies keys and strings out.
  thread_local od::parser parser;
  JsonDocument document;
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of the text.
  document.buffer_ = std::make_unique<char[]>(text.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(document.buffer_.get(), text.data(), text.size());
  std::memset(document.buffer_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);

  od::document doc;
  if (auto error = parser.iterate(document.buffer_.get(), text.size(),
                                  text.size() + simdjson::SIMDJSON_PADDING).get(doc)) {
    return Fail(jsonError(error));
  }
  if (auto error = NodeBuilder::Build(doc, document.root_)) return Fail(jsonError(error));
  // Scalar documents check for trailing content themselves; after a container the
  // document must be at its end.
  const char* trailing = nullptr;
  // Success is the failing case: there is a location only while tokens remain, as at the second
  // array of `[1] [2]`.
  if (doc.current_location().get(trailing) == simdjson::SUCCESS) {
    return Fail(jsonError(simdjson::TRAILING_CONTENT));
  }
  // Moving the document leaves the heap buffer at its address, so the nodes' pointers stay valid.
  return document;
}

Result<JsonValue> ParseJsonValue(std::string_view text) {
  auto document = ParseJson(text);
  if (!document) return Fail(document.error());
  return document->Root().ToValue();
}

}  // namespace quop::json
