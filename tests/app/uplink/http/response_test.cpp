// HTTP answers read from bytes as they arrive: framing of the body, interim answers, the
// headers acted on, whether the connection can carry the next request, and broken input.
#include "src/uplink/http/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app::http {
namespace {

// Feeds the answer in pieces of `piece` bytes; `closed`: the peer closed after them.
quop::Status readAnswer(ResponseReader& reader, std::string_view answer, std::size_t piece, bool closed) {
  // An empty answer skips the loop, so with closed set the reader sees End() and nothing else.
  while (!answer.empty()) {
    auto fed = reader.Feed(answer.substr(0, piece));
    // Stops at the first error, so the caller sees that one and not a later one from End().
    if (!fed) return fed;
    // remove_prefix may not go past the end, so the last, shorter piece is clamped; substr above
    // clamps by itself.
    answer.remove_prefix(std::min(piece, answer.size()));
  }
  // An answer framed by its length is done before the peer closes. One that runs until the close
  // becomes complete only through End(), which is also where a cut-off answer fails.
  if (closed && !reader.Done()) return reader.End();
  return {};
}

// A connection is reusable when the answer's end is known from its framing and nothing speaks
// against keeping it. In the chunked case "5" announces hello, "A" is hex for the ten digits, and
// "0" ends the body before the trailer. A 204 has no body, so it is done without a length.
TEST(ResponseReaderTest, FramingsHeadersAndReuse) {
  struct Case {
    std::string name;
    std::string answer;
    bool closed;  // the server closes after the bytes
    long status;
    std::string reason;
    bool reusable;
  };
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "OK", true},
      {"chunked with extension and trailer",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n0123456789\r\n0\r\n"
       "X-Sum: 1\r\n\r\n",
       false, 201, "Created", true},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, 200, "OK", false},
      {"no reason, bare line ends", "HTTP/1.1 204\n\n", false, 204, "", true},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n",
       false, 202, "Accepted", true},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false, 200, "OK",
       false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, "OK", false},
      {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", false, 200,
       "OK", true},
      {"bytes after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n", false, 200, "OK",
       false},
  };
  for (const auto& c : cases) {
    // Single bytes split each line end and number across calls, seven cuts at uneven places, and
    // the full size gives all in one call; the outcome must be the same.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.answer.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      ResponseReader reader;
      auto read = readAnswer(reader, c.answer, piece, c.closed);
      ASSERT_TRUE(read) << read.error().Text();
      ASSERT_TRUE(reader.Done());
      EXPECT_EQ(reader.Head().status, c.status);
      EXPECT_EQ(reader.Head().reason, c.reason);
      // In the case with bytes after the answer, small pieces reach the reader when it is already
      // done. Feed must accept them, yet the connection is lost for reuse, as they would be taken
      // for the next answer.
      EXPECT_EQ(reader.Reusable(), c.reusable);
    }
  }
}

// Header names match in any case and the blanks around a value are removed: "  /next " is read as
// "/next".
TEST(ResponseReaderTest, RetryAfterSecondsAndLocation) {
  ResponseReader reader;
  ASSERT_TRUE(readAnswer(reader,
                         "HTTP/1.1 307 Temporary Redirect\r\nlocation:  /next \r\nRETRY-AFTER: 30\r\n"
                         "Content-Length: 0\r\n\r\n",
                         3, false));
  ASSERT_TRUE(reader.Done());
  EXPECT_EQ(reader.Head().location, "/next");
  EXPECT_EQ(reader.Head().retryAfter, std::chrono::seconds(30));

  // An unusable Retry-After does not spoil the answer: reading succeeds and the wait is just
  // absent.
  for (const std::string value : {"-1", "1.5", "Wed, 21 Oct 2099 07:28:00 GMT", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    ResponseReader dated;
    ASSERT_TRUE(readAnswer(dated, "HTTP/1.1 503 Busy\r\nRetry-After: " + value + "\r\nContent-Length: 0\r\n\r\n", 64,
                           false));
    EXPECT_FALSE(dated.Head().retryAfter);
  }
}

// The peer closes after each input, so one that merely stops fails in End(). In the chunk case the
// size 1 covers "a", and "b" stands where the line end belongs.
TEST(ResponseReaderTest, BrokenOrCutOffAnswersFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty reply from server"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "connection closed before the answer was complete"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "connection closed before the answer"},
      {"HTTP/1.1 200 OK\r\nContent-Le", "connection closed before the answer"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed answer: bad status line"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed answer: bad status line"},
      {"HTTP/2 200\r\n\r\n", "malformed answer: bad status line"},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "malformed answer: bad header line"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "malformed answer: bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "malformed answer: bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "malformed answer: bad chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n", "malformed answer: chunk not followed"},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", "malformed answer: unexpected protocol switch"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(ResponseReader::kMaxHeadBytes, 'x') + "\r\n\r\n",
       "malformed answer: head too large"},
  };
  for (const auto& [answer, error] : cases) {
    // Cut to 60 characters, because the last answer is longer than the whole head limit.
    SCOPED_TRACE(answer.substr(0, 60));
    ResponseReader reader;
    auto read = readAnswer(reader, answer, 16, true);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Text().starts_with(error)) << read.error().Text();
    EXPECT_FALSE(reader.Reusable());
  }
}

}  // namespace
}  // namespace app::http
