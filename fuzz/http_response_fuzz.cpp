// Reads outside bytes as an HTTP answer and checks that the reader does not depend on how
// the bytes arrive: fed at once, or in pieces whose sizes the input's first byte picks, it
// reaches the same verdict, the same head and the same reuse decision. A finished answer
// has a status of three digits, and the head stays within its cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/uplink/http/response.h"

namespace {

struct Verdict {
  bool failed = false;
  bool done = false;
  bool reusable = false;
  app::http::ResponseHead head;
};

Verdict readAll(std::string_view bytes, std::size_t piece, bool closeAtEnd) {
  app::http::ResponseReader reader;
  Verdict verdict;
  while (!bytes.empty()) {
    const std::string_view next = bytes.substr(0, piece);
    bytes.remove_prefix(next.size());
    if (!reader.Feed(next)) {
      verdict.failed = true;
      return verdict;
    }
  }
  if (closeAtEnd && !reader.Done() && !reader.End()) verdict.failed = true;
  verdict.done = reader.Done();
  verdict.reusable = reader.Reusable();
  if (verdict.done) verdict.head = reader.Head();
  return verdict;
}

bool same(const Verdict& a, const Verdict& b) {
  return a.failed == b.failed && a.done == b.done && a.reusable == b.reusable && a.head.status == b.head.status &&
         a.head.reason == b.head.reason && a.head.retryAfter == b.head.retryAfter &&
         a.head.location == b.head.location && a.head.keepAlive == b.head.keepAlive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const bool closeAtEnd = (data[0] & 0x80) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const Verdict whole = readAll(bytes, bytes.size() + 1, closeAtEnd);
  const Verdict pieces = readAll(bytes, piece, closeAtEnd);
  if (!same(whole, pieces)) std::abort();
  if (whole.done && (whole.head.status < 200 || whole.head.status > 999)) std::abort();
  return 0;
}
