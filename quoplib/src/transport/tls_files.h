// Loaders of the TLS files that MqttTransport::ConfigureTls reads from a certificate
// directory. They only read and check the files; the transport hands them to its session.
#pragma once

#include <string>

#include "quop/errors.h"

namespace quop {

// The path of the file `name` inside `certDir`; `certDir` itself when `name` is empty.
std::string CertFilePath(const std::string& certDir, const std::string& name);

// The trusted roots of `certDir` as PEM text: every certificate of "root-ca-1.pem" (its read
// error is returned) and of "root-ca-2.pem" and "root-ca-3.pem" when they can be read.
[[nodiscard]] Result<std::string> ReadRootCertificates(const std::string& certDir);

// Reads the client certificate file; returns its text or the read error.
[[nodiscard]] Result<std::string> ReadCertificateFile(const std::string& certPath);

// Checks that the PEM files hold a certificate and the private key that belongs to it.
[[nodiscard]] Status CheckKeyPair(const std::string& certPath, const std::string& keyPath);

}  // namespace quop
