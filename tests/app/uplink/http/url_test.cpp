// Upload URLs taken apart, and redirect targets resolved against the URL that answered.
#include "src/uplink/http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app::http {
namespace {

// ParseHttpUrl takes a URL apart into the fields a request needs, and ResolveLocation turns a
// Location value into another such URL, with the answering one as base. Both return either the URL
// or an error that says whether the scheme was the trouble. The tests run tables through them:
// well-formed input, input to refuse, and redirect targets put together again as origin plus
// target.
TEST(HttpUrlTest, PartsOfWellFormedUrls) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    int port;
    std::string target;
    std::string hostHeader;
  };
  const std::vector<Case> cases = {
      {"http://example.com", false, "example.com", 80, "/", "example.com"},
      {"HTTPS://Cloud.Example.com/up?x=1#frag", true, "Cloud.Example.com", 443, "/up?x=1", "Cloud.Example.com"},
      {"http://user:pw@127.0.0.1:8080/a/b", false, "127.0.0.1", 8080, "/a/b", "127.0.0.1:8080"},
      {"https://[::1]:8443?q", true, "::1", 8443, "/?q", "[::1]:8443"},
      {"http://h:80/", false, "h", 80, "/", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = ParseHttpUrl(c.url);
    ASSERT_TRUE(url) << url.error().text;
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    // The header leaves out the scheme's default port, so "h:80" gives "h", and puts the brackets
    // back around an IPv6 address, which host holds without them.
    EXPECT_EQ(url->HostHeader(), c.hostHeader);
  }
}

// The flag is set only for a URL with a scheme other than http and https. Text without a scheme
// and http URLs with a bad host or port leave it unset; 0 and 65536 lie just outside the valid
// ports.
TEST(HttpUrlTest, MalformedUrlsAndOtherSchemes) {
  struct Case {
    std::string url;
    bool unsupportedScheme;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"not a url", false},
      {"example.com/upload", false},
      {"http://", false},
      {"http://host:0/", false},
      {"http://host:65536/", false},
      {"http://host:12x/", false},
      {"http://[::1/", false},
      {"http://ho st/", false},
      {"http://host/\r\nX: 1", false},
      {"file:///etc/hostname", true},
      {"ftp://example.com/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = ParseHttpUrl(c.url);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().unsupportedScheme, c.unsupportedScheme);
  }
}

// The last segment of the base path, "upload", is replaced: "next" gives /api/v1/next, and
// "../v2/upload" also steps out of v1 to /api/v2/upload. The base's own query is not carried over.
TEST(HttpUrlTest, RedirectTargetsResolveAgainstTheAnsweringUrl) {
  const auto base = ParseHttpUrl("http://hub.example:8080/api/v1/upload?token=1");
  ASSERT_TRUE(base);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/new", "http://hub.example:8080/new"},
      {"next", "http://hub.example:8080/api/v1/next"},
      {"../v2/upload", "http://hub.example:8080/api/v2/upload"},
      {"./x/../y", "http://hub.example:8080/api/v1/y"},
      {"?page=2", "http://hub.example:8080/api/v1/upload?page=2"},
      {"//other.example/in", "http://other.example:80/in"},
      {"https://secure.example/in", "https://secure.example:443/in"},
      {" /trimmed ", "http://hub.example:8080/trimmed"},
  };
  for (const auto& [location, expected] : cases) {
    SCOPED_TRACE(location);
    auto next = ResolveLocation(*base, location);
    ASSERT_TRUE(next) << next.error().text;
    // Origin() names the port even when it is the default, hence the 80 and 443 in the expected
    // texts.
    EXPECT_EQ(next->Origin() + next->target, expected);
  }
  auto elsewhere = ResolveLocation(*base, "ftp://files.example/");
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().unsupportedScheme);
  // An empty Location is an error and does not mean the base itself.
  EXPECT_FALSE(ResolveLocation(*base, ""));
}

}  // namespace
}  // namespace app::http
