#include "forge/origin_account.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "forge/account_site.hpp"
#include "forge/remote_url.hpp"
#include "http_fetch/url_parts.hpp"
#include "logging/logger.hpp"

namespace quaverlin::forge {
namespace {

bool of_forge(const db::ForgeToken& account, config_records::ForgeType type) {
  const auto parsed = config_records::parse_forge_type(account.forge_type);
  return parsed && *parsed == type;
}

std::size_t prefix_length(const db::ForgeToken& account) { return site_of(account.hostname).prefix.size(); }

bool is_forge_account(const db::ForgeToken& account) {
  return config_records::parse_forge_type(account.forge_type).has_value();
}

// Longest prefix first, then by label.
void sort_sites(std::vector<db::ForgeToken>& accounts) {
  std::stable_sort(accounts.begin(), accounts.end(), [](const auto& a, const auto& b) {
    if (prefix_length(a) != prefix_length(b)) return prefix_length(a) > prefix_length(b);
    return a.label < b.label;
  });
}

// The accounts saved for the host name of an SSH origin with a port
// ("code.corp:8443" for git@code.corp:team/app), when the host's own have no
// forge account: the forge's web API has a port the SSH address does not
// carry. Forge accounts on one port serve; on several ports none does, and
// `undecided` says why: which forge the origin is on is not guessed.
Result<void> take_accounts_on_a_port(const db::Pool& pool, std::string_view host, OriginAccounts& out) {
  auto on_ports = db::fetch_forge_tokens_on_host_ports(pool, host);
  if (!on_ports) return fail(on_ports.error());
  std::erase_if(*on_ports, [&](const db::ForgeToken& account) { return !site_on_host_name(account.hostname, host); });
  std::vector<std::string> sites;  // per port, the site of its first forge account, as saved
  for (const auto& account : *on_ports) {
    if (!is_forge_account(account)) continue;
    const std::string_view site = site_of(account.hostname).host;
    if (std::none_of(sites.begin(), sites.end(),
                     [&](const std::string& seen) { return split_port(seen).port == split_port(site).port; })) {
      sites.emplace_back(site);
    }
  }
  if (sites.empty()) return {};
  if (sites.size() > 1) {
    out.undecided = fmt::format(
        "Accounts are saved for {} on several ports ({}), and the SSH origin does not say which of them serves it, "
        "so none is used. Keep the account of one port only, or set origin to the forge's https:// address.",
        host, fmt::join(sites, ", "));
    // The project's own account still serves; without one this is the answer.
    if (!out.recorded) {
      logging::logger("quaverlin_lib::domain::git_provider")->warn("origin account: {}", *out.undecided);
    }
    return {};
  }
  const std::string port(split_port(sites.front()).port);
  // A tracker's account on another port of the host is no part of this forge.
  std::erase_if(*on_ports, [&](const db::ForgeToken& account) {
    return split_port(site_of(account.hostname).host).port != port;
  });
  sort_sites(*on_ports);
  for (auto& account : *on_ports) out.of_host.push_back(std::move(account));
  return {};
}

}  // namespace

bool account_may_serve_origin(std::string_view account_host, std::string_view host, std::string_view origin_url) {
  // Without the origin's URL, only the host's own accounts (no prefix).
  if (origin_url.empty()) return http_fetch::same_host(account_host, host);
  const auto web_path = remote_web_path(origin_url);
  const std::optional<std::string_view> path = web_path ? std::optional<std::string_view>(*web_path) : std::nullopt;
  if (site_serves_origin(account_host, host, path)) return true;
  return is_ssh_remote_url(origin_url) && site_on_host_name(account_host, host);
}

Result<OriginAccounts> origin_accounts(const db::Pool& pool, const std::optional<std::string>& recorded_id,
                                       std::string_view host, std::string_view origin_url) {
  OriginAccounts out;
  if (recorded_id) {
    auto stored = db::get_forge_token(pool, *recorded_id);
    if (!stored) return fail(stored.error());
    // After the origin moved to another host, that host's own account is
    // looked for instead. The project's own account with a port serves an
    // SSH origin on its host name, whatever else is saved there: it was
    // chosen for the project, not guessed.
    if (*stored && account_may_serve_origin((*stored)->hostname, host, origin_url)) {
      out.recorded = std::move(**stored);
    } else if (*stored) {
      logging::logger("quaverlin_lib::domain::git_provider")
          ->warn("origin account: the project names an account of {}, not of its origin host {}",
                 (*stored)->hostname, host);
    }
  }
  auto of_host = db::fetch_forge_tokens_by_hostname(pool, host);
  if (!of_host) return fail(of_host.error());
  if (!origin_url.empty()) {
    // The accounts of a site under a path of the host, longest prefix first.
    auto under = db::fetch_forge_tokens_under_host(pool, host);
    if (!under) return fail(under.error());
    for (auto& account : *under) {
      if (prefix_length(account) > 0 && account_may_serve_origin(account.hostname, host, origin_url)) {
        out.of_host.push_back(std::move(account));
      }
    }
    sort_sites(out.of_host);
  }
  for (auto& account : *of_host) out.of_host.push_back(std::move(account));
  // The accounts saved for the host itself come first; only without a forge
  // account among them do those saved with a port serve an SSH origin.
  if (is_ssh_remote_url(origin_url) && std::none_of(out.of_host.begin(), out.of_host.end(), is_forge_account)) {
    if (auto taken = take_accounts_on_a_port(pool, host, out); !taken) return fail(taken.error());
  }
  return out;
}

Result<db::ForgeToken> choose_origin_account(OriginAccounts accounts, config_records::ForgeType type,
                                             std::string_view host) {
  // One whose secrets do not open cannot be used; the next one may.
  const auto usable = std::find_if(accounts.of_host.begin(), accounts.of_host.end(), [&](const db::ForgeToken& account) {
    return !account.secret_error && of_forge(account, type);
  });
  if (accounts.recorded && of_forge(*accounts.recorded, type) &&
      (usable == accounts.of_host.end() || prefix_length(*accounts.recorded) >= prefix_length(*usable))) {
    return std::move(*accounts.recorded);
  }
  if (usable != accounts.of_host.end()) return std::move(*usable);
  if (accounts.undecided) return fail(AppError::forge(*accounts.undecided));
  return fail(AppError::forge(fmt::format("No account saved for {}. Add one in Settings > Accounts.", host)));
}

}  // namespace quaverlin::forge
