/*
 * Points SSL_CERT_FILE and SSL_CERT_DIR at certificate locations that exist on this machine. Each
 * variable is handled on its own: a value naming an existing path stays, otherwise the first
 * existing candidate replaces it.
 */
#include "startup/certificate_environment.hpp"

#include <openssl/x509.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace quaverlin::startup {
namespace {

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // The error code overload keeps a failed lookup from throwing; such a path counts as missing.
  return !path.empty() && std::filesystem::exists(path, ec);
}

void prepare_variable(const char* name, std::span<const std::filesystem::path> candidates) {
  const char* current = std::getenv(name);
  // A variable that is empty or names a missing path is treated like an unset one. If no candidate
  // exists either, it is left as it was.
  if (current != nullptr && path_exists(current)) return;
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) {
      ::setenv(name, candidate.c_str(), 1);
      return;
    }
  }
}

}  // namespace

CertificateLocations standard_certificate_locations() {
  // Static because the returned spans only point into these vectors, which therefore have to
  // outlive the call.
  static const std::vector<std::filesystem::path> files = {
      X509_get_default_cert_file(), "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
  static const std::vector<std::filesystem::path> dirs = {X509_get_default_cert_dir(), "/etc/ssl/certs",
                                                          "/etc/pki/tls/certs"};
  return {files, dirs};
}

void prepare_certificate_environment(const CertificateLocations& locations) {
  prepare_variable("SSL_CERT_FILE", locations.files);
  prepare_variable("SSL_CERT_DIR", locations.dirs);
}

}  // namespace quaverlin::startup
