/*
 * Reads the machine's trust and resolver state from files and one socket probe, and changes that
 * state through a single generated shell script. On the read side a missing, unreadable or
 * oversized file counts as empty text, so the checks answer no instead of failing. On the write
 * side the CA is validated, the script is built, and the same text is either handed to pkexec or
 * returned for the user. Checks and script have to agree on the paths and on the "~zorv" marker.
 */
#include "domains/trust.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "domains/certificates.hpp"
#include "logging/logger.hpp"
#include "platform/executables.hpp"
#include "platform/process.hpp"
#include "text/shell_quote.hpp"

namespace quaverlin::domains {

namespace fs = std::filesystem;
using error::AppError;

const std::vector<fs::path>& linux_trust_anchors() {
  // The last entry is the path the setup script writes (system_anchor). The two must stay equal,
  // or is_local_ca_trusted would not look where the script installs.
  static const std::vector<fs::path> anchors{"/etc/ca-certificates/trust-source/anchors/quaverlin-ca.crt",
                                             "/etc/pki/ca-trust/source/anchors/quaverlin-ca.crt",
                                             "/usr/local/share/ca-certificates/quaverlin-ca.crt"};
  return anchors;
}

namespace {

// A small file's bytes, as certificates and resolver settings are; empty
// when it cannot be read or is larger than any of them.
std::string small_file_bytes(const fs::path& file) {
  constexpr std::uintmax_t limit = 64 * 1024;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > limit) return {};
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first name server resolv.conf lists, which glibc asks first.
std::string first_name_server(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string keyword;
    std::string server;
    // Both words must be present, so a bare "nameserver" line is passed over, as is a commented
    // one, whose first word differs.
    if (words >> keyword >> server && keyword == "nameserver") return server;
  }
  return {};
}

// Something listens on the Unix socket at `path`.
bool socket_accepts(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The strict bound keeps one zero byte of sun_path as the terminator; a longer path would
  // overrun the array in the copy below.
  if (text.empty() || text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting is the test, not the file's presence, because a socket file can outlive the process
  // that bound it.
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// The PEM text with LF line ends, for a script a user may copy.
std::string lf_lines(std::string_view pem) {
  std::string out;
  for (char c : pem) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

constexpr std::string_view system_anchor = "/usr/local/share/ca-certificates/quaverlin-ca.crt";

}  // namespace

bool is_local_ca_trusted(std::string_view ca_pem) {
  auto ours = parse_certificates_pem(ca_pem);
  // Just the first certificate is compared below, so a text with none or several answers false
  // instead of letting one speak for the rest.
  if (!ours || ours->size() != 1) return false;
  for (const auto& anchor : linux_trust_anchors()) {
    const std::string text = small_file_bytes(anchor);
    if (!text.empty() && pem_holds_certificate(text, ours->front().get())) return true;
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
  return small_file_bytes(drop_in).find("~zorv") != std::string::npos;
}

bool resolved_is_system_resolver(const ResolverFiles& files) {
  return first_name_server(small_file_bytes(files.resolv_conf)) == "127.0.0.53" &&
         socket_accepts(files.resolved_socket);
}

bool dns_configured(const fs::path& drop_in, const ResolverFiles& files) {
  return check_dns_rule(drop_in) && resolved_is_system_resolver(files);
}

std::string resolved_drop_in_text(std::uint16_t dns_port) {
  // The tilde makes this a routing-only domain: systemd-resolved sends names under zorv to this
  // server but does not use zorv as a search suffix. check_dns_rule looks for the same "~zorv", so
  // the two change together.
  return fmt::format("# Quaverlin local DNS\n[Resolve]\nDNS=127.0.0.1:{}\nDomains=~zorv\n", dns_port);
}

std::string privileged_setup_script(const std::optional<std::string>& ca_pem, bool dns, std::uint16_t dns_port) {
  std::string script;
  if (ca_pem) {
    script += "# CA Install\n";
    script += fmt::format("printf '%s' {} > {}\n", text::shell_quote(lf_lines(*ca_pem)), system_anchor);
    script += fmt::format("chmod 0644 {}\n", system_anchor);
    script += "update-ca-certificates\n";
  }
  if (dns) {
    // The service check comes before the directory and file are made, so a machine without it gets
    // no drop-in. The CA steps above have already run by then.
    script += "# DNS Config via systemd-resolved\n";
    // Without the service the drop-in would route nothing.
    script +=
        "systemctl cat systemd-resolved.service >/dev/null 2>&1 || { echo 'systemd-resolved is not installed: "
        "install it (package systemd-resolved), then set up local domains again' >&2; exit 1; }\n";
    script += "mkdir -p /etc/systemd/resolved.conf.d\n";
    script += fmt::format("printf '%s' {} > {}\n", text::shell_quote(resolved_drop_in_text(dns_port)), resolved_drop_in);
    script += "systemctl restart systemd-resolved\n";
  }
  return script;
}

Result<PrivilegedSetupResult> run_privileged_setup(const std::optional<std::string>& ca_pem, bool dns,
                                                   std::uint16_t dns_port) {
  if (ca_pem) {
    auto certs = parse_certificates_pem(*ca_pem);
    // Tested before the script is built, because privileged_setup_script embeds the text unparsed
    // and root would install it as a system anchor.
    if (!certs || certs->size() != 1) {
      return std::unexpected(AppError::invalid_operation("The CA to trust is not one certificate"));
    }
  }
  const std::string script = privileged_setup_script(ca_pem, dns, dns_port);
  // Nothing was asked for: ran stays false and manual_steps stays empty, which tells this apart
  // from a setup left for the user to run.
  if (script.empty()) return PrivilegedSetupResult{};
  const bool graphical = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  auto pkexec = platform::find_executable("pkexec");
  if (!graphical || !pkexec) {
    logging::logger("quaverlin_lib::domain::trust")
        ->info("Privileged setup needs elevation, which is not available here; it would run:\n{}", script);
    return PrivilegedSetupResult{false, script};
  }
  // With -e the shell stops at the first failing command, so a failed write or update gives a
  // nonzero exit and is reported below, not masked by a later step that succeeds.
  auto out = platform::run_process({.program = "pkexec", .args = {"/bin/sh", "-e", "-c", script}});
  if (!out) return std::unexpected(AppError::internal(fmt::format("Failed to run privileged setup: {}", out.error().text())));
  if (!out->success()) {
    return std::unexpected(AppError::internal(fmt::format("Privileged setup failed: {}", out->stderr_text)));
  }
  logging::logger("quaverlin_lib::domain::trust")->info("Completed batched privileged setup (Linux)");
  return PrivilegedSetupResult{true, ""};
}

}  // namespace quaverlin::domains
