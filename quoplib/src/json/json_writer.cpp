/*
 * Writes JSON text straight onto the end of a caller's string. Keys and values first go through
 * beforeValue(), which places the commas from one flag per open container. Nothing checks that
 * Begin and End calls pair up or that a key is followed by one value, so the caller must keep that
 * order. Strings come out as valid UTF-8, and a NaN or infinity is written as null while the first
 * such failure is remembered.
 */
#include "quop/json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>

#include "string_run.h"

namespace quop::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid.
std::size_t validUtf8Length(std::string_view s) {
  // `s` must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  // The smallest code point that needs this many bytes. It rejects overlong forms: C0 AF decodes
  // to 0x2F, which is below 0x80.
  std::uint32_t min = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

// Writes the shortest digits that read back as the same double; for NaN or infinity it returns
// false and leaves `out` alone. Fixed notation is kept to magnitudes whose text stays far below 64
// characters, so the buffer cannot overflow.
bool AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  const double magnitude = std::fabs(value);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buf[64];
  const auto [end, ec] = std::to_chars(
      buf, buf + sizeof buf, value, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(end - buf);
  // Only negative exponents need this, since positive ones start at 21. In 1e-10 the digit after
  // the sign is 1, so nothing is dropped.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // 1e-07 is written 1e-7.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t plain = detail::PlainRunLength<detail::NonAscii::Stops>(value.substr(i));
    out.append(value.data() + i, plain);
    i += plain;
    if (i == value.size()) break;
    const auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else if (const std::size_t len = validUtf8Length(value.substr(i)); len > 0) {
          out.append(value.data() + i, len);
          i += len;
          continue;
        } else {
          // Replaces a single byte with U+FFFD and resumes at the next one, so a truncated E2 82
          // gives two replacements.
          out += "\xEF\xBF\xBD";
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Depths 1 to 64 use one bit each of hasMember_; each deeper level has an entry in
// deeperHasMember_.
constexpr std::size_t kLevelsInBits = 64;

void JsonWriter::beforeValue() {
  // The comma was settled when the key was written. In `{"a":1,"b":2}` key a sets the flag, 1
  // returns here, and key b finds the flag set and writes the comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (depth_ <= kLevelsInBits) {
    const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
    if ((hasMember_ & bit) != 0) out_->push_back(',');
    hasMember_ |= bit;
  } else {
    if (deeperHasMember_.back()) out_->push_back(',');
    deeperHasMember_.back() = true;
  }
}

void JsonWriter::open(char bracket) {
  // Must run before the depth changes, because the comma belongs to the enclosing container.
  beforeValue();
  out_->push_back(bracket);
  ++depth_;
  if (depth_ <= kLevelsInBits) {
    // A closed sibling at this depth may have left the bit set, as `[1]` does in `[[1],[2]]`.
    hasMember_ &= ~(std::uint64_t{1} << (depth_ - 1));
  } else {
    deeperHasMember_.push_back(false);
  }
}

void JsonWriter::close(char bracket) {
  out_->push_back(bracket);
  // Tested before the depth drops, so that leaving level 65 removes its entry.
  if (depth_ > kLevelsInBits) deeperHasMember_.pop_back();
  if (depth_ > 0) --depth_;
}

void JsonWriter::BeginObject() { open('{'); }

void JsonWriter::EndObject() { close('}'); }

void JsonWriter::BeginArray() { open('['); }

void JsonWriter::EndArray() { close(']'); }

void JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(*out_, key);
  out_->push_back(':');
  afterKey_ = true;
}

void JsonWriter::Null() {
  beforeValue();
  *out_ += "null";
}

void JsonWriter::Bool(bool value) {
  beforeValue();
  *out_ += value ? "true" : "false";
}

void JsonWriter::Int(std::int64_t value) {
  beforeValue();
  // The longest value, the smallest int64, takes 20 characters.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_->append(buf, end);
}

void JsonWriter::Double(double value) {
  beforeValue();
  if (!AppendDouble(*out_, value)) {
    // Only the first failure is kept. The null written below fills the value's place, so the text
    // stays well formed.
    if (failure_.empty()) {
      failure_ = std::string("json: unsupported value: ") +
                 (std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf"));
    }
    *out_ += "null";
  }
}

void JsonWriter::String(std::string_view value) {
  beforeValue();
  AppendQuoted(*out_, value);
}

// The text goes in unchecked, so it must be one complete JSON value.
void JsonWriter::Raw(std::string_view json) {
  beforeValue();
  *out_ += json.empty() ? std::string_view("null") : json;
}

void JsonWriter::Value(const JsonValue& value) {
  struct Visitor {
    JsonWriter& w;
    void operator()(std::nullptr_t) const { w.Null(); }
    void operator()(bool b) const { w.Bool(b); }
    void operator()(double d) const { w.Double(d); }
    void operator()(const std::string& s) const { w.String(s); }
    void operator()(const JsonValue::Array& items) const {
      w.BeginArray();
      for (const auto& item : items) w.Value(item);
      w.EndArray();
    }
    void operator()(const JsonValue::Object& members) const {
      w.BeginObject();
      for (const auto& [key, member] : members) {
        w.Key(key);
        w.Value(member);
      }
      w.EndObject();
    }
  };
  std::visit(Visitor{*this}, value.Data());
}

}  // namespace quop::json
