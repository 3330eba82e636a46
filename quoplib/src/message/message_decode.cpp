// NewMessageFromBytes: one validating parse of the payload (UTF-8, grammar, nesting) into
// simdjson's tape, and the members read from there (first occurrence of a key wins).
//
// What the tape cannot give exactly goes the second way, which reads the members in place
// with the on-demand front end after a separate syntax check: the raw JSON text of a value
// ("object" values, non-text items of text tables), integers that are not plain 64-bit
// ones, payloads above 64 KiB (a tape takes several times their size), and payloads the
// parse refuses (then the syntax check names the reason, and
// numbers of any magnitude and lone surrogate escapes still count as JSON). In place, the
// value is decoded when its member is met if "val_t" is already known; otherwise the
// payload is read again and "val" is looked up after the pass.
#include <simdjson.h>

#include <cstring>
#include <memory>

#include "quop/json/json_check.h"
#include "quop/message/message.h"

namespace quop {
namespace {

namespace od = simdjson::ondemand;
namespace dom = simdjson::dom;
using simdjson::error_code;

// A padded copy of the payload and a parser per thread, both reused.
struct Scratch {
  od::parser parser;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
};

// Payloads above this size leave no buffers behind once decoded.
constexpr std::size_t kRetainedBytes = 64 * 1024;

Scratch& scratch() {
  thread_local Scratch instance;
  return instance;
}

simdjson::padded_string_view padded(Scratch& s, std::string_view payload) {
  const std::size_t needed = payload.size() + simdjson::SIMDJSON_PADDING;
  if (s.capacity < needed) {
    s.buffer = std::make_unique<char[]>(needed);
    s.capacity = needed;
  }
  if (!payload.empty()) std::memcpy(s.buffer.get(), payload.data(), payload.size());
  std::memset(s.buffer.get() + payload.size(), 0, simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(s.buffer.get(), payload.size(), s.capacity);
}

void release(Scratch& s) {
  if (s.capacity > kRetainedBytes) {
    s.buffer.reset();
    s.capacity = 0;
  }
  if (s.parser.capacity() > kRetainedBytes) s.parser = od::parser();
}

std::string_view kindName(od::json_type type) {
  switch (type) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "boolean";
    case od::json_type::null: return "null";
  }
  return "value";
}

Error memberError(std::string_view key, std::string_view what) {
  std::string text = "json: member \"";
  text.append(key).append("\": ").append(what);
  return Error(std::move(text));
}

Error memberError(std::string_view key, error_code code) {
  return memberError(key, simdjson::error_message(code));
}

Error notFound(std::string_view key) { return memberError(key, "not found"); }

// The error of reading `v` as `expected`: the JSON kind found, or the parser's complaint.
Error readError(std::string_view key, od::value& v, std::string_view expected, error_code code) {
  od::json_type type;
  if (code == simdjson::INCORRECT_TYPE && v.type().get(type) == simdjson::SUCCESS) {
    std::string what = "expected ";
    what.append(expected).append(", found ").append(kindName(type));
    return memberError(key, what);
  }
  return memberError(key, code);
}

// The raw JSON text of a value: a container whole, a scalar token without trailing space.
std::string_view rawText(od::value& v) {
  od::json_type type;
  std::string_view raw;
  if (v.type().get(type) == simdjson::SUCCESS) {
    if (type == od::json_type::object) {
      od::object object;
      if (v.get_object().get(object) == simdjson::SUCCESS && object.raw_json().get(raw) == simdjson::SUCCESS) {
        return json::TrimTrailingSpace(raw);
      }
    } else if (type == od::json_type::array) {
      od::array array;
      if (v.get_array().get(array) == simdjson::SUCCESS && array.raw_json().get(raw) == simdjson::SUCCESS) {
        return json::TrimTrailingSpace(raw);
      }
    }
  }
  return json::TrimTrailingSpace(v.raw_json_token());
}

// Member keys are unescaped; a key that cannot be unescaped is kept as written.
std::string memberKey(od::field& field) {
  const char* raw = field.key().raw();  // unescaping consumes the key: take it first
  std::string_view key;
  if (field.unescaped_key().get(key) == simdjson::SUCCESS) return std::string(key);
  return std::string(raw, std::strcspn(raw, "\""));
}

// ---- conversions of one value; each returns an error or nothing ----

[[nodiscard]] std::optional<Error> readString(std::string_view key, od::value& v, std::string& out) {
  std::string_view text;
  if (auto code = v.get_string().get(text)) return readError(key, v, "string", code);
  out.assign(text);
  return std::nullopt;
}

[[nodiscard]] std::optional<Error> readInt(std::string_view key, od::value& v, std::int64_t& out) {
  if (auto code = v.get_int64().get(out)) {
    out = 0;
    return readError(key, v, "integer", code);
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<Error> readDouble(std::string_view key, od::value& v, double& out) {
  if (auto code = v.get_double().get(out)) {
    out = 0;
    return readError(key, v, "number", code);
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<Error> readBool(std::string_view key, od::value& v, bool& out) {
  if (auto code = v.get_bool().get(out)) {
    out = false;
    return readError(key, v, "boolean", code);
  }
  return std::nullopt;
}

// Text of any value: a string's contents unescaped, anything else as its raw JSON.
[[nodiscard]] std::optional<Error> readText(std::string_view key, od::value& v, std::string& out) {
  od::json_type type;
  if (auto code = v.type().get(type)) return memberError(key, code);
  if (type == od::json_type::string) {
    std::string_view text;
    if (v.get_string().get(text) == simdjson::SUCCESS) {
      out.assign(text);
      return std::nullopt;
    }
  }
  out.assign(rawText(v));
  return std::nullopt;
}

[[nodiscard]] std::optional<Error> readItem(std::string_view key, od::value& v, std::string& out) { return readText(key, v, out); }
[[nodiscard]] std::optional<Error> readItem(std::string_view key, od::value& v, std::int64_t& out) { return readInt(key, v, out); }
[[nodiscard]] std::optional<Error> readItem(std::string_view key, od::value& v, double& out) { return readDouble(key, v, out); }
[[nodiscard]] std::optional<Error> readItem(std::string_view key, od::value& v, bool& out) { return readBool(key, v, out); }

// Walks the object at `v` into a table; only the last member's conversion error stays.
// Fails (std::unexpected) when `v` is not an object or the walk breaks.
template <class Map>
[[nodiscard]] Result<std::optional<Error>> readMap(std::string_view key, od::value& v, Map& out) {
  od::object object;
  if (auto code = v.get_object().get(object)) return Fail(readError(key, v, "object", code));
  std::optional<Error> pending;
  for (auto member : object) {
    od::field field;
    if (auto code = std::move(member).get(field)) return Fail(memberError(key, code));
    std::string name = memberKey(field);
    typename Map::mapped_type item{};
    pending = readItem(key, field.value(), item);
    out.insert_or_assign(std::move(name), std::move(item));
  }
  return pending;
}

// Appends each element of the array at `v`; conversion failures append the zero value.
template <class List>
[[nodiscard]] Status readList(std::string_view key, od::value& v, List& out) {
  od::array array;
  if (auto code = v.get_array().get(array)) return Fail(readError(key, v, "array", code));
  for (auto element : array) {
    od::value item;
    if (auto code = std::move(element).get(item)) return Fail(memberError(key, code));
    typename List::value_type converted{};
    (void)readItem(key, item, converted);  // a failed conversion appends the zero value
    out.push_back(converted);
  }
  return {};
}

// What "val_t" says about "val": how it is decoded, and into what.
enum class ValueKind { Ignored, Text, Int, Float, Bool, Raw, StrMap, IntMap, FloatMap, BoolMap, StrArray, IntArray, FloatArray, BoolArray };

struct ValueTypeName {
  std::string_view name;
  ValueKind kind;
};

// The most frequent types of device reports come first.
constexpr ValueTypeName kValueTypes[] = {
    {"float", ValueKind::Float},         {"bool", ValueKind::Bool},           {"int", ValueKind::Int},
    {"string", ValueKind::Text},         {"bin", ValueKind::Text},            {"object", ValueKind::Raw},
    {"str_map", ValueKind::StrMap},      {"int_map", ValueKind::IntMap},      {"float_map", ValueKind::FloatMap},
    {"bool_map", ValueKind::BoolMap},    {"str_array", ValueKind::StrArray},  {"int_array", ValueKind::IntArray},
    {"float_array", ValueKind::FloatArray}, {"bool_array", ValueKind::BoolArray},
};

ValueKind valueKindOf(std::string_view t) {
  for (const auto& type : kValueTypes) {
    if (type.name == t) return type.kind;
  }
  return ValueKind::Ignored;
}

// What reading one member left behind.
struct Read {
  bool found = false;
  std::optional<Error> error;
};

class Decoder {
 public:
  explicit Decoder(QuopMessage& message) : m_(message) {}

  // Decodes "val" by the value type. Fails when a table or list cannot be walked.
  [[nodiscard]] Status decodeValue(od::value& v) {
    switch (valueKindOf(m_.ValueType)) {
      case ValueKind::Text: {
        std::string text;
        valueError_ = readString("val", v, text);
        if (!valueError_) m_.Value = std::move(text);
        return {};
      }
      case ValueKind::Int: return decodeScalar<std::int64_t>(v);
      case ValueKind::Float: return decodeScalar<double>(v);
      case ValueKind::Bool: return decodeScalar<bool>(v);
      case ValueKind::Raw: {
        std::string_view raw = rawText(v);
        if (raw.size() >= 2 && raw.front() == '"') raw = raw.substr(1, raw.size() - 2);
        m_.ValueObj.assign(raw);
        return {};
      }
      case ValueKind::StrMap: return decodeMap<StrMap>(v);
      case ValueKind::IntMap: return decodeMap<IntMap>(v);
      case ValueKind::FloatMap: return decodeMap<FloatMap>(v);
      case ValueKind::BoolMap: return decodeMap<BoolMap>(v);
      case ValueKind::StrArray: return decodeList<StrArray>(v);
      case ValueKind::IntArray: return decodeList<IntArray>(v);
      case ValueKind::FloatArray: return decodeList<FloatArray>(v);
      case ValueKind::BoolArray: return decodeList<BoolArray>(v);
      case ValueKind::Ignored: break;
    }
    return {};
  }

  // Whether the value type says "val" is read at all, and how a missing "val" ends.
  enum class ValueUse { Ignored, Scalar, Container };
  ValueUse valueUse() const {
    switch (valueKindOf(m_.ValueType)) {
      case ValueKind::Ignored: return ValueUse::Ignored;
      case ValueKind::Text:
      case ValueKind::Int:
      case ValueKind::Float:
      case ValueKind::Bool:
      case ValueKind::Raw: return ValueUse::Scalar;
      default: return ValueUse::Container;
    }
  }

  [[nodiscard]] Status decodeProps(od::value& v) {
    od::json_type type;
    if (auto code = v.type().get(type)) return Fail(memberError("props", code));
    if (type == od::json_type::null) return {};
    m_.Properties.emplace();
    auto walked = readMap("props", v, *m_.Properties);
    if (!walked) return Fail(walked.error());
    return {};
  }

  std::optional<Error> valueError_;
  bool valueIsList_ = false;

 private:
  // Numbers and flags: a failed conversion leaves the value unset and is the value's error.
  template <class Scalar>
  [[nodiscard]] Status decodeScalar(od::value& v) {
    Scalar value{};
    valueError_ = readItem("val", v, value);
    if (!valueError_) m_.Value = value;
    return {};
  }

  template <class Map>
  [[nodiscard]] Status decodeMap(od::value& v) {
    Map table;
    auto walked = readMap("val", v, table);
    if (!walked) return Fail(walked.error());
    valueError_ = std::move(*walked);
    m_.Value = std::move(table);
    return {};
  }

  template <class List>
  [[nodiscard]] Status decodeList(od::value& v) {
    List list;
    if (auto walked = readList("val", v, list); !walked) return walked;
    valueIsList_ = true;
    m_.Value = std::move(list);
    return {};
  }

  QuopMessage& m_;
};

enum Key { kType, kServ, kValT, kUid, kCorid, kCtime, kRespTo, kSrc, kVal, kProps, kKeyCount, kOther = kKeyCount };

// The member a key names: told apart by length and first letter before one comparison.
inline Key keyOf(std::string_view name) {
  auto is = [name](std::string_view wanted, Key key) { return name == wanted ? key : kOther; };
  switch (name.size()) {
    case 3:
      switch (name[0]) {
        case 'u': return is("uid", kUid);
        case 's': return is("src", kSrc);
        case 'v': return is("val", kVal);
        default: return kOther;
      }
    case 4:
      switch (name[0]) {
        case 't': return is("type", kType);
        case 's': return is("serv", kServ);
        default: return kOther;
      }
    case 5:
      switch (name[0]) {
        case 'v': return is("val_t", kValT);
        case 'c': return name[1] == 'o' ? is("corid", kCorid) : is("ctime", kCtime);
        case 'p': return is("props", kProps);
        default: return kOther;
      }
    case 7: return is("resp_to", kRespTo);
    default: return kOther;
  }
}

Key keyOf(od::field& field) {
  const char* raw = field.key().raw();
  // The protocol's own keys are plain; any other key is unescaped before it is compared.
  std::string_view name(raw, std::strcspn(raw, "\"\\"));
  std::string unescaped;
  if (raw[name.size()] != '"') {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return kOther;
    unescaped.assign(key);
    name = unescaped;
  }
  return keyOf(name);
}

constexpr std::string_view kKeyNames[kKeyCount] = {"type", "serv", "val_t", "uid",  "corid",
                                                   "ctime", "resp_to", "src", "val", "props"};

// Whether the first thing in `payload` after white space opens an object.
bool opensObject(std::string_view payload) {
  const std::size_t first = payload.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && payload[first] == '{';
}

[[nodiscard]] Decoded decodeInPlace(std::string_view payload) {
  // Only one whole, well-formed JSON object within the nesting bound is read; anything
  // else is dropped here. This also checks every raw "object" value once and for all.
  if (auto valid = json::CheckJsonText(payload); !valid) {
    return {nullptr, Error("json: payload dropped: " + valid.error().Text())};
  }
  if (!opensObject(payload)) return {nullptr, Error("json: payload dropped: not a JSON object")};
  Scratch& s = scratch();
  auto message = std::make_shared<QuopMessage>();
  QuopMessage& m = *message;
  Decoder decoder(m);

  Read reads[kKeyCount];
  std::string* const textFields[] = {&m.Type,          &m.Service,      &m.ValueType,       &m.UID,
                                     &m.CorrelationID, &m.CreationTime, &m.ResponseToTopic, &m.Source};
  std::optional<Error> valueStop;  // "val" ends decoding without a message
  std::optional<Error> propsStop;  // "props" ends decoding without a message
  std::optional<Error> scanError;  // the payload could not be read to its end
  bool valueDone = false;

  od::document document;
  od::object object;
  const simdjson::padded_string_view input = padded(s, payload);
  error_code code = s.parser.iterate(input).get(document);
  if (!code) code = document.get_object().get(object);
  if (code) scanError = Error(std::string("json: ") + simdjson::error_message(code));
  if (!code) {
    for (auto member : object) {
      od::field field;
      if ((code = std::move(member).get(field))) {
        scanError = memberError("payload", code);
        break;
      }
      const Key key = keyOf(field);
      if (key == kOther || reads[key].found) continue;
      reads[key].found = true;
      od::value& v = field.value();
      if (key < kVal) {
        std::string text;
        reads[key].error = readString(kKeyNames[key], v, text);
        if (!reads[key].error) *textFields[key] = std::move(text);
      } else if (key == kVal) {
        // Before "val_t" the value cannot be decoded yet; it is looked up again after the pass.
        if (!reads[kValT].found || decoder.valueUse() == Decoder::ValueUse::Ignored) continue;
        valueDone = true;
        if (auto status = decoder.decodeValue(v); !status) {
          valueStop = status.error();
          break;
        }
      } else if (auto status = decoder.decodeProps(v); !status) {
        propsStop = status.error();
      }
    }
  }

  if (!valueStop && !valueDone && decoder.valueUse() != Decoder::ValueUse::Ignored) {
    const bool container = decoder.valueUse() == Decoder::ValueUse::Container;
    std::optional<Error> missing;
    od::document again;
    od::object againObject;
    od::value v;
    if (!reads[kVal].found) {
      missing = scanError ? *scanError : notFound("val");
    } else if ((code = s.parser.iterate(input).get(again)) || (code = again.get_object().get(againObject)) ||
               (code = againObject.find_field_unordered("val").get(v))) {
      // A fresh pass: a read that failed above may have left the first one unusable.
      missing = memberError("val", code ? code : simdjson::TAPE_ERROR);
    } else if (auto status = decoder.decodeValue(v); !status) {
      valueStop = status.error();
    }
    if (missing && container) {
      valueStop = std::move(missing);
    } else if (missing) {
      decoder.valueError_ = std::move(missing);
    }
  }
  release(s);

  if (valueStop) return {nullptr, std::move(valueStop)};
  if (propsStop) return {nullptr, std::move(propsStop)};

  // The pending error: the "val_t" read, replaced by the value read for the types that
  // read a scalar or a table.
  std::optional<Error> pending;
  if (!reads[kValT].found) {
    pending = scanError ? *scanError : notFound("val_t");
  } else {
    pending = reads[kValT].error;
  }
  if (decoder.valueUse() == Decoder::ValueUse::Scalar ||
      (decoder.valueUse() == Decoder::ValueUse::Container && !decoder.valueIsList_)) {
    pending = decoder.valueError_;
  }
  // A payload that breaks off is never reported as read in full.
  if (!pending && scanError) pending = scanError;
  return {std::move(message), std::move(pending)};
}

// ---- the tape: one validating parse, members read from it ----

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
  return memberError(key, what);
}

bool isNumber(dom::element_type type) {
  return type == dom::element_type::INT64 || type == dom::element_type::UINT64 || type == dom::element_type::DOUBLE;
}

// Each reader gives the value or the error of its kind, as the in-place readers do.
[[nodiscard]] std::optional<Error> tapeItem(std::string_view /*key*/, dom::element v, std::string& out) {
  // Text of anything else is its raw JSON, which the tape does not keep.
  if (v.type() != dom::element_type::STRING) throw NeedsInPlace{};
  out.assign(v.get_string().value_unsafe());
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

// Like readMap: only the last member's conversion error stays; fails when `v` is no object.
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

// Like readList: a failed conversion appends the zero value; fails when `v` is no array.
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

// The payload decoded from the tape; nothing when it must be read in place instead.
[[nodiscard]] std::optional<Decoded> decodeFromTape(std::string_view payload) {
  // A tape takes several times the payload's size: large payloads are read in place.
  if (payload.size() > kRetainedBytes) return std::nullopt;
  dom::parser* parser = tapeParser();
  if (parser == nullptr) return std::nullopt;
  Scratch& s = scratch();
  const simdjson::padded_string_view input = padded(s, payload);
  dom::element root;
  const error_code code = parser->parse(input.data(), input.size(), false).get(root);
  if (code || root.type() != dom::element_type::OBJECT) return std::nullopt;

  try {
    // Every member is of a class type: default-initialising builds the same message without
    // first zeroing its bytes.
    auto message = std::make_shared_for_overwrite<QuopMessage>();
    QuopMessage& m = *message;
    bool found[kKeyCount] = {};
    std::optional<Error> valueTypeError;
    std::string* const textFields[] = {&m.Type,          &m.Service,      &m.ValueType,       &m.UID,
                                       &m.CorrelationID, &m.CreationTime, &m.ResponseToTopic, &m.Source};
    std::optional<dom::element> value;
    std::optional<Error> propsStop;
    for (dom::key_value_pair member : dom::object(root)) {
      const Key key = keyOf(member.key);
      if (key == kOther || found[key]) continue;
      found[key] = true;
      if (key < kVal) {
        if (member.value.type() == dom::element_type::STRING) {
          textFields[key]->assign(member.value.get_string().value_unsafe());
        } else if (key == kValT) {
          valueTypeError = kindError(kKeyNames[key], member.value, "string");
        }
      } else if (key == kVal) {
        value = member.value;
      } else if (member.value.type() != dom::element_type::NULL_VALUE) {
        m.Properties.emplace();
        if (auto walked = tapeMap("props", member.value, *m.Properties); !walked) propsStop = walked.error();
      }
    }

    // "val" is decoded by "val_t", wherever the two stand.
    const ValueKind kind = valueKindOf(m.ValueType);
    const bool container = kind >= ValueKind::StrMap;
    std::optional<Error> valueError;
    bool isList = false;
    if (kind != ValueKind::Ignored) {
      if (!value) {
        if (container) return Decoded{nullptr, notFound("val")};
        valueError = notFound("val");
      } else {
        auto decoded = tapeValue(kind, *value, m, isList);
        if (!decoded) return Decoded{nullptr, decoded.error()};
        valueError = std::move(*decoded);
      }
    }
    if (propsStop) return Decoded{nullptr, std::move(propsStop)};

    std::optional<Error> pending = found[kValT] ? valueTypeError : notFound("val_t");
    if (kind != ValueKind::Ignored && !(container && isList)) pending = valueError;
    return Decoded{std::move(message), std::move(pending)};
  } catch (const NeedsInPlace&) {
    return std::nullopt;
  }
}

}  // namespace

Decoded NewMessageFromBytes(std::string_view payload) {
  try {
    if (auto read = decodeFromTape(payload)) return std::move(*read);
    return decodeInPlace(payload);
  } catch (const std::exception& e) {
    return {nullptr, Error(std::string("json: ") + e.what())};
  }
}

}  // namespace quop
