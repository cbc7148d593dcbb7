#include "forge/origin_account.hpp"

#include <algorithm>

#include <fmt/format.h>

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

}  // namespace

Result<OriginAccounts> origin_accounts(const db::Pool& pool, const std::optional<std::string>& recorded_id,
                                       std::string_view host, std::string_view origin_url) {
  const auto web_path = remote_web_path(origin_url);
  const std::optional<std::string_view> path = web_path ? std::optional<std::string_view>(*web_path) : std::nullopt;
  // Without the origin's URL, only the host's own accounts (no prefix).
  const auto serves = [&](const db::ForgeToken& account) {
    return origin_url.empty() ? http_fetch::same_host(account.hostname, host)
                              : site_serves_origin(account.hostname, host, path);
  };
  OriginAccounts out;
  if (recorded_id) {
    auto stored = db::get_forge_token(pool, *recorded_id);
    if (!stored) return fail(stored.error());
    // After the origin moved to another host, that host's own account is
    // looked for instead.
    if (*stored && serves(**stored)) {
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
      if (prefix_length(account) > 0 && serves(account)) out.of_host.push_back(std::move(account));
    }
    std::stable_sort(out.of_host.begin(), out.of_host.end(), [](const auto& a, const auto& b) {
      if (prefix_length(a) != prefix_length(b)) return prefix_length(a) > prefix_length(b);
      return a.label < b.label;
    });
  }
  for (auto& account : *of_host) out.of_host.push_back(std::move(account));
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
  return fail(AppError::forge(fmt::format("No account saved for {}. Add one in Settings > Accounts.", host)));
}

}  // namespace quaverlin::forge
