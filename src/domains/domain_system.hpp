#pragma once
// The local domain system as one object: the certificate authority, the
// resolver and the HTTPS reverse proxy, with the bodies of the domain
// commands (set-up, status, routes, certificates) and the start at
// application start-up.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "domains/certificate_manager.hpp"
#include "domains/dns_server.hpp"
#include "domains/nss_trust.hpp"
#include "domains/nss_trust_memo.hpp"
#include "domains/proxy_routes.hpp"
#include "domains/reverse_proxy.hpp"
#include "domains/session_address.hpp"
#include "domains/trust.hpp"
#include "error/app_error.hpp"

namespace quaverlin::domains {

struct DomainStatus {
  bool ca_installed = false;
  bool ca_trusted = false;
  bool dns_configured = false;
  bool dns_server_running = false;
  bool proxy_running = false;
  bool port_configured = true;
  // The user's NSS database (Chrome, Chromium) holds the CA; false where
  // certutil is not installed, and browsers may then not trust the names.
  bool nss_installed = false;
  // The folders of Firefox's profiles whose own database does not hold the
  // CA (all of them where certutil is not installed): Firefox may not trust
  // the names there.
  std::vector<std::string> firefox_profiles_missing;
  bool sandbox_available = false;
  // After a set-up that could not elevate: the commands it would have run,
  // for the user to run as root.
  std::optional<std::string> manual_steps;
};

struct CertificateInfo {
  std::vector<std::string> domains;
  std::string cert_path;
  std::string key_path;
};

struct DomainPorts {
  std::uint16_t dns = default_dns_port;
  std::vector<std::uint16_t> proxy = default_proxy_ports();
};

class DomainSystem {
 public:
  // Loads or creates the CA in `data_dir`; a CA that cannot be made or
  // loaded leaves the system without one ("Certificate manager not
  // initialized", followed by the reason). `nss` is the user's NSS database
  // the CA is added to and looked for in.
  DomainSystem(boost::asio::io_context& io, const std::filesystem::path& data_dir, DomainPorts ports = {},
               std::optional<NssDatabase> nss = user_nss_database());
  DomainSystem(const DomainSystem&) = delete;
  DomainSystem& operator=(const DomainSystem&) = delete;
  // Stops the servers: the session addresses no longer name the proxy's port.
  ~DomainSystem();

  // What the user's "set up" does: the privileged steps still missing (or
  // the commands to run by hand, in `manual_steps`), the CA into the user's
  // NSS database where certutil is installed, then the resolver and a fresh
  // proxy. Not transactional: what succeeded stays.
  Result<DomainStatus> setup(bool sandbox_available, std::string* manual_steps = nullptr);
  // The status, without changing anything. Whether the NSS database holds
  // the CA is remembered until the database file changes (see NssTrustMemo).
  Result<DomainStatus> status(bool sandbox_available) const;
  // The next status asks certutil again, whether or not the database changed.
  void recheck_nss() const { nss_.forget(); }
  // Start-up: when the domain system was set up before (the CA exists and
  // the machine trusts it), starts the resolver and the proxy.
  Result<bool> start_if_configured();
  // Stops the resolver and the proxy (shutdown); routes are kept. No
  // session address names the stopped proxy's port any more.
  void stop();

  void add_route(const std::string& subdomain, const std::string& target_host, std::uint16_t target_port);
  [[nodiscard]] std::vector<DomainRouteInfo> list_routes() const;
  void remove_route(const std::string& subdomain);
  // Removes the name's routes only while they still lead to `target_port`:
  // a session removes its own route, never one that another holder of the
  // name put there since.
  void remove_route_to(const std::string& subdomain, std::uint16_t target_port);

  // Whether the HTTPS proxy runs and accepts connections.
  [[nodiscard]] bool proxy_serving() const;
  Result<CertificateInfo> generate_certificate(const std::vector<std::string>& domains) const;

  [[nodiscard]] DnsServer& dns() { return dns_; }
  [[nodiscard]] ReverseProxy* proxy() { return proxy_.get(); }
  [[nodiscard]] const CertificateManager* certificates() const { return certificates_ ? &*certificates_ : nullptr; }

 private:
  Result<void> start_servers();
  // With proxy_mutex_ held: the port noted for the session addresses is
  // given up, the proxy that took it having stopped.
  void forget_served_port();

  boost::asio::io_context& io_;
  DomainPorts ports_;
  [[nodiscard]] error::AppError no_manager() const;

  std::optional<CertificateManager> certificates_;
  // Why there is no CA, when there is none.
  std::string load_error_;
  NssTrustMemo nss_;
  DnsServer dns_;
  mutable std::mutex proxy_mutex_;
  std::unique_ptr<ReverseProxy> proxy_;
  // The port noted for the session addresses (note_serving_proxy_port) while
  // this system's proxy serves; 0 while it does not.
  std::uint16_t noted_port_ = 0;
};

}  // namespace quaverlin::domains
