// What the two readers of NewMessageFromBytes share: the members a message has, the value
// types that "val_t" names, and the text of a member's error. The tape reader
// (tape_decoder.h) and the in-place reader (in_place_decoder.h) both read a payload's
// members against these tables, so that either gives the same message.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "quop/errors.h"
#include "quop/message/message.h"

namespace quop::detail::decode {

// The members of a message, the text members first and in the order of kKeyNames.
enum Key { kType, kServ, kValT, kUid, kCorid, kCtime, kRespTo, kSrc, kVal, kProps, kKeyCount, kOther = kKeyCount };

inline constexpr std::string_view kKeyNames[kKeyCount] = {"type",  "serv",    "val_t", "uid", "corid",
                                                          "ctime", "resp_to", "src",   "val", "props"};

// `text` into `into`, copied straight into its storage. The room a std::string offers may
// be larger than the size asked for; the text's own size is what is kept.
inline void AssignText(std::string& into, std::string_view text) {
  into.resize_and_overwrite(text.size(), [text](char* storage, std::size_t /*room*/) {
    if (text.size() <= InlineText::kInlineCapacity) {
      detail::CopyShort(storage, text.data(), text.size());
    } else {
      std::memcpy(storage, text.data(), text.size());
    }
    return text.size();
  });
}
inline void AssignText(InlineText& into, std::string_view text) { into.assign(text); }

// Sets the field of the message that a text member fills.
using TextSetter = void (*)(QuopMessage& m, std::string_view text);

template <auto Field>
void SetText(QuopMessage& m, std::string_view text) {
  AssignText(m.*Field, text);
}

// The setter of each text member, in the order of Key.
inline constexpr TextSetter kTextSetters[kVal] = {
    &SetText<&QuopMessage::Type>,          &SetText<&QuopMessage::Service>,
    &SetText<&QuopMessage::ValueType>,     &SetText<&QuopMessage::UID>,
    &SetText<&QuopMessage::CorrelationID>, &SetText<&QuopMessage::CreationTime>,
    &SetText<&QuopMessage::ResponseToTopic>, &SetText<&QuopMessage::Source>};

// The member a key names: told apart by length and first letter before one comparison.
inline Key KeyOf(std::string_view name) {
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

// What "val_t" says about "val": how it is decoded, and into what. The tables and lists
// come last (from StrMap on).
enum class ValueKind { Ignored, Text, Int, Float, Bool, Raw, StrMap, IntMap, FloatMap, BoolMap, StrArray, IntArray, FloatArray, BoolArray };

struct ValueTypeName {
  std::string_view name;
  ValueKind kind;
};

// The most frequent types of device reports come first.
inline constexpr ValueTypeName kValueTypes[] = {
    {"float", ValueKind::Float},         {"bool", ValueKind::Bool},           {"int", ValueKind::Int},
    {"string", ValueKind::Text},         {"bin", ValueKind::Text},            {"object", ValueKind::Raw},
    {"str_map", ValueKind::StrMap},      {"int_map", ValueKind::IntMap},      {"float_map", ValueKind::FloatMap},
    {"bool_map", ValueKind::BoolMap},    {"str_array", ValueKind::StrArray},  {"int_array", ValueKind::IntArray},
    {"float_array", ValueKind::FloatArray}, {"bool_array", ValueKind::BoolArray},
};

inline ValueKind ValueKindOf(std::string_view valueType) {
  for (const auto& type : kValueTypes) {
    if (type.name == valueType) return type.kind;
  }
  return ValueKind::Ignored;
}

inline bool IsContainer(ValueKind kind) { return kind >= ValueKind::StrMap; }

// `json: member "<key>": <what>`.
Error MemberError(std::string_view key, std::string_view what);
// The error of a member that the payload lacks.
Error NotFound(std::string_view key);

}  // namespace quop::detail::decode
