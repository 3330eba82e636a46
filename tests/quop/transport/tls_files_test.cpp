// The TLS file loaders on certificates made for the test: the pool of trusted roots, the
// key pair check and the read errors that ConfigureTls reports.
#include "quoplib/src/transport/tls_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/tls_fixture.h"

namespace quop {
namespace {

TEST(TlsFilesTest, KeyPairAndRootsAreChecked) {
  testsupport::TestCertificates certs;
  const std::string dir = certs.MakeClientDir(true);
  // Extra roots are optional; a second root file adds its certificates to the pool.
  auto one = ReadRootCertificates(dir);
  ASSERT_TRUE(one);
  std::filesystem::copy_file(certs.OtherCaCert(), dir + "/root-ca-3.pem");
  auto two = ReadRootCertificates(dir);
  ASSERT_TRUE(two);
  EXPECT_GT(two->size(), one->size());
  EXPECT_NE(two->find(*one), std::string::npos);

  EXPECT_TRUE(CheckKeyPair(certs.ClientCert(), certs.ClientKey()));
  auto mismatch = CheckKeyPair(certs.ClientCert(), certs.ServerKey());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "tls: private key does not match public key");
  EXPECT_FALSE(CheckKeyPair(certs.ClientKey(), certs.ClientKey()));
}

TEST(TlsFilesTest, ReadErrorsNameTheStepAndThePath) {
  testsupport::TestCertificates certs;
  const std::string dir = certs.MakeClientDir(true);
  const std::string root = dir + "/root-ca-1.pem";
  std::filesystem::remove(root);
  auto missing = ReadRootCertificates(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + root + ": No such file or directory");

  std::filesystem::create_directory(root);
  auto directory = ReadRootCertificates(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(), "read " + root + ": is a directory");

  auto cert = ReadCertificateFile(dir + "/client.pem");
  ASSERT_TRUE(cert);
  EXPECT_NE(cert->find("BEGIN CERTIFICATE"), std::string::npos);
}

}  // namespace
}  // namespace quop
