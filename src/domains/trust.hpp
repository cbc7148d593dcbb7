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
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::domains {

// Checked in this order.
const std::vector<std::filesystem::path>& linux_trust_anchors();
inline constexpr std::string_view resolved_drop_in = "/etc/systemd/resolved.conf.d/quaverlin-zorv.conf";

// An anchor holds exactly this CA certificate (PEM text): a CA made again
// since the machine trusted the old one is not trusted.
bool is_local_ca_trusted(std::string_view ca_pem);
// Any of the anchors exists (some CA of the program's was trusted once).
bool any_local_ca_anchor();
// The resolver drop-in names the local namespace.
bool check_dns_rule(const std::filesystem::path& drop_in = std::filesystem::path(resolved_drop_in));

// Where systemd-resolved shows that it answers this machine's lookups.
struct ResolverFiles {
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  std::filesystem::path resolved_socket = "/run/systemd/resolve/io.systemd.Resolve";
};
// systemd-resolved is the system's resolver: the first name server of
// resolv.conf is its stub, 127.0.0.53, and the service runs (its socket
// takes a connection). Needs neither elevation nor the network.
bool resolved_is_system_resolver(const ResolverFiles& files = {});
// Names under the namespace reach the local resolver: the drop-in names the
// namespace and systemd-resolved, which reads it, is the system's resolver.
// A drop-in alone (systemd-resolved missing or not in use) is not enough.
bool dns_configured(const std::filesystem::path& drop_in = std::filesystem::path(resolved_drop_in),
                    const ResolverFiles& files = {});

// The drop-in's text: the namespace routed to the local resolver's port.
std::string resolved_drop_in_text(std::uint16_t dns_port);

// The shell script that does what is asked (nothing when nothing is asked).
// The CA goes in as the text given, never read by root from the user's
// folder; the drop-in is written only where systemd-resolved is installed.
std::string privileged_setup_script(const std::optional<std::string>& ca_pem, bool dns, std::uint16_t dns_port);

struct PrivilegedSetupResult {
  bool ran = false;
  // When it could not run: the commands, for the user to run as root.
  std::string manual_steps;
};

// Runs the script through pkexec when a graphical session and pkexec are
// there; otherwise returns the steps unrun. A CA text that holds no
// certificate is refused (invalid operation).
Result<PrivilegedSetupResult> run_privileged_setup(const std::optional<std::string>& ca_pem, bool dns,
                                                   std::uint16_t dns_port);

}  // namespace quaverlin::domains
