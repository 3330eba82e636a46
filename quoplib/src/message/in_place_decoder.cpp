#include "message/in_place_decoder.h"

#include <simdjson.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "message/decode_tables.h"
#include "message/payload_copy.h"
#include "quop/json/json_check.h"
#include "quop/json/json_reader.h"

namespace quop::detail::decode {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// The parser of this thread, reused.
od::parser& threadParser() {
  thread_local od::parser parser;
  return parser;
}

// Lets go of what a large payload made this thread's parser and buffer hold.
void releaseLarge() {
  ReleaseLargeCopy();
  od::parser& parser = threadParser();
  if (parser.capacity() > kRetainedBytes) parser = od::parser();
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

Error memberError(std::string_view key, error_code code) { return MemberError(key, simdjson::error_message(code)); }

// The error of reading `v` as `expected`: the JSON kind found, or the parser's complaint.
Error readError(std::string_view key, od::value& v, std::string_view expected, error_code code) {
  od::json_type type;
  if (code == simdjson::INCORRECT_TYPE && v.type().get(type) == simdjson::SUCCESS) {
    std::string what = "expected ";
    what.append(expected).append(", found ").append(kindName(type));
    return MemberError(key, what);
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
  return KeyOf(name);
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

// Whether the value type says "val" is read at all, and how a missing "val" ends.
enum class ValueUse { Ignored, Scalar, Container };

ValueUse valueUseOf(ValueKind kind) {
  if (kind == ValueKind::Ignored) return ValueUse::Ignored;
  return IsContainer(kind) ? ValueUse::Container : ValueUse::Scalar;
}

// Decodes "val" and "props" into the message.
class Decoder {
 public:
  explicit Decoder(QuopMessage& message) : m_(message) {}

  // Decodes "val" by the value type. Fails when a table or list cannot be walked.
  [[nodiscard]] Status decodeValue(od::value& v) {
    switch (ValueKindOf(m_.ValueType)) {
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

  ValueUse valueUse() const { return valueUseOf(ValueKindOf(m_.ValueType)); }

  [[nodiscard]] Status decodeProps(od::value& v) {
    od::json_type type;
    if (auto code = v.type().get(type)) return Fail(memberError("props", code));
    if (type == od::json_type::null) return {};
    m_.Properties.emplace();
    auto walked = readMap("props", v, *m_.Properties);
    if (!walked) return Fail(walked.error());
    return {};
  }

  // The error the value read left pending, if any.
  std::optional<Error>& valueError() { return valueError_; }
  // Whether "val" was read as a list (a list's items never leave an error pending).
  bool valueIsList() const { return valueIsList_; }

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
  std::optional<Error> valueError_;
  bool valueIsList_ = false;
};

// Only one whole, well-formed JSON object within the nesting bound is read; anything else
// is dropped, with the reason. This also checks every raw "object" value once and for all.
[[nodiscard]] std::optional<Error> refusal(std::string_view payload) {
  if (auto valid = json::CheckJsonText(payload); !valid) {
    return Error("json: payload dropped: " + valid.error().Text());
  }
  // Whether the first thing after white space opens an object.
  const std::size_t first = payload.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || payload[first] != '{') {
    return Error("json: payload dropped: not a JSON object");
  }
  return std::nullopt;
}

// One payload read in place, step by step: the members in one pass, "val" looked up again
// when the pass could not decode it, then the message with its pending error.
class InPlaceRead {
 public:
  InPlaceRead(QuopMessage& message, simdjson::padded_string_view input)
      : m_(message), decoder_(message), input_(input) {}

  void readMembers() {
    od::document document;
    od::object object;
    error_code code = threadParser().iterate(input_).get(document);
    if (!code) code = document.get_object().get(object);
    if (code) {
      scanError_ = Error(std::string("json: ") + simdjson::error_message(code));
      return;
    }
    for (auto member : object) {
      od::field field;
      if ((code = std::move(member).get(field))) {
        scanError_ = memberError("payload", code);
        return;
      }
      if (!readMember(field)) return;
    }
  }

  // "val" when the pass met it before "val_t", or broke off before it.
  void readValueAfterPass() {
    if (valueStop_ || valueDone_ || decoder_.valueUse() == ValueUse::Ignored) return;
    std::optional<Error> missing;
    od::document again;
    od::object againObject;
    od::value v;
    error_code code = simdjson::SUCCESS;
    if (!reads_[kVal].found) {
      missing = scanError_ ? *scanError_ : NotFound("val");
    } else if ((code = threadParser().iterate(input_).get(again)) || (code = again.get_object().get(againObject)) ||
               (code = againObject.find_field_unordered("val").get(v))) {
      // A fresh pass: a read that failed above may have left the first one unusable.
      missing = memberError("val", code ? code : simdjson::TAPE_ERROR);
    } else if (auto status = decoder_.decodeValue(v); !status) {
      valueStop_ = status.error();
    }
    if (missing && decoder_.valueUse() == ValueUse::Container) {
      valueStop_ = std::move(missing);
    } else if (missing) {
      decoder_.valueError() = std::move(missing);
    }
  }

  // The message, or the error that ended decoding without one.
  [[nodiscard]] Decoded finish(std::shared_ptr<QuopMessage> message) {
    if (valueStop_) return {nullptr, std::move(valueStop_)};
    if (propsStop_) return {nullptr, std::move(propsStop_)};
    return {std::move(message), pendingError()};
  }

 private:
  // What reading one member left behind.
  struct Read {
    bool found = false;
    std::optional<Error> error;
  };

  // Reads one member the first time its key is met; false ends the pass.
  bool readMember(od::field& field) {
    const Key key = keyOf(field);
    if (key == kOther || reads_[key].found) return true;
    reads_[key].found = true;
    od::value& v = field.value();
    if (key < kVal) {
      std::string text;
      reads_[key].error = readString(kKeyNames[key], v, text);
      if (!reads_[key].error) kTextSetters[key](m_, text);
    } else if (key == kVal) {
      // Before "val_t" the value cannot be decoded yet; it is looked up again after the pass.
      if (!reads_[kValT].found || decoder_.valueUse() == ValueUse::Ignored) return true;
      valueDone_ = true;
      if (auto status = decoder_.decodeValue(v); !status) {
        valueStop_ = status.error();
        return false;
      }
    } else if (auto status = decoder_.decodeProps(v); !status) {
      propsStop_ = status.error();
    }
    return true;
  }

  // The "val_t" read's error, replaced by the value read's for the types that read a
  // scalar or a table. A payload that breaks off is never reported as read in full.
  [[nodiscard]] std::optional<Error> pendingError() {
    std::optional<Error> pending;
    if (!reads_[kValT].found) {
      pending = scanError_ ? *scanError_ : NotFound("val_t");
    } else {
      pending = reads_[kValT].error;
    }
    const ValueUse use = decoder_.valueUse();
    if (use == ValueUse::Scalar || (use == ValueUse::Container && !decoder_.valueIsList())) {
      pending = decoder_.valueError();
    }
    if (!pending && scanError_) pending = scanError_;
    return pending;
  }

  QuopMessage& m_;
  Decoder decoder_;
  const simdjson::padded_string_view input_;
  Read reads_[kKeyCount];
  std::optional<Error> valueStop_;  // "val" ends decoding without a message
  std::optional<Error> propsStop_;  // "props" ends decoding without a message
  std::optional<Error> scanError_;  // the payload could not be read to its end
  bool valueDone_ = false;
};

}  // namespace

Decoded DecodeInPlace(std::string_view payload) {
  if (auto refused = refusal(payload)) return {nullptr, std::move(refused)};
  auto message = std::make_shared<QuopMessage>();
  InPlaceRead read(*message, PaddedCopy(payload));
  read.readMembers();
  read.readValueAfterPass();
  releaseLarge();
  return read.finish(std::move(message));
}

}  // namespace quop::detail::decode
