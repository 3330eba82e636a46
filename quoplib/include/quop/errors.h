// Error values of the messaging library and the application.
//
// Operations that can fail return Result<T> (a value or an Error) or Status (nothing or
// an Error). An Error carries the text that callers log or compare against; the texts
// are the protocol's own and are compared as they stand.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quop {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const noexcept { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The failure branch of a Result or Status: `return Fail("subscribe timed out");`
[[nodiscard]] inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// A synchronous request that got no answer in time. One value shared by every request,
// so callers may compare against it.
inline const Error ErrRequestTimedOut{"request timed out"};

// An error whose text is `context: cause`.
inline Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error(std::move(text));
}

}  // namespace quop
