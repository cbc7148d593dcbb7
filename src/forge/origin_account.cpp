#include "forge/origin_account.hpp"

#include <fmt/format.h>

#include "http_fetch/url_parts.hpp"
#include "logging/logger.hpp"

namespace quaverlin::forge {
namespace {

bool of_forge(const db::ForgeToken& account, config_records::ForgeType type) {
  const auto parsed = config_records::parse_forge_type(account.forge_type);
  return parsed && *parsed == type;
}

}  // namespace

Result<OriginAccounts> origin_accounts(const db::Pool& pool, const std::optional<std::string>& recorded_id,
                                       std::string_view host) {
  OriginAccounts out;
  if (recorded_id) {
    auto stored = db::get_forge_token(pool, *recorded_id);
    if (!stored) return fail(stored.error());
    // After the origin moved to another host, that host's own account is
    // looked for instead.
    if (*stored && http_fetch::same_host((*stored)->hostname, host)) {
      out.recorded = std::move(**stored);
    } else if (*stored) {
      logging::logger("quaverlin_lib::domain::git_provider")
          ->warn("origin account: the project names an account of {}, not of its origin host {}",
                 (*stored)->hostname, host);
    }
  }
  auto of_host = db::fetch_forge_tokens_by_hostname(pool, host);
  if (!of_host) return fail(of_host.error());
  out.of_host = std::move(*of_host);
  return out;
}

Result<db::ForgeToken> choose_origin_account(OriginAccounts accounts, config_records::ForgeType type,
                                             std::string_view host) {
  if (accounts.recorded && of_forge(*accounts.recorded, type)) return std::move(*accounts.recorded);
  for (auto& account : accounts.of_host) {
    // One whose secrets do not open cannot be used; the next one may.
    if (!account.secret_error && of_forge(account, type)) return std::move(account);
  }
  return fail(AppError::forge(fmt::format("No account saved for {}. Add one in Settings > Accounts.", host)));
}

}  // namespace quaverlin::forge
