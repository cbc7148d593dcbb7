#pragma once
// The certificate locations for the libraries that read SSL_CERT_FILE and
// SSL_CERT_DIR (and for the children that inherit them): set to the
// standard bundle and folder of this system when those exist, unless the
// variable already names an existing path. Run before any other thread
// starts: it changes the process environment.

#include <filesystem>
#include <span>

namespace quaverlin::startup {

struct CertificateLocations {
  std::span<const std::filesystem::path> files;  // bundles, in order of preference
  std::span<const std::filesystem::path> dirs;   // hashed certificate folders
};

// The TLS library's own default paths first, then the usual places of the
// common distributions.
CertificateLocations standard_certificate_locations();

void prepare_certificate_environment(const CertificateLocations& locations = standard_certificate_locations());

}  // namespace quaverlin::startup
