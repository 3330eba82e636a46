/*
 * Checks JSON text and rewrites it in a canonical form. ValidateJson and WriteCanonical both go
 * through withDocument, which scans the nesting and then parses with simdjson. CheckJsonText
 * builds no document: it verifies the UTF-8 and then walks the grammar with SyntaxCheck. Each path
 * refuses nesting beyond kMaxNestingDepth with the same error.
 */
#include "quop/json/json_check.h"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "string_run.h"

namespace quop::json {
namespace {

namespace dom = simdjson::dom;

// Parsers above this capacity are not kept between documents.
constexpr std::size_t kRetainedCapacity = 512 * 1024;

Error nestingError() { return Error("json: nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels"); }

// Parses `text` with a per-thread parser bounded to kMaxNestingDepth, and hands the root
// to `use` while the parser's tape is alive.
template <class Use>
[[nodiscard]] Status withDocument(std::string_view text, Use&& use) {
  if (auto nesting = CheckNesting(text); !nesting) return nesting;
  // Kept per thread so that its buffers are reused without locking. The next parse overwrites the
  // document, so `use` must not keep elements or come back here on the same thread.
  thread_local dom::parser parser;
  thread_local bool bounded = false;
  if (!bounded) {
    // The scan above is the bound; the parser's own is a margin above it.
    if (parser.allocate(simdjson::SIMDJSON_PADDING, kMaxNestingDepth + 2) != simdjson::SUCCESS) {
      return Fail("json: parser cannot be set up");
    }
    bounded = true;
  }
  dom::element root;
  // The last argument lets simdjson copy the text into a padded buffer when it has to, so callers
  // need not pad it.
  const simdjson::error_code code = parser.parse(text.data(), text.size(), true).get(root);
  Status status;
  if (code == simdjson::DEPTH_ERROR) {
    status = Fail(nestingError());
  } else if (code != simdjson::SUCCESS) {
    status = Fail(std::string("json: ") + simdjson::error_message(code));
  } else {
    use(root);
  }
  // Must come after `use`, because replacing the parser destroys the document. Clearing the flag
  // makes the next call set the depth again.
  if (parser.capacity() > kRetainedCapacity) {
    parser = dom::parser();
    bounded = false;
  }
  return status;
}

// Depth of `element` is at most kMaxNestingDepth, checked by the parser.
void writeElement(JsonWriter& w, dom::element element) {
  switch (element.type()) {
    case dom::element_type::ARRAY:
      w.BeginArray();
      for (dom::element item : dom::array(element)) writeElement(w, item);
      w.EndArray();
      return;
    case dom::element_type::OBJECT: {
      std::vector<std::pair<std::string_view, dom::element>> members;
      for (dom::key_value_pair member : dom::object(element)) members.emplace_back(member.key, member.value);
      // A stable sort keeps equal keys in document order, so the last of a run is the last in the
      // text. {"b":1,"a":2,"a":3} sorts to a:2, a:3, b:1 and is written as a:3, b:1.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      w.BeginObject();
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;  // the last one wins
        w.Key(members[i].first);
        writeElement(w, members[i].second);
      }
      w.EndObject();
      return;
    }
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      // Every number goes out as a double, so 1 and 1.0 come out alike and integers beyond 2^53
      // may be rounded.
      w.Double(double(element));
      return;
    case dom::element_type::STRING:
      w.String(std::string_view(element));
      return;
    case dom::element_type::BOOL:
      w.Bool(bool(element));
      return;
    case dom::element_type::NULL_VALUE:
      w.Null();
      return;
  }
}

}  // namespace

// Scans once without recursion and looks at depth alone. Brackets inside strings don't count,
// bracket kinds are not matched and surplus closing ones are ignored, so success does not mean
// that the text is valid JSON.
Status CheckNesting(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNestingDepth) return Fail(nestingError());
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

namespace {

// A JSON grammar check over text already known to be valid UTF-8, without recursion:
// `open` holds the kind of every open container.
class SyntaxCheck {
 public:
  explicit SyntaxCheck(std::string_view text) : text_(text) {}

  // The outer loop expects a value and the inner one what may follow it. In [1,{}] the '[' is
  // pushed, 1 is read, and ',' leads back to the outer loop. There {} opens and closes at once,
  // and ']' then empties `open`, after which only the end of the text is accepted.
  [[nodiscard]] Status Run() {
    std::string open;
    skipSpace();
    for (;;) {
      // A value is due here.
      if (at_ >= text_.size()) return fail("unexpected end");
      const char c = text_[at_];
      if (c == '{' || c == '[') {
        // Tested before the push, so exactly kMaxNestingDepth open containers are allowed, as in
        // CheckNesting.
        if (open.size() >= kMaxNestingDepth) return Fail(nestingError());
        open.push_back(c);
        ++at_;
        skipSpace();
        const char close = c == '{' ? '}' : ']';
        // An empty container is handled only here, right after its opening. "[1,]" therefore
        // fails, because a value is due after the comma.
        if (at_ < text_.size() && text_[at_] == close) {
          ++at_;
          open.pop_back();
        } else {
          // The first key is read here and later ones after their comma, so the outer loop meets
          // nothing but values.
          if (c == '{' && !key()) return fail("object key expected");
          continue;
        }
      } else if (!scalar()) {
        return fail("value expected");
      }
      // After a value: a separator, the end of containers, or the end of the text.
      for (;;) {
        skipSpace();
        if (open.empty()) {
          if (at_ != text_.size()) return fail("text after the value");
          return {};
        }
        if (at_ >= text_.size()) return fail("unexpected end");
        const char next = text_[at_++];
        if (next == ',') {
          skipSpace();
          if (open.back() == '{' && !key()) return fail("object key expected");
          break;
        }
        if (next != (open.back() == '{' ? '}' : ']')) return fail("',' or closing bracket expected");
        open.pop_back();
      }
    }
  }

 private:
  [[nodiscard]] std::unexpected<Error> fail(std::string_view what) const {
    return Fail("json: " + std::string(what) + " at byte " + std::to_string(at_));
  }

  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // A string, then ':' (the value follows).
  bool key() {
    if (!string()) return false;
    skipSpace();
    if (at_ >= text_.size() || text_[at_] != ':') return false;
    ++at_;
    skipSpace();
    return true;
  }

  bool scalar() {
    const char c = text_[at_];
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view literal : {"true", "false", "null"}) {
      // Only the prefix is compared; in "nullx" the leftover 'x' is refused by Run.
      if (text_.substr(at_, literal.size()) == literal) {
        at_ += literal.size();
        return true;
      }
    }
    return false;
  }

  bool string() {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size()) {
      // Jumps over a run of ordinary characters. The byte after it is judged singly: a quote ends
      // the string, a raw control character is refused and a backslash starts an escape.
      at_ += detail::PlainRunLength<detail::NonAscii::Plain>(text_.substr(at_));
      if (at_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      if (e == 'u') {
        // Four hex digits are required; the value they form is not looked at.
        for (int i = 0; i < 4; ++i, ++at_) {
          if (at_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[at_]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool digits() {
    const std::size_t from = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > from;
  }

  bool number() {
    if (text_[at_] == '-') ++at_;
    // A leading zero stands alone: for "01" the number ends after the 0, and Run then refuses the
    // 1.
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      // At least one digit must follow the exponent mark and its sign, so "1e+" fails, just as
      // "1." does above.
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

Status CheckJsonText(std::string_view text) {
  // Has to come first, since SyntaxCheck does not examine the encoding of non-ASCII bytes.
  if (!simdjson::validate_utf8(text.data(), text.size())) return Fail("json: text is not valid UTF-8");
  return SyntaxCheck(text).Run();
}

Status ValidateJson(std::string_view text) {
  // Parsing is the whole check, so the document itself goes unused.
  return withDocument(text, [](dom::element) {});
}

Status WriteCanonical(JsonWriter& w, std::string_view text) {
  // The writer is touched only after the whole text has parsed, so a parse error leaves it as it
  // was.
  return withDocument(text, [&w](dom::element root) { writeElement(w, root); });
}

}  // namespace quop::json
