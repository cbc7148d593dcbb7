#pragma once
// Whether the machine trusts the local CA and sends the namespace to the
// local resolver, and the one privileged step that puts both in place. On
// Linux that step copies the CA into the system trust anchors and adds a
// systemd-resolved drop-in, through pkexec; where no elevation is available
// (no pkexec, no desktop session) it runs nothing and says exactly what it
// would have run, for the user to run by hand.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::domains {

// Checked in this order.
const std::vector<std::filesystem::path>& linux_trust_anchors();
inline constexpr std::string_view resolved_drop_in = "/etc/systemd/resolved.conf.d/quaverlin-zorv.conf";

// An anchor holds exactly this CA certificate: a CA made again since the
// machine trusted the old one is not trusted.
bool is_local_ca_trusted(const std::filesystem::path& ca_cert);
// Any of the anchors exists (some CA of the program's was trusted once).
bool any_local_ca_anchor();
// The resolver drop-in names the local namespace.
bool check_dns_rule(const std::filesystem::path& drop_in = std::filesystem::path(resolved_drop_in));

// The drop-in's text: the namespace routed to the local resolver's port.
std::string resolved_drop_in_text(std::uint16_t dns_port);

// The shell script that does what is asked (nothing when nothing is asked).
std::string privileged_setup_script(const std::optional<std::filesystem::path>& ca_cert, bool dns,
                                    std::uint16_t dns_port);

struct PrivilegedSetupResult {
  bool ran = false;
  // When it could not run: the commands, for the user to run as root.
  std::string manual_steps;
};

// Runs the script through pkexec when a graphical session and pkexec are
// there; otherwise returns the steps unrun. A CA path that does not exist is
// a not-found error.
Result<PrivilegedSetupResult> run_privileged_setup(const std::optional<std::filesystem::path>& ca_cert, bool dns,
                                                   std::uint16_t dns_port);

}  // namespace quaverlin::domains
