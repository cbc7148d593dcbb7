#include "wiki/wiki_source.hpp"

#include <fmt/format.h>

#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "environment/repository.hpp"
#include "forge/remote_url.hpp"
#include "text/utf8.hpp"
#include "wiki/git_wiki_mirror.hpp"

namespace quaverlin::wiki {
using config_records::ForgeType;

Result<WikiSource> resolve_wiki_source(const db::Pool& pool, const std::string& project_id,
                                          const std::string& source) {
  auto project = db::fetch_project(pool, project_id);
  if (!project) return fail(project.error());
  if (source == "confluence" || source == "taiga") {
    return fail(AppError::invalid_operation(
        fmt::format("The {} wiki cannot be read by this build of Quaverlin.", source == "taiga" ? "Taiga" : "Confluence")));
  }
  if (!source.empty() && source != "git") {
    return fail(AppError::invalid_operation(
        fmt::format("Unknown wiki source: '{}'. Use 'git', 'confluence', or 'taiga'.", source)));
  }
  auto repo = environment::open_repository(project->path);
  if (!repo) return fail(AppError::git(fmt::format("Failed to open repo: {}", repo.error().display())));
  const auto origin = environment::get_origin_url(repo->get());
  const auto info = origin ? forge::parse_forge_remote_url(*origin) : std::nullopt;
  if (!info) return fail(AppError::forge("No hosting provider detected for this project."));
  std::optional<db::ForgeToken> account;
  if (project->forge_token_id) {
    auto stored = db::get_forge_token(pool, *project->forge_token_id);
    if (!stored) return fail(stored.error());
    account = std::move(*stored);
  }
  if (!account) {
    auto listed = db::fetch_forge_tokens_by_hostname(pool, info->hostname);
    if (!listed) return fail(listed.error());
    if (listed->empty()) {
      return fail(AppError::forge(
          fmt::format("No account saved for {}. Add one in Settings > Accounts.", info->hostname)));
    }
    account = std::move(listed->front());
  }
  if (info->forge_type == ForgeType::gitlab) {
    GitLabWikiClient client{info->hostname, info->owner, info->repo, std::nullopt, account->refresh_token.has_value()};
    // A token goes only to the host of its own account.
    if (text::lowercase_unicode(account->hostname) == text::lowercase_unicode(info->hostname)) {
      client.token = account->token;
    }
    return client;
  }
  // A token goes only to the host of its own account: an account of another
  // host reads the wiki without one.
  auto out = git_wiki_of_origin(*origin, GitWikiAccount{account->hostname, account->token,
                                                        account->refresh_token.has_value()});
  if (!out) return fail(AppError::forge("No hosting provider detected for this project."));
  return WikiSource(std::move(*out));
}

}  // namespace quaverlin::wiki
