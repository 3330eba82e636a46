// NewMessageFromBytes: reads the members of a payload in place with simdjson's on-demand
// front end, in one pass over the top-level members (first occurrence of a key wins).
// The value is decoded when its member is met if "val_t" is already known; otherwise the
// payload is read again and "val" is looked up after the pass.
#include <simdjson.h>

#include <cstring>
#include <memory>

#include "quop/json/json_check.h"
#include "quop/message.h"

namespace quop {
namespace {

namespace od = simdjson::ondemand;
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
    const std::string& t = m_.ValueType;
    if (t == "string" || t == "bin") {
      std::string text;
      valueError_ = readString("val", v, text);
      if (!valueError_) m_.Value = std::move(text);
    } else if (t == "int") {
      std::int64_t number = 0;
      valueError_ = readInt("val", v, number);
      if (!valueError_) m_.Value = number;
    } else if (t == "float") {
      double number = 0;
      valueError_ = readDouble("val", v, number);
      if (!valueError_) m_.Value = number;
    } else if (t == "bool") {
      bool flag = false;
      valueError_ = readBool("val", v, flag);
      if (!valueError_) m_.Value = flag;
    } else if (t == "object") {
      std::string_view raw = rawText(v);
      if (raw.size() >= 2 && raw.front() == '"') raw = raw.substr(1, raw.size() - 2);
      m_.ValueObj.assign(raw);
    } else if (t == "str_map") {
      return decodeMap<StrMap>(v);
    } else if (t == "int_map") {
      return decodeMap<IntMap>(v);
    } else if (t == "float_map") {
      return decodeMap<FloatMap>(v);
    } else if (t == "bool_map") {
      return decodeMap<BoolMap>(v);
    } else if (t == "str_array") {
      return decodeList<StrArray>(v);
    } else if (t == "int_array") {
      return decodeList<IntArray>(v);
    } else if (t == "float_array") {
      return decodeList<FloatArray>(v);
    } else if (t == "bool_array") {
      return decodeList<BoolArray>(v);
    }
    return {};
  }

  // Whether the value type says "val" is read at all, and how a missing "val" ends.
  enum class ValueUse { Ignored, Scalar, Container };
  ValueUse valueUse() const {
    const std::string& t = m_.ValueType;
    if (t == "string" || t == "bin" || t == "int" || t == "float" || t == "bool" || t == "object") {
      return ValueUse::Scalar;
    }
    if (t == "str_map" || t == "int_map" || t == "float_map" || t == "bool_map" || t == "str_array" ||
        t == "int_array" || t == "float_array" || t == "bool_array") {
      return ValueUse::Container;
    }
    return ValueUse::Ignored;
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
  switch (name.size()) {
    case 3:
      if (name == "uid") return kUid;
      if (name == "src") return kSrc;
      if (name == "val") return kVal;
      break;
    case 4:
      if (name == "type") return kType;
      if (name == "serv") return kServ;
      break;
    case 5:
      if (name == "val_t") return kValT;
      if (name == "corid") return kCorid;
      if (name == "ctime") return kCtime;
      if (name == "props") return kProps;
      break;
    case 7:
      if (name == "resp_to") return kRespTo;
      break;
    default:
      break;
  }
  return kOther;
}

constexpr std::string_view kKeyNames[kKeyCount] = {"type", "serv", "val_t", "uid",  "corid",
                                                   "ctime", "resp_to", "src", "val", "props"};

// Whether the first thing in `payload` after white space opens an object.
bool opensObject(std::string_view payload) {
  const std::size_t first = payload.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && payload[first] == '{';
}

[[nodiscard]] Decoded decode(std::string_view payload) {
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

}  // namespace

Decoded NewMessageFromBytes(std::string_view payload) {
  try {
    return decode(payload);
  } catch (const std::exception& e) {
    return {nullptr, Error(std::string("json: ") + e.what())};
  }
}

}  // namespace quop
