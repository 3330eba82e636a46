// Error values of the messaging library and the application.
//
// Operations that can fail return Result<T> (a value or an Error) or Status (nothing or
// an Error). An Error carries the text that callers log and pass on (the texts are the
// protocol's own), and a code for the failures that callers tell apart: branch on the
// code, never on the text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quop {

// The failures that callers handle apart from the others; everything else is Other.
enum class ErrorCode {
  Other,
  TimedOut,      // no answer or no progress within the time allowed
  Closed,        // the queue or stream the result was meant for is closed
  NotConnected,  // no connection to the broker at the time
  Stopped,       // Stop came first
  PoolFull,      // the connection pool holds its maximum of connections
  QueueFull,     // an outgoing queue has no room for the message
  BadCredential, // a token or password that cannot be sent as it is (a control character)
  NotSynced,     // the data is in place but a flush of it (or of its folder) to the disk failed
  InvalidTopic,  // a topic that cannot be published on (quop/utils/topic_check.h); nothing was sent
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorCode code = ErrorCode::Other) : text_(std::move(text)), code_(code) {}

  const std::string& Text() const noexcept { return text_; }
  ErrorCode Code() const noexcept { return code_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  ErrorCode code_ = ErrorCode::Other;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The failure branch of a Result or Status:
// `return Fail("subscribe timed out", ErrorCode::TimedOut);`
[[nodiscard]] inline std::unexpected<Error> Fail(std::string text, ErrorCode code = ErrorCode::Other) {
  return std::unexpected(Error(std::move(text), code));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// A synchronous request that got no answer in time; one value shared by every request.
inline const Error ErrRequestTimedOut{"request timed out", ErrorCode::TimedOut};

// An error whose text is `context: cause`, with the cause's code.
inline Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error(std::move(text), cause.Code());
}

}  // namespace quop
