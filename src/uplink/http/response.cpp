/*
 * Parses an HTTP/1.x answer piece by piece as bytes arrive, keeping the head's fields and dropping
 * the body after finding where it ends. Feed runs a state machine: takeLine joins lines split
 * between calls, headLine reads the head, and headEnd picks the state that matches the body's
 * framing. A chunked body cycles through size line, data and line end until a zero size leads to
 * the trailers. End must be called when the connection closes, since for a body without a known
 * length that is what completes the answer.
 */
#include "src/uplink/http/response.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace app::http {
namespace {

constexpr std::size_t kMaxChunkLine = 4096;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string_view trimmedEnd(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The casts matter: std::tolower is undefined for a negative char, which a byte beyond ASCII may
// be.
bool equalNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Whether the comma-separated list holds `token` (without case).
bool listHolds(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (equalNoCase(trimmed(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The number must fill the whole text: "12a", an empty text and a value too large for the type all
// give nullopt.
template <class Number>
std::optional<Number> wholeNumber(std::string_view text, int base = 10) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

quop::Status broken(std::string_view what) { return quop::Fail(fmt::format("malformed answer: {}", what)); }

}  // namespace

// Returns a line once its newline has come, without the line end. Until then it consumes all the
// bytes into line_ and returns nullopt, so "HTTP/1.1 20" followed by "0 OK\r\n" yields one whole
// line on the second call.
std::optional<std::string> ResponseReader::takeLine(std::string_view& bytes) {
  const auto end = bytes.find('\n');
  line_.append(bytes.substr(0, end));
  if (end == std::string_view::npos) {
    bytes = {};
    return std::nullopt;
  }
  bytes.remove_prefix(end + 1);
  std::string line = std::move(line_);
  line_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

quop::Status ResponseReader::Feed(std::string_view bytes) {
  if (!bytes.empty()) started_ = true;
  while (!bytes.empty()) {
    switch (state_) {
      case State::Head:
      case State::Trailers: {
        const std::size_t before = bytes.size();
        auto line = takeLine(bytes);
        // Counts the bytes of unfinished lines too, so a line that never ends still meets the
        // limit. Trailers add to the final head's count.
        headBytes_ += before - bytes.size();
        if (headBytes_ > kMaxHeadBytes) return broken("head too large");
        if (!line) break;
        if (auto status = state_ == State::Head ? headLine(*line) : quop::Status{}; !status) return status;
        if (state_ == State::Trailers && line->empty()) state_ = State::Done;
        break;
      }
      case State::ChunkSize: {
        auto line = takeLine(bytes);
        // A line still open may hold its carriage return already.
        if (line ? line->size() > kMaxChunkLine : line_.size() > kMaxChunkLine + 1) {
          return broken("chunk size line too long");
        }
        if (line) {
          if (auto status = chunkSizeLine(*line); !status) return status;
        }
        break;
      }
      case State::FixedBody:
      case State::ChunkData: {
        // The minimum is taken in 64 bits, before the cast, so a large remaining_ is not
        // truncated. With 10 bytes remaining and 4 at hand, 4 are dropped and 6 stay due.
        const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        bytes.remove_prefix(taken);
        remaining_ -= taken;
        if (remaining_ == 0) state_ = state_ == State::FixedBody ? State::Done : State::ChunkDataEnd;
        break;
      }
      case State::ChunkDataEnd: {
        auto line = takeLine(bytes);
        // Without a newline yet, only a lone carriage return may be pending; more than that cannot
        // become an empty line.
        if (line_.size() > 1) return broken("chunk not followed by a line end");
        if (line) {
          if (!line->empty()) return broken("chunk not followed by a line end");
          state_ = State::ChunkSize;
        }
        break;
      }
      case State::UntilClose:
        bytes = {};
        break;
      case State::Done:
        // Bytes beyond the answer's end are not an error here; they are only noted, and left
        // unread.
        surplus_ = true;
        return {};
    }
  }
  return {};
}

// A close is the regular end of an UntilClose body and harmless after Done. In the other states
// the answer is cut short, also when only an interim answer has come.
quop::Status ResponseReader::End() {
  if (state_ == State::UntilClose) {
    state_ = State::Done;
    return {};
  }
  if (state_ == State::Done) return {};
  if (!started_) return quop::Fail("empty reply from server");
  return quop::Fail("connection closed before the answer was complete");
}

quop::Status ResponseReader::headLine(std::string_view line) {
  if (firstLine_) {
    // "HTTP/1.1 200 OK"; the reason may be missing.
    firstLine_ = false;
    // Starts afresh for each status line, so that nothing from an interim answer's headers carries
    // over into the final one.
    head_ = ResponseHead{};
    contentLength_.reset();
    chunked_ = false;
    otherCoding_ = false;
    // Checks fixed positions: in "HTTP/1.1 200 OK" the minor version is at index 7, the code at 9
    // to 11 and the reason starts at 13.
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') || line[8] != ' ' ||
        (line.size() > 12 && line[12] != ' ')) {
      return broken("bad status line");
    }
    const auto status = wholeNumber<long>(line.substr(9, 3));
    if (!status || *status < 100) return broken("bad status line");
    http10_ = line[7] == '0';
    // HTTP/1.1 connections persist unless "close" is given; HTTP/1.0 ones need an explicit
    // "keep-alive".
    head_.keepAlive = !http10_;
    head_.status = *status;
    // The reason as sent, up to its trailing blanks.
    if (line.size() > 13) head_.reason = trimmedEnd(line.substr(13));
    return {};
  }
  if (line.empty()) return headEnd();

  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return broken("bad header line");
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimmed(line.substr(colon + 1));
  if (equalNoCase(name, "content-length")) {
    const auto length = wholeNumber<std::uint64_t>(value);
    // A repeated header is accepted when the lengths agree; 5 and then 6 would leave the body's
    // end ambiguous.
    if (!length || (contentLength_ && *contentLength_ != *length)) return broken("bad Content-Length");
    contentLength_ = length;
  } else if (equalNoCase(name, "transfer-encoding")) {
    // Without chunked coding last, the body runs until the connection ends.
    chunked_ = listHolds(value, "chunked");
    otherCoding_ = !chunked_;
  } else if (equalNoCase(name, "connection")) {
    if (listHolds(value, "close")) head_.keepAlive = false;
    if (http10_ && listHolds(value, "keep-alive")) head_.keepAlive = true;
  } else if (equalNoCase(name, "retry-after")) {
    // The header's date form is not a whole number, so it is ignored and does not fail the answer.
    if (const auto seconds = wholeNumber<std::int64_t>(value); seconds && *seconds >= 0) {
      head_.retryAfter = std::chrono::seconds(*seconds);
    }
  } else if (equalNoCase(name, "location")) {
    head_.location = std::string(value);
  }
  return {};
}

quop::Status ResponseReader::headEnd() {
  // The state stays Head after an interim answer, so the next line must be read as a status line
  // again.
  firstLine_ = true;
  if (head_.status == 101) return broken("unexpected protocol switch");
  if (head_.status < 200) {
    // An interim answer; the final one follows.
    headBytes_ = 0;
    return {};
  }
  // These statuses never have a body, whatever length or coding the headers announce, so they are
  // tested first. After them chunked coding takes precedence over Content-Length.
  if (head_.status == 204 || head_.status == 304) {
    state_ = State::Done;
  } else if (chunked_) {
    state_ = State::ChunkSize;
  } else if (contentLength_ && !otherCoding_) {
    remaining_ = *contentLength_;
    // A zero length must finish here: Feed acts only on further bytes, and none may come.
    state_ = remaining_ == 0 ? State::Done : State::FixedBody;
  } else {
    untilClose_ = true;
    state_ = State::UntilClose;
  }
  return {};
}

// Drops an extension after the semicolon and reads the size as hexadecimal: "1a;x=y" gives 26
// bytes. Sixteen digits cover 64 bits; longer sizes are refused even when padded with zeros.
quop::Status ResponseReader::chunkSizeLine(std::string_view line) {
  const std::string_view size = trimmed(line.substr(0, line.find(';')));
  const auto length = wholeNumber<std::uint64_t>(size, 16);
  if (!length || size.size() > 16) return broken("bad chunk size");
  remaining_ = *length;
  state_ = remaining_ == 0 ? State::Trailers : State::ChunkData;
  return {};
}

}  // namespace app::http
