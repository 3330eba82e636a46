#include "quop/utils/url_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/case_name.h"

namespace {

struct UrlCase {
  std::string url;
  std::string shown;
};

void PrintTo(const UrlCase& c, std::ostream* out) { *out << '"' << c.url << '"'; }

class UrlForLogTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlForLogTest, ShowsSchemeHostPortAndPathOnly) { EXPECT_EQ(quop::UrlForLog(GetParam().url), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Urls, UrlForLogTest,
    ::testing::Values(UrlCase{"https://cloud.example:8443/v1/events", "https://cloud.example:8443/v1/events"},
                      UrlCase{"https://user:secret@cloud.example/up?key=abc#frag", "https://cloud.example/up"},
                      UrlCase{"http://token@127.0.0.1:80", "http://127.0.0.1:80"},
                      UrlCase{"http://[::1]:8080/a/b?c=d", "http://[::1]:8080/a/b"},
                      UrlCase{"https://a@b@host/p@q", "https://host/p@q"},
                      UrlCase{"https://host/path#api_key=1", "https://host/path"},
                      UrlCase{"not a url?secret=1", "not a url"}, UrlCase{"", ""}),
    [](const testing::TestParamInfo<UrlCase>& c) { return testsupport::CaseName(c.param.url); });

}  // namespace
