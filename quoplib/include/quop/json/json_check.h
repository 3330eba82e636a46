// Bounds and checks for JSON text that comes from outside.
//
// Every reader of the project refuses documents whose arrays and objects nest deeper
// than kMaxNestingDepth, so nothing that walks a document recursively can run out of
// stack. The checks here build no tree: they scan or validate the text in place.
#pragma once

#include <cstddef>
#include <string_view>

#include "quop/errors.h"
#include "quop/json/json_writer.h"

namespace quop::json {

inline constexpr std::size_t kMaxNestingDepth = 128;

// Fails with "json: nesting deeper than 128 levels" when brackets outside strings nest
// deeper than kMaxNestingDepth. The text need not be valid JSON.
[[nodiscard]] Status CheckNesting(std::string_view text);

// Fails unless `text` is exactly one JSON value by the grammar (valid UTF-8, numbers of
// any magnitude) nested at most kMaxNestingDepth deep.
[[nodiscard]] Status CheckJsonText(std::string_view text);

// CheckJsonText, and every number must also be a finite double: what the tree reader
// and WriteCanonical accept.
[[nodiscard]] Status ValidateJson(std::string_view text);

// Writes the JSON value in `text` with object members in ascending byte order of their
// keys (a repeated key keeps its last value) and every number as a double in the
// writer's shortest form. Fails, writing nothing, when ValidateJson fails.
[[nodiscard]] Status WriteCanonical(JsonWriter& w, std::string_view text);

}  // namespace quop::json
