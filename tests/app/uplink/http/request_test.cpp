// The upload request's bytes: header order and spelling stay fixed, since endpoints and
// their logs see them.
#include "src/uplink/http/request.h"

#include <gtest/gtest.h>

#include <string>

namespace app::http {
namespace {

// FormatRequest is compared byte for byte with two whole requests built from parsed URLs. A token
// adds Authorization, and a body adds Content-Length and the bytes after the blank line; with
// neither, as in the GET, both headers are left out.
TEST(UploadRequestTest, PostAndTheGetAfterARedirect) {
  const std::string body = "abc";
  // A view into body, which has to outlive it.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  auto url = ParseHttpUrl("http://127.0.0.1:18777/a?x=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(FormatRequest(*url, {.method = "POST", .kind = "events", .token = "t", .body = bytes}),
            "POST /a?x=1 HTTP/1.1\r\nHost: 127.0.0.1:18777\r\nAccept: */*\r\nContent-Type: application/json\r\n"
            "Content-Encoding: gzip\r\nMsg_type: events\r\nAuthorization: Bearer t\r\nContent-Length: 3\r\n\r\nabc");

  // The default port 443 is missing from Host, unlike 18777 above.
  auto other = ParseHttpUrl("https://cloud.example/b");
  ASSERT_TRUE(other);
  EXPECT_EQ(FormatRequest(*other, {.method = "GET", .kind = "site-structure", .token = std::nullopt, .body = std::nullopt}),
            "GET /b HTTP/1.1\r\nHost: cloud.example\r\nAccept: */*\r\nContent-Type: application/json\r\n"
            "Content-Encoding: gzip\r\nMsg_type: site-structure\r\n\r\n");
}

}  // namespace
}  // namespace app::http
