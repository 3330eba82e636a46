// Feeds outside bytes, split at line ends, to an answer's head as the HTTP client would.
// Whatever arrives, the status is 0 or three digits, a complete head is a final answer's,
// the Retry-After stays within its bound, and the status text keeps no control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quop/utils/ascii_text.h"
#include "src/uplink/http/answer_head.h"
#include "src/uplink/http/http_publisher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  app::http::AnswerHead head;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const std::size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
    head.Feed(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  if (head.Status() != 0 && (head.Status() < 100 || head.Status() > 999)) std::abort();
  if (head.Complete() && head.Status() < 200) std::abort();
  if (const auto wait = head.RetryAfter();
      wait && (wait->count() < 0 || *wait > app::http::AnswerHead::kMaxRetryAfter)) {
    std::abort();
  }
  if (quop::HoldsControl(app::StatusText(head.Status(), head.Reason()))) std::abort();
  return 0;
}
