#include "domains/trust.hpp"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "platform/executables.hpp"
#include "platform/process.hpp"
#include "text/shell_quote.hpp"

namespace quaverlin::domains {

namespace fs = std::filesystem;
using error::AppError;

namespace {


}  // namespace

const std::vector<fs::path>& linux_trust_anchors() {
  static const std::vector<fs::path> anchors{"/etc/ca-certificates/trust-source/anchors/quaverlin-ca.crt",
                                             "/etc/pki/ca-trust/source/anchors/quaverlin-ca.crt",
                                             "/usr/local/share/ca-certificates/quaverlin-ca.crt"};
  return anchors;
}

namespace {

// A certificate file's bytes, small as certificates are; empty when it
// cannot be read or is larger than any certificate.
std::string certificate_bytes(const fs::path& file) {
  constexpr std::uintmax_t limit = 64 * 1024;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > limit) return {};
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

bool is_local_ca_trusted(const fs::path& ca_cert) {
  const std::string ours = certificate_bytes(ca_cert);
  if (ours.empty()) return false;
  for (const auto& anchor : linux_trust_anchors()) {
    if (certificate_bytes(anchor) == ours) return true;
  }
  return false;
}

bool any_local_ca_anchor() {
  std::error_code ec;
  for (const auto& anchor : linux_trust_anchors()) {
    if (fs::exists(anchor, ec)) return true;
  }
  return false;
}

bool check_dns_rule(const fs::path& drop_in) {
  std::ifstream in(drop_in);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find("~zorv") != std::string::npos;
}

std::string resolved_drop_in_text(std::uint16_t dns_port) {
  return fmt::format("# Quaverlin local DNS\n[Resolve]\nDNS=127.0.0.1:{}\nDomains=~zorv\n", dns_port);
}

std::string privileged_setup_script(const std::optional<fs::path>& ca_cert, bool dns, std::uint16_t dns_port) {
  std::string script;
  if (ca_cert) {
    script += "# CA Install\n";
    script += fmt::format("install -m 0644 {} /usr/local/share/ca-certificates/quaverlin-ca.crt\n",
                          text::shell_quote(ca_cert->string()));
    script += "update-ca-certificates\n";
  }
  if (dns) {
    script += "# DNS Config via systemd-resolved\n";
    script += "mkdir -p /etc/systemd/resolved.conf.d\n";
    script += fmt::format("printf '%s' {} > {}\n", text::shell_quote(resolved_drop_in_text(dns_port)), resolved_drop_in);
    script += "systemctl restart systemd-resolved\n";
  }
  return script;
}

Result<PrivilegedSetupResult> run_privileged_setup(const std::optional<fs::path>& ca_cert, bool dns,
                                                   std::uint16_t dns_port) {
  std::error_code ec;
  if (ca_cert && !fs::exists(*ca_cert, ec)) {
    return std::unexpected(AppError::not_found(fmt::format("CA certificate not found: \"{}\"", ca_cert->string())));
  }
  const std::string script = privileged_setup_script(ca_cert, dns, dns_port);
  if (script.empty()) return PrivilegedSetupResult{};
  const bool graphical = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  auto pkexec = platform::find_executable("pkexec");
  if (!graphical || !pkexec) {
    logging::logger("quaverlin_lib::domain::trust")
        ->info("Privileged setup needs elevation, which is not available here; it would run:\n{}", script);
    return PrivilegedSetupResult{false, script};
  }
  auto out = platform::run_process({.program = "pkexec", .args = {"/bin/sh", "-e", "-c", script}});
  if (!out) return std::unexpected(AppError::internal(fmt::format("Failed to run privileged setup: {}", out.error().text())));
  if (!out->success()) {
    return std::unexpected(AppError::internal(fmt::format("Privileged setup failed: {}", out->stderr_text)));
  }
  logging::logger("quaverlin_lib::domain::trust")->info("Completed batched privileged setup (Linux)");
  return PrivilegedSetupResult{true, ""};
}

}  // namespace quaverlin::domains
