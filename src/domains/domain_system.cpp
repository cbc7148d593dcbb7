/*
 * Joins the certificate authority, the DNS server and the reverse proxy, and orders their start
 * and stop. setup and start_if_configured both lead to start_servers, which starts DNS, builds a
 * TLS proxy from the CA and puts it in place of the previous one, at first the plain proxy made by
 * the constructor. Routes go into both the DNS table and the proxy, so they can be added before
 * any server runs. The methods here take proxy_mutex_ before they use the proxy or the noted port.
 */
#include "domains/domain_system.hpp"

#include <fmt/format.h>

#include "logging/logger.hpp"

namespace quaverlin::domains {

using error::AppError;

namespace {
std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::commands::domains"); }
}  // namespace

AppError DomainSystem::no_manager() const {
  if (load_error_.empty()) return AppError::internal("Certificate manager not initialized");
  return AppError::internal(fmt::format("Certificate manager not initialized: {}", load_error_));
}

DomainSystem::DomainSystem(boost::asio::io_context& io, const std::filesystem::path& data_dir, DomainPorts ports,
                           std::optional<NssDatabase> nss)
    : io_(io), ports_(std::move(ports)), nss_(std::move(nss)), proxy_(ReverseProxy::make_plain()) {
  // A failure does not throw; the object stays usable without a CA. Routes can still be kept,
  // setup, status and generate_certificate return the stored reason, and start_if_configured
  // returns false.
  auto manager = CertificateManager::load_or_create(data_dir);
  if (manager) {
    certificates_.emplace(std::move(*manager));
  } else {
    load_error_ = manager.error().text();
    logging::logger("quaverlin_lib::domain::ssl")->error("Failed to set up the local CA: {}", manager.error().display());
  }
}

DomainSystem::~DomainSystem() { stop(); }

Result<DomainStatus> DomainSystem::status(bool sandbox_available) const {
  if (!certificates_) return std::unexpected(no_manager());
  auto ca = certificates_->read_ca_cert();
  if (!ca) return std::unexpected(ca.error());
  DomainStatus s;
  s.ca_installed = certificates_->ca_cert_exists();
  s.ca_trusted = s.ca_installed && is_local_ca_trusted(*ca);
  s.dns_configured = dns_configured();
  s.nss_installed = nss_.holds(*ca);
  s.firefox_profiles_missing = nss_.firefox_profiles_missing(*ca);
  s.dns_server_running = dns_.running();
  {
    std::lock_guard lock(proxy_mutex_);
    // The constructor's plain proxy does not count as the HTTPS proxy, hence the is_tls test
    // beside running.
    s.proxy_running = proxy_ && proxy_->running() && proxy_->is_tls();
  }
  s.sandbox_available = sandbox_available;
  return s;
}

// Dereferences certificates_ unchecked, so callers must have made sure that there is a CA, as both
// do.
Result<void> DomainSystem::start_servers() {
  // Starting a running resolver succeeds without effect, so a repeated set-up keeps it and
  // replaces only the proxy.
  if (auto started = dns_.start(io_, ports_.dns); !started) return started;
  log()->info("Started DNS server");
  auto cert = certificates_->read_ca_cert();
  if (!cert) return std::unexpected(cert.error());
  auto key = certificates_->read_ca_key();
  if (!key) return std::unexpected(key.error());
  auto fresh = ReverseProxy::make_tls(*cert, *key);
  if (!fresh) return std::unexpected(fresh.error());
  // Reading the CA and making the proxy can fail and come before this point, so such a failure
  // leaves the old proxy serving. The lock is then held from the copying of the routes to the
  // start, or a route added in between would go to the old proxy and be lost.
  std::lock_guard lock(proxy_mutex_);
  // The running environments keep their names: the new proxy takes over the
  // old one's routes. The old listener closes before the new one binds.
  if (proxy_) {
    for (const auto& route : proxy_->list_routes()) (*fresh)->add_route(route.subdomain, route.target_host, route.target_port);
    proxy_->stop();
    forget_served_port();
  }
  proxy_ = std::move(*fresh);
  // When this fails, the new proxy stays in place, stopped but holding the routes, and noted_port_
  // stays 0. A later attempt copies the routes from it.
  if (auto started = proxy_->start(io_, ports_.proxy); !started) return started;
  // Every address handed out (a session's record as the front end lists it,
  // the values a session's programs are given) names the port taken.
  noted_port_ = proxy_->port();
  note_serving_proxy_port(noted_port_);
  log()->info("Started HTTPS reverse proxy");
  return {};
}

Result<DomainStatus> DomainSystem::setup(bool sandbox_available, std::string* manual_steps) {
  if (!certificates_) return std::unexpected(no_manager());
  auto ca = certificates_->read_ca_cert();
  if (!ca) return std::unexpected(ca.error());
  // Both needs are found out first, so one privileged run covers them, and a repeated set-up with
  // nothing missing asks for no elevation. In that case manual_steps is left untouched.
  const bool trust_ca = !is_local_ca_trusted(*ca);
  const bool add_dns = !dns_configured();
  if (trust_ca || add_dns) {
    auto done = run_privileged_setup(trust_ca ? std::optional(*ca) : std::nullopt, add_dns, ports_.dns);
    if (!done) return std::unexpected(done.error());
    if (manual_steps) *manual_steps = done->manual_steps;
    log()->info("Privileged setup complete (ca={}, dns={}, port=false, sandbox_user=false)", trust_ca, add_dns);
  }
  // The user's own browsers' database needs no elevation; without certutil
  // the status says that it does not hold the CA.
  if (const auto& db = nss_.database()) {
    // Three outcomes: an error, false when certutil is absent, and true otherwise. None of them
    // stops the set-up; the servers start regardless.
    auto added = nss_.add_if_missing(*ca);
    if (!added) {
      log()->warn("Could not add the local CA to {}: {}", db->dir.string(), added.error().display());
    } else if (!*added) {
      log()->info("certutil is not installed: the local CA is not added to {}", db->dir.string());
    }
  }
  if (auto started = start_servers(); !started) return std::unexpected(started.error());
  return status(sandbox_available);
}

// False means not set up, which includes a CA that cannot be read or is not trusted; an error
// means that it was set up but a server did not start. Nothing here elevates or changes the trust.
Result<bool> DomainSystem::start_if_configured() {
  if (!certificates_ || !certificates_->ca_cert_exists()) return false;
  auto ca = certificates_->read_ca_cert();
  if (!ca || !is_local_ca_trusted(*ca)) return false;
  if (auto started = start_servers(); !started) return std::unexpected(started.error());
  return true;
}

// The resolver is stopped before the lock is taken, so route calls are not held up by its wait.
// The proxy object and the DNS table stay, and the routes with them.
void DomainSystem::stop() {
  dns_.stop();
  std::lock_guard lock(proxy_mutex_);
  if (proxy_) proxy_->stop();
  forget_served_port();
}

// Zero marks that nothing is noted, so a second stop does not give up a port twice.
void DomainSystem::forget_served_port() {
  if (noted_port_ != 0) forget_serving_proxy_port(noted_port_);
  noted_port_ = 0;
}

void DomainSystem::add_route(const std::string& subdomain, const std::string& target_host, std::uint16_t target_port) {
  // The name leads to the proxy, whatever the target: only the proxy
  // answers it, with the name's certificate, and it alone dials the target.
  dns_.add_route(subdomain);
  {
    std::lock_guard lock(proxy_mutex_);
    if (proxy_) proxy_->add_route(subdomain, target_host, target_port);
  }
  log()->info("Added domain route: {}.zorv -> {}:{}", subdomain, target_host, target_port);
}

std::vector<DomainRouteInfo> DomainSystem::list_routes() const {
  std::lock_guard lock(proxy_mutex_);
  return proxy_ ? proxy_->list_routes() : std::vector<DomainRouteInfo>{};
}

void DomainSystem::remove_route(const std::string& subdomain) {
  dns_.remove_route(subdomain);
  {
    std::lock_guard lock(proxy_mutex_);
    if (proxy_) proxy_->remove_route(subdomain);
  }
  log()->info("Removed domain route: {}.zorv", subdomain);
}

void DomainSystem::remove_route_to(const std::string& subdomain, std::uint16_t target_port) {
  std::lock_guard lock(proxy_mutex_);
  // The proxy decides, as the DNS table knows names but no targets. If a session on port 3000 ends
  // after the name was led to 4000, the call with 3000 gets false and both entries stay. Without a
  // proxy the DNS name is simply removed.
  if (proxy_ && !proxy_->remove_route_unless_led_elsewhere(subdomain, target_port)) {
    log()->info("Kept domain route of {}.zorv: it leads to another port than {}", subdomain, target_port);
    return;
  }
  dns_.remove_route(subdomain);
  log()->info("Removed domain route: {}.zorv", subdomain);
}

bool DomainSystem::proxy_serving() const {
  std::lock_guard lock(proxy_mutex_);
  return proxy_ && proxy_->running() && proxy_->is_tls();
}

Result<CertificateInfo> DomainSystem::generate_certificate(const std::vector<std::string>& domains) const {
  if (!certificates_) return std::unexpected(no_manager());
  auto issued = certificates_->get_or_issue(domains);
  if (!issued) return std::unexpected(issued.error());
  // Returns the paths of the certificate and key files, not their contents, with the domains as
  // the caller gave them.
  return CertificateInfo{domains, issued->cert_path.string(), issued->key_path.string()};
}

}  // namespace quaverlin::domains
