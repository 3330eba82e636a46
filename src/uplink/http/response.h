// ResponseReader: reads one HTTP/1.x answer from the bytes as they arrive. It keeps the
// status line and the headers the client acts on and skips the body, framed by
// Content-Length, chunked coding, or the end of the connection. Interim answers (1xx)
// are skipped. The head may be at most 64 KiB.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quop/errors.h"

namespace app::http {

struct ResponseHead {
  long status = 0;
  std::string reason;  // as sent; empty when the status line has none
  std::optional<std::chrono::seconds> retryAfter;
  std::optional<std::string> location;
  bool keepAlive = true;  // HTTP/1.1 without "Connection: close", or 1.0 with keep-alive
};

class ResponseReader {
 public:
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;

  // Takes the next bytes received. Bytes after the end of the answer are not taken: the
  // connection then holds more than one answer and cannot be kept.
  [[nodiscard]] quop::Status Feed(std::string_view bytes);
  // The peer closed the connection: ends a body that runs until then, else an error.
  [[nodiscard]] quop::Status End();

  bool Done() const { return state_ == State::Done; }
  // Whether any byte of an answer arrived.
  bool Started() const { return started_; }
  // The final answer's head, once Done.
  const ResponseHead& Head() const { return head_; }
  // The connection may carry the next request: the answer was complete and framed, the
  // server keeps the connection, and nothing followed the answer.
  bool Reusable() const { return Done() && head_.keepAlive && !untilClose_ && !surplus_; }

 private:
  enum class State { Head, FixedBody, ChunkSize, ChunkData, ChunkDataEnd, Trailers, UntilClose, Done };

  quop::Status headLine(std::string_view line);
  quop::Status headEnd();
  quop::Status chunkSizeLine(std::string_view line);
  // A line of the head, chunk sizes or trailers, from line_ and `bytes`; empty while the
  // line is incomplete.
  std::optional<std::string> takeLine(std::string_view& bytes);

  State state_ = State::Head;
  bool started_ = false;
  bool surplus_ = false;
  bool untilClose_ = false;
  bool firstLine_ = true;
  bool http10_ = false;
  bool chunked_ = false;
  bool otherCoding_ = false;
  std::optional<std::uint64_t> contentLength_;
  std::uint64_t remaining_ = 0;
  std::size_t headBytes_ = 0;
  std::string line_;
  ResponseHead head_;
};

}  // namespace app::http
