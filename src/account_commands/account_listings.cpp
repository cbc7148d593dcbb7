#include "account_commands/account_listings.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "account_commands/forge_api_error.hpp"
#include "account_commands/listing_wire_records.hpp"
#include "account_commands/outside_requests.hpp"
#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "db/forge_tokens.hpp"
#include "forge/api_base.hpp"
#include "forge/error_messages.hpp"
#include "forge/oauth_refresh.hpp"
#include "forge/repo_records.hpp"
#include "json/parse.hpp"
#include "logging/logger.hpp"
#include "records/record.hpp"

namespace quaverlin::account_commands {
namespace {

using config_records::ForgeType;

constexpr std::uint32_t kPageSize = 50;
// A "next" chain longer than this is a loop, not a list.
constexpr int kMaxFollowedPages = 100;

template <class T>
Result<T> forge_json(ForgeType type, const std::string& url, Headers headers, std::string_view token) {
  auto answer = forge_get(type, url, std::move(headers), token);
  if (!answer) return fail(answer.error());
  auto decoded = records::from_json<T>(answer->body);
  if (!decoded) {
    return fail(AppError::forge("Failed to parse " + std::string(forge_display_name(type)) +
                                " response: " + decoded.error().to_string()));
  }
  return std::move(*decoded);
}

std::string page_query(std::uint32_t page) { return "&per_page=50&page=" + std::to_string(page); }

ForgeRepo from_github(forge::GitHubRepo repo) {
  return ForgeRepo{repo.full_name,
                   repo.owner.login,
                   repo.name,
                   repo.clone_url,
                   repo.description,
                   repo.default_branch.value_or("main"),
                   repo.is_private,
                   repo.updated_at.value_or("")};
}

ForgeRepo from_gitlab(GitLabListedProject project) {
  std::string owner = project.namespace_ref && project.namespace_ref->path ? *project.namespace_ref->path : "";
  return ForgeRepo{project.path_with_namespace,
                   std::move(owner),
                   project.name,
                   project.http_url_to_repo,
                   project.description,
                   project.default_branch.value_or("main"),
                   project.visibility != std::optional<std::string>("public"),
                   project.last_activity_at.value_or("")};
}

ForgeRepo from_bitbucket(BitbucketListedRepo repo) {
  std::string owner;
  if (repo.workspace && repo.workspace->slug) owner = *repo.workspace->slug;
  else owner = repo.full_name.substr(0, repo.full_name.find('/'));
  std::string clone_url;
  for (const auto& link : repo.links.clone) {
    if (link.name == std::optional<std::string>("https") && link.href) {
      clone_url = *link.href;
      break;
    }
  }
  if (clone_url.empty() && repo.links.html && repo.links.html->href) clone_url = *repo.links.html->href;
  return ForgeRepo{repo.full_name,
                   std::move(owner),
                   repo.name,
                   std::move(clone_url),
                   repo.description,
                   repo.mainbranch && repo.mainbranch->name ? *repo.mainbranch->name : "main",
                   repo.is_private,
                   repo.updated_on.value_or("")};
}

Result<std::vector<ForgeRepo>> list_github(const ForgeRepoListRequest& r) {
  const std::string base = forge::github_api_base(r.hostname);
  const bool searching = r.search && !r.search->empty();
  const bool in_workspace = r.workspace && r.workspace_is_personal;
  std::string url;
  if (searching) {
    const std::string scope = in_workspace ? std::string(*r.workspace_is_personal ? "user:" : "org:") +
                                                 forge::percent_encode(*r.workspace)
                                           : "user:@me";
    url = base + "/search/repositories?q=" + forge::percent_encode(*r.search) + "+" + scope + "&sort=updated" +
          page_query(r.page);
  } else if (in_workspace && *r.workspace_is_personal) {
    url = base + "/user/repos?sort=updated" + page_query(r.page) + "&affiliation=owner";
  } else if (in_workspace) {
    url = base + "/orgs/" + forge::percent_encode(*r.workspace) + "/repos?type=all&sort=updated" + page_query(r.page);
  } else {
    url = base + "/user/repos?sort=updated" + page_query(r.page) + "&affiliation=owner,collaborator,organization_member";
  }
  std::vector<forge::GitHubRepo> repos;
  if (searching) {
    auto found = forge_json<json::Value>(ForgeType::github, url, github_headers(r.token), r.token);
    if (!found) return fail(found.error());
    const json::Value* items = found->find("items");
    auto decoded = records::from_value<std::vector<forge::GitHubRepo>>(items ? *items : json::Value());
    if (!decoded) return fail(AppError::forge("Failed to parse GitHub response: " + decoded.error().to_string()));
    repos = std::move(*decoded);
  } else {
    auto listed = forge_json<std::vector<forge::GitHubRepo>>(ForgeType::github, url, github_headers(r.token), r.token);
    if (!listed) return fail(listed.error());
    repos = std::move(*listed);
  }
  std::vector<ForgeRepo> out;
  for (auto& repo : repos) out.push_back(from_github(std::move(repo)));
  return out;
}

Result<std::vector<ForgeRepo>> list_gitlab(const ForgeRepoListRequest& r) {
  const std::string base = forge::gitlab_api_base(r.hostname);
  const std::string paging = "order_by=updated_at" + page_query(r.page);
  std::string url;
  if (r.workspace && r.workspace_is_personal && *r.workspace_is_personal) {
    url = base + "/projects?owned=true&" + paging;
  } else if (r.workspace && r.workspace_is_personal) {
    url = base + "/groups/" + forge::percent_encode(*r.workspace) + "/projects?" + paging;
  } else {
    url = base + "/projects?membership=true&" + paging;
  }
  if (r.search && !r.search->empty()) url += "&search=" + forge::percent_encode(*r.search);
  auto listed = forge_json<std::vector<GitLabListedProject>>(ForgeType::gitlab, url,
                                                             gitlab_headers(r.token, r.is_oauth), r.token);
  if (!listed) return fail(listed.error());
  std::vector<ForgeRepo> out;
  for (auto& project : *listed) out.push_back(from_gitlab(std::move(project)));
  return out;
}

std::string bitbucket_repository_search_url(std::string_view workspace, std::uint64_t page,
                                            const std::optional<std::string>& search) {
  std::string url = forge::bitbucket_api_base() + "/2.0/repositories/" + forge::percent_encode(workspace) +
                    "?sort=-updated_on&pagelen=50&page=" + std::to_string(page);
  if (search && !search->empty()) url += "&q=name~" + forge::percent_encode("\"" + *search + "\"");
  return url;
}

Headers bitbucket_headers(const std::optional<std::string>& username, std::string_view token) {
  return {{"Authorization", forge::make_bitbucket_auth_header(username, token)}};
}

// The account's Bitbucket workspaces, each once, named by their detail.
Result<std::vector<ForgeWorkspace>> bitbucket_list_workspaces(const std::optional<std::string>& username,
                                                              const std::string& token) {
  const std::string base = forge::bitbucket_api_base();
  std::vector<BitbucketWorkspaceAccess> entries;
  std::string url = base + "/2.0/user/workspaces?pagelen=100";
  for (int pages = 0; pages < kMaxFollowedPages; ++pages) {
    auto page = forge_json<BitbucketWorkspacePage>(ForgeType::bitbucket, url, bitbucket_headers(username, token), token);
    if (!page) return fail(page.error());
    for (auto& entry : page->values) entries.push_back(std::move(entry));
    // The token goes only where the first page came from.
    if (!page->next || !page->next->starts_with(base + "/")) break;
    url = *page->next;
  }
  std::vector<ForgeWorkspace> out;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    const std::string& slug = entry.workspace.slug;
    if (!seen.insert(slug).second) continue;
    std::string name = entry.workspace.name.value_or(slug);
    auto detail = forge_json<BitbucketNamed>(ForgeType::bitbucket, base + "/2.0/workspaces/" + forge::percent_encode(slug),
                                             bitbucket_headers(username, token), token);
    if (detail) {
      name = detail->name.value_or(slug);
    } else {
      logging::logger("quaverlin_lib::forge::bitbucket")
          ->warn("Bitbucket workspace detail lookup failed for {}: {}", slug, detail.error().text());
    }
    out.push_back(ForgeWorkspace{slug, std::move(name), false});
  }
  return out;
}

Result<std::vector<ForgeRepo>> list_bitbucket(const ForgeRepoListRequest& r) {
  const Headers headers = bitbucket_headers(r.username, r.token);
  if (r.workspace) {
    auto page = forge_json<BitbucketRepoPage>(ForgeType::bitbucket,
                                              bitbucket_repository_search_url(*r.workspace, r.page, r.search), headers,
                                              r.token);
    if (!page) return fail(page.error());
    std::vector<ForgeRepo> out;
    for (auto& repo : page->values) out.push_back(from_bitbucket(std::move(repo)));
    return out;
  }
  auto workspaces = bitbucket_list_workspaces(r.username, r.token);
  if (!workspaces) return fail(workspaces.error());
  const std::uint64_t needed = static_cast<std::uint64_t>(r.page) * kPageSize;
  std::vector<ForgeRepo> merged;
  std::set<std::string> taken;
  for (const auto& workspace : *workspaces) {
    if (needed == 0) break;
    std::vector<BitbucketListedRepo> buffer;
    for (std::uint64_t n = 1; n <= kMaxFollowedPages; ++n) {
      auto page = forge_json<BitbucketRepoPage>(ForgeType::bitbucket,
                                                bitbucket_repository_search_url(workspace.slug, n, r.search), headers,
                                                r.token);
      if (!page) return fail(page.error());
      for (auto& repo : page->values) buffer.push_back(std::move(repo));
      if (!page->next || buffer.size() >= needed) break;
    }
    if (buffer.size() > needed) buffer.resize(needed);
    for (auto& repo : buffer) {
      if (!taken.insert(repo.full_name).second) continue;
      merged.push_back(from_bitbucket(std::move(repo)));
    }
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const ForgeRepo& a, const ForgeRepo& b) { return a.updated_at > b.updated_at; });
  const std::uint64_t skip = static_cast<std::uint64_t>(std::max<std::uint32_t>(r.page, 1) - 1) * kPageSize;
  if (skip >= merged.size()) return std::vector<ForgeRepo>{};
  const auto first = merged.begin() + static_cast<std::ptrdiff_t>(skip);
  const auto last = merged.size() - skip > kPageSize ? first + kPageSize : merged.end();
  return std::vector<ForgeRepo>(std::make_move_iterator(first), std::make_move_iterator(last));
}

// Reads the account, renewed when due, as a forge account.
struct ForgeAccount {
  forge::FreshForgeToken fresh;
  ForgeType type = ForgeType::github;
};
Result<ForgeAccount> forge_account(app::AppState& state, const std::string& token_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto fresh = forge::get_fresh_forge_token(*db, token_id, &state.events());
  if (!fresh) return fail(fresh.error());
  auto type = config_records::parse_forge_type(fresh->forge_type);
  if (!type) return fail(AppError::invalid_operation(type.error()));
  return ForgeAccount{std::move(*fresh), *type};
}

std::string taiga_api_base(const std::string& hostname) {
  if (hostname.starts_with("http")) {
    std::string base = hostname;
    while (base.ends_with('/')) base.pop_back();
    return base + "/api/v1";
  }
  return "https://" + hostname + "/api/v1";
}

Result<json::Value> taiga_get(const std::string& url, const std::string& token, std::string_view step) {
  auto response = send_account_request("GET", url,
                                       {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  if (!response) {
    return fail(AppError::forge("Taiga " + std::string(step) + " request failed: " +
                                without_secret(response.error().text(), token)));
  }
  if (response->status >= 400) {
    return fail(AppError::forge("Taiga " + std::string(step) + " failed: HTTP status " + response->status_text()));
  }
  auto parsed = json::parse(response->body);
  if (!parsed) return fail(AppError::forge("Taiga " + std::string(step) + " parse failed: " + parsed.error().to_string()));
  return std::move(*parsed);
}

}  // namespace

Result<std::vector<ForgeRepo>> forge_list_repositories(const ForgeRepoListRequest& request) {
  switch (request.forge_type) {
    case ForgeType::github: return list_github(request);
    case ForgeType::gitlab: return list_gitlab(request);
    case ForgeType::bitbucket: return list_bitbucket(request);
  }
  return std::vector<ForgeRepo>{};
}

Result<std::vector<ForgeWorkspace>> forge_list_workspaces(ForgeType forge_type, const std::string& hostname,
                                                          const std::string& token,
                                                          const std::optional<std::string>& username, bool is_oauth) {
  std::vector<ForgeWorkspace> out;
  if (forge_type == ForgeType::bitbucket) return bitbucket_list_workspaces(username, token);
  if (forge_type == ForgeType::github) {
    const std::string base = forge::github_api_base(hostname);
    auto user = forge_get(ForgeType::github, base + "/user", github_headers(token), token);
    if (!user) return fail(user.error());
    auto me = records::from_json<GitHubLogin>(user->body);
    if (!me) return fail(AppError::forge("Failed to parse GitHub user: " + me.error().to_string()));
    std::set<std::string> seen{me->login};
    out.push_back(ForgeWorkspace{me->login, me->login, true});
    auto add = [&](const std::string& login) {
      if (seen.insert(login).second) out.push_back(ForgeWorkspace{login, login, false});
    };
    if (auto orgs = forge_json<std::vector<GitHubLogin>>(ForgeType::github, base + "/user/orgs?per_page=100",
                                                         github_headers(token), token)) {
      for (const auto& org : *orgs) add(org.login);
    }
    if (auto repos = forge_json<std::vector<GitHubOwnedRepo>>(
            ForgeType::github, base + "/user/repos?affiliation=organization_member&per_page=100&sort=updated",
            github_headers(token), token)) {
      for (const auto& repo : *repos) {
        if (repo.owner) add(repo.owner->login);
      }
    }
    return out;
  }
  const std::string base = forge::gitlab_api_base(hostname);
  auto user = forge_get(ForgeType::gitlab, base + "/user", gitlab_headers(token, is_oauth), token);
  if (!user) return fail(user.error());
  auto me = records::from_json<GitLabUserName>(user->body);
  if (!me) return fail(AppError::forge("Failed to parse GitLab user: " + me.error().to_string()));
  out.push_back(ForgeWorkspace{me->username, me->username, true});
  auto groups = send_account_request("GET", base + "/groups?min_access_level=10&per_page=100",
                                     gitlab_headers(token, is_oauth));
  if (!groups) return fail(AppError::forge("GitLab API request failed: " + without_secret(groups.error().text(), token)));
  if (!groups->ok()) return out;
  if (auto listed = records::from_json<std::vector<GitLabGroup>>(groups->body)) {
    for (const auto& group : *listed) out.push_back(ForgeWorkspace{group.path, group.name, false});
  }
  return out;
}

std::vector<TaigaProject> collect_taiga_projects(const json::Array& items) {
  std::vector<TaigaProject> out;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const json::Value* id = item.find("id");
    const json::Value* name = item.find("name");
    if (id == nullptr || name == nullptr || !name->is_string()) continue;
    std::string decimal;
    if (id->kind() == json::Kind::negative_integer) {
      decimal = std::to_string(id->as_negative());
    } else if (id->kind() == json::Kind::unsigned_integer &&
               id->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      decimal = std::to_string(id->as_unsigned());
    } else {
      continue;
    }
    out.push_back(TaigaProject{std::move(decimal), name->as_string()});
  }
  return out;
}

Result<std::vector<ForgeRepo>> list_forge_repos(app::AppState& state, std::string token_id,
                                                std::optional<std::uint32_t> page, std::optional<std::string> search,
                                                std::optional<std::string> workspace,
                                                std::optional<bool> workspace_is_personal) {
  auto account = forge_account(state, token_id);
  if (!account) return fail(account.error());
  logging::logger("quaverlin_lib::domain::account_tokens")
      ->info("list_forge_repos: forge_type={}, hostname={}", forge_display_name(account->type),
             account->fresh.hostname);
  return forge_list_repositories(ForgeRepoListRequest{account->type, account->fresh.hostname, account->fresh.token,
                                                      account->fresh.username, account->fresh.is_oauth,
                                                      page.value_or(1), std::move(search), std::move(workspace),
                                                      workspace_is_personal});
}

Result<std::vector<ForgeWorkspace>> list_forge_workspaces(app::AppState& state, std::string token_id) {
  auto account = forge_account(state, token_id);
  if (!account) return fail(account.error());
  return forge_list_workspaces(account->type, account->fresh.hostname, account->fresh.token, account->fresh.username,
                               account->fresh.is_oauth);
}

Result<std::vector<ForgeProject>> list_forge_projects(app::AppState& state, std::string token_id,
                                                      std::string workspace) {
  auto account = forge_account(state, token_id);
  if (!account) return fail(account.error());
  if (account->type != ForgeType::bitbucket) return std::vector<ForgeProject>{};
  const std::string& token = account->fresh.token;
  auto response = send_account_request(
      "GET", forge::bitbucket_api_base() + "/2.0/workspaces/" + forge::percent_encode(workspace) + "/projects?pagelen=100",
      bitbucket_headers(account->fresh.username, token));
  if (!response) return fail(AppError::forge("Bitbucket API request failed: " + without_secret(response.error().text(), token)));
  if (!response->ok()) {
    return fail(AppError::forge(without_secret(forge_api_error_text("Bitbucket", response->status, response->body), token)));
  }
  auto page = records::from_json<BitbucketProjectList>(response->body);
  if (!page) return fail(AppError::forge("Failed to parse Bitbucket projects: " + page.error().to_string()));
  std::vector<ForgeProject> out;
  for (auto& item : page->values) out.push_back(ForgeProject{std::move(item.key), std::move(item.name)});
  return out;
}

Result<std::vector<TaigaProject>> list_taiga_projects(app::AppState& state, std::string token_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto renewed = forge::refresh_taiga_token(*db, token_id, &state.events());
  if (!renewed) return fail(renewed.error());
  auto found = db::get_forge_token(*db->pool, token_id);
  if (!found) return fail(found.error());
  if (!*found) return fail(AppError::forge("Account not found: " + token_id));
  const db::ForgeToken& account = **found;
  const std::string base = taiga_api_base(account.hostname);
  auto me = taiga_get(base + "/users/me", account.token, "users/me");
  if (!me) return fail(me.error());
  const json::Value* id = me->find("id");
  std::optional<std::int64_t> user_id;
  if (id != nullptr && id->kind() == json::Kind::negative_integer) user_id = id->as_negative();
  if (id != nullptr && id->kind() == json::Kind::unsigned_integer &&
      id->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    user_id = static_cast<std::int64_t>(id->as_unsigned());
  }
  if (!user_id) return fail(AppError::forge("Could not read user ID from Taiga"));
  auto projects = taiga_get(base + "/projects?member=" + std::to_string(*user_id) + "&order_by=user_order&slight=true",
                            account.token, "projects");
  if (!projects) return fail(projects.error());
  if (!projects->is_array()) return fail(AppError::forge("Taiga projects parse failed: expected an array"));
  return collect_taiga_projects(projects->as_array());
}

void register_account_listing_commands(commands::CommandTable& table) {
  using commands::arg;
  using commands::command;
  using commands::optional_arg;
  table.add(command("list_forge_repos", &list_forge_repos, arg<std::string>("token_id"),
                    optional_arg<std::uint32_t>("page"), optional_arg<std::string>("search"),
                    optional_arg<std::string>("workspace"), optional_arg<bool>("workspace_is_personal")));
  table.add(command("list_forge_workspaces", &list_forge_workspaces, arg<std::string>("token_id")));
  table.add(command("list_forge_projects", &list_forge_projects, arg<std::string>("token_id"),
                    arg<std::string>("workspace")));
  table.add(command("list_taiga_projects", &list_taiga_projects, arg<std::string>("token_id")));
}

}  // namespace quaverlin::account_commands
