#pragma once
// A certificate authority made for one test server, and the server's
// certificate it signs for several host names (each a loopback or private
// address, "localhost" or a name under it, or a name under ".zorv"). The
// authority's certificate is written as PEM to `ca_file()`, for
// SSL_CERT_FILE or the test hooks of the HTTP layers. Each authority is
// named apart from every other (unless the caller names it), so one trust
// file can hold several side by side.

#include <filesystem>
#include <string>
#include <vector>

namespace quaverlin::testing {

class TestAuthority {
 public:
  // `ca_name` is the authority's common name; empty: one of its own.
  TestAuthority(const std::filesystem::path& ca_file, const std::vector<std::string>& names,
                const std::string& ca_name = "");
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }
  [[nodiscard]] const std::string& ca_name() const { return ca_name_; }
  [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }
  // The server's certificate and its private key (PEM).
  [[nodiscard]] const std::string& cert_pem() const { return cert_pem_; }
  [[nodiscard]] const std::string& key_pem() const { return key_pem_; }

 private:
  std::filesystem::path ca_file_;
  std::string ca_name_;
  std::string ca_pem_;
  std::string cert_pem_;
  std::string key_pem_;
};

}  // namespace quaverlin::testing
