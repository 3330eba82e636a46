// Where the roots come from, and the warning when none of the sources named can be
// loaded: a missing SSL_CERT_FILE and a missing SSL_CERT_DIR folder alike.
#include "src/uplink/http/trusted_roots.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "tests/support/case_name.h"
#include "tests/support/log_capture.h"
#include "tests/support/notify_socket.h"
#include "tests/support/test_files.h"

namespace app::http {
namespace {

constexpr char kWarning[] = "HTTPS: no trusted root certificates could be loaded";

struct RootsCase {
  std::string name;
  std::string file;  // SSL_CERT_FILE, below the test's folder; empty: not set
  std::string dir;   // SSL_CERT_DIR, likewise ("." is the folder itself)
  bool warns;
};

void PrintTo(const RootsCase& c, std::ostream* out) { *out << c.name; }

class TrustedRootsTest : public ::testing::TestWithParam<RootsCase> {};

TEST_P(TrustedRootsTest, WarnsWhenNoSourceCanBeLoaded) {
  const RootsCase& c = GetParam();
  testsupport::TempDir folder("vz-roots");
  const auto named = [&](const std::string& path) { return path.empty() ? std::string() : folder / path; };
  // An empty value counts as not set.
  testsupport::ScopedEnv file("SSL_CERT_FILE", named(c.file));
  testsupport::ScopedEnv dir("SSL_CERT_DIR", named(c.dir));
  testsupport::LogCapture logs;

  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_NE(context, nullptr);
  TrustedRoots roots;
  EXPECT_TRUE(roots.ApplyTo(context.get()));

  EXPECT_EQ(logs.Count(kWarning), c.warns ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, TrustedRootsTest,
    ::testing::Values(RootsCase{"missing_file", "no-such-bundle.pem", "", true},
                      RootsCase{"missing_dir", "", "no-such-folder", true},
                      RootsCase{"missing_dirs", "", "no-such-folder:no-other-folder", true},
                      RootsCase{"existing_dir", "", ".", false},
                      RootsCase{"one_existing_dir_of_two", "", "no-such-folder:.", false},
                      RootsCase{"missing_file_and_dir", "no-such-bundle.pem", "no-such-folder", true}),
    testsupport::ByName{});

}  // namespace
}  // namespace app::http
