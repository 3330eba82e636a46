#include "message/tape_decoder.h"

#include <simdjson.h>

#include <bitset>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "message/decode_tables.h"
#include "message/payload_copy.h"
#include "quop/json/json_check.h"

namespace quop::detail::decode {
namespace {

namespace dom = simdjson::dom;
using simdjson::error_code;

// Thrown inside the tape reader for what only the in-place reader does exactly.
struct NeedsInPlace {};

std::string_view kindName(dom::element_type type) {
  switch (type) {
    case dom::element_type::ARRAY: return "array";
    case dom::element_type::OBJECT: return "object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: return "number";
    case dom::element_type::STRING: return "string";
    case dom::element_type::BOOL: return "boolean";
    case dom::element_type::NULL_VALUE: return "null";
  }
  return "value";
}

Error kindError(std::string_view key, dom::element v, std::string_view expected) {
  std::string what = "expected ";
  what.append(expected).append(", found ").append(kindName(v.type()));
  return MemberError(key, what);
}

bool isNumber(dom::element_type type) {
  return type == dom::element_type::INT64 || type == dom::element_type::UINT64 || type == dom::element_type::DOUBLE;
}

// Each reader gives the value or the error of its kind, as the in-place readers do.
[[nodiscard]] std::optional<Error> tapeItem(std::string_view /*key*/, dom::element v, std::string& out) {
  // Text of anything else is its raw JSON, which the tape does not keep.
  if (v.type() != dom::element_type::STRING) throw NeedsInPlace{};
  AssignText(out, v.get_string().value_unsafe());
  return std::nullopt;
}
[[nodiscard]] std::optional<Error> tapeItem(std::string_view key, dom::element v, std::int64_t& out) {
  if (v.type() == dom::element_type::INT64) {
    out = v.get_int64().value_unsafe();
    return std::nullopt;
  }
  if (isNumber(v.type())) throw NeedsInPlace{};
  out = 0;
  return kindError(key, v, "integer");
}
[[nodiscard]] std::optional<Error> tapeItem(std::string_view key, dom::element v, double& out) {
  if (isNumber(v.type())) {
    out = v.get_double().value_unsafe();
    return std::nullopt;
  }
  out = 0;
  return kindError(key, v, "number");
}
[[nodiscard]] std::optional<Error> tapeItem(std::string_view key, dom::element v, bool& out) {
  if (v.type() == dom::element_type::BOOL) {
    out = v.get_bool().value_unsafe();
    return std::nullopt;
  }
  out = false;
  return kindError(key, v, "boolean");
}

// Like the in-place readMap: only the last member's conversion error stays; fails when
// `v` is no object.
template <class Map>
[[nodiscard]] Result<std::optional<Error>> tapeMap(std::string_view key, dom::element v, Map& out) {
  if (v.type() != dom::element_type::OBJECT) return Fail(kindError(key, v, "object"));
  std::optional<Error> pending;
  for (dom::key_value_pair member : dom::object(v)) {
    typename Map::mapped_type item{};
    pending = tapeItem(key, member.value, item);
    out.insert_or_assign(std::string(member.key), std::move(item));
  }
  return pending;
}

// Like the in-place readList: a failed conversion appends the zero value; fails when `v`
// is no array.
template <class List>
[[nodiscard]] Status tapeList(std::string_view key, dom::element v, List& out) {
  if (v.type() != dom::element_type::ARRAY) return Fail(kindError(key, v, "array"));
  for (dom::element element : dom::array(v)) {
    typename List::value_type converted{};
    (void)tapeItem(key, element, converted);
    out.push_back(converted);
  }
  return {};
}

// Decodes "val" by the value type into `m`. Gives the value's pending error, or fails
// when a table or list cannot be walked.
template <class Collection>
[[nodiscard]] Result<std::optional<Error>> tapeCollection(dom::element v, QuopMessage& m, bool& isList) {
  Collection collection;
  if constexpr (requires { typename Collection::mapped_type; }) {
    auto walked = tapeMap("val", v, collection);
    if (!walked) return Fail(walked.error());
    m.Value = std::move(collection);
    return std::move(*walked);
  } else {
    if (auto walked = tapeList("val", v, collection); !walked) return Fail(walked.error());
    isList = true;
    m.Value = std::move(collection);
    return std::optional<Error>();
  }
}

template <class Scalar>
[[nodiscard]] std::optional<Error> tapeScalar(dom::element v, QuopMessage& m) {
  Scalar value{};
  auto error = tapeItem("val", v, value);
  if (!error) m.Value = std::move(value);
  return error;
}

[[nodiscard]] Result<std::optional<Error>> tapeValue(ValueKind kind, dom::element v, QuopMessage& m, bool& isList) {
  switch (kind) {
    case ValueKind::Text:
      if (v.type() != dom::element_type::STRING) return kindError("val", v, "string");
      m.Value = std::string(v.get_string().value_unsafe());
      return std::optional<Error>();
    case ValueKind::Int: return tapeScalar<std::int64_t>(v, m);
    case ValueKind::Float: return tapeScalar<double>(v, m);
    case ValueKind::Bool: return tapeScalar<bool>(v, m);
    case ValueKind::StrMap: return tapeCollection<StrMap>(v, m, isList);
    case ValueKind::IntMap: return tapeCollection<IntMap>(v, m, isList);
    case ValueKind::FloatMap: return tapeCollection<FloatMap>(v, m, isList);
    case ValueKind::BoolMap: return tapeCollection<BoolMap>(v, m, isList);
    case ValueKind::StrArray: return tapeCollection<StrArray>(v, m, isList);
    case ValueKind::IntArray: return tapeCollection<IntArray>(v, m, isList);
    case ValueKind::FloatArray: return tapeCollection<FloatArray>(v, m, isList);
    case ValueKind::BoolArray: return tapeCollection<BoolArray>(v, m, isList);
    case ValueKind::Raw:
      throw NeedsInPlace{};
    case ValueKind::Ignored:
      break;
  }
  return std::optional<Error>();
}

// A parser per thread that refuses nesting deeper than the bound, reused. It only ever
// takes payloads up to kRetainedBytes, so it stays small.
dom::parser* tapeParser() {
  thread_local dom::parser parser;
  thread_local bool bounded = false;
  if (!bounded) bounded = parser.allocate(kRetainedBytes, json::kMaxNestingDepth) == simdjson::SUCCESS;
  return bounded ? &parser : nullptr;
}

// What the pass over the members left: the text members are in the message already, the
// value waits for the value type, wherever the two stand. A member of the wrong kind is
// kept as its element, and its error told only when the message is finished.
struct Members {
  std::bitset<kKeyCount> found;
  std::optional<dom::element> value;
  std::optional<dom::element> valueTypeNoString;
  std::optional<dom::element> propsNoObject;  // "props" ends decoding without a message
};

[[nodiscard]] Members readMembers(dom::element root, QuopMessage& m) {
  Members read;
  for (dom::key_value_pair member : dom::object(root)) {
    const Key key = KeyOf(member.key);
    if (key == kOther || read.found.test(key)) continue;
    read.found.set(key);
    if (key < kVal) {
      if (member.value.type() == dom::element_type::STRING) {
        kTextSetters[key](m, member.value.get_string().value_unsafe());
      } else if (key == kValT) {
        read.valueTypeNoString = member.value;
      }
    } else if (key == kVal) {
      read.value = member.value;
    } else if (member.value.type() != dom::element_type::NULL_VALUE) {
      m.Properties.emplace();
      if (!tapeMap("props", member.value, *m.Properties)) read.propsNoObject = member.value;
    }
  }
  return read;
}

// "val" decoded by "val_t" into `m`, and the error still pending; fails when decoding
// ends without a message.
[[nodiscard]] Result<std::optional<Error>> decodeValue(QuopMessage& m, Members& read) {
  const ValueKind kind = ValueKindOf(m.ValueType);
  const bool container = IsContainer(kind);
  std::optional<Error> valueError;
  bool isList = false;
  if (kind != ValueKind::Ignored) {
    if (!read.value) {
      if (container) return Fail(NotFound("val"));
      valueError = NotFound("val");
    } else {
      auto decoded = tapeValue(kind, *read.value, m, isList);
      if (!decoded) return Fail(decoded.error());
      valueError = std::move(*decoded);
    }
  }
  if (read.propsNoObject) return Fail(kindError("props", *read.propsNoObject, "object"));

  std::optional<Error> pending;
  if (!read.found.test(kValT)) {
    pending = NotFound("val_t");
  } else if (read.valueTypeNoString) {
    pending = kindError("val_t", *read.valueTypeNoString, "string");
  }
  if (kind != ValueKind::Ignored && !(container && isList)) pending = valueError;
  return pending;
}

}  // namespace

bool DecodeFromTape(std::string_view payload, Decoded& decoded) {
  // A tape takes several times the payload's size: large payloads are read in place.
  if (payload.size() > kRetainedBytes) return false;
  dom::parser* parser = tapeParser();
  if (parser == nullptr) return false;
  const simdjson::padded_string_view input = PaddedCopy(payload);
  dom::element root;
  const error_code code = parser->parse(input.data(), input.size(), false).get(root);
  if (code || root.type() != dom::element_type::OBJECT) return false;

  try {
    // Every member is of a class type: default-initialising builds the same message without
    // first zeroing its bytes.
    auto message = std::make_shared_for_overwrite<QuopMessage>();
    Members read = readMembers(root, *message);
    auto pending = decodeValue(*message, read);
    if (pending) {
      decoded.message = std::move(message);
      decoded.error = std::move(*pending);
    } else {
      decoded.message = nullptr;
      decoded.error = std::move(pending.error());
    }
    return true;
  } catch (const NeedsInPlace&) {
    return false;
  }
}

}  // namespace quop::detail::decode
