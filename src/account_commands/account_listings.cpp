/*
 * Lists what an account can reach on its forge: repositories, workspaces, and the projects of
 * Bitbucket and Taiga. Apart from Taiga's, the commands turn a token id into a renewed token and a
 * forge type through forge_account, then hand plain values to forge_list_repositories,
 * forge_list_workspaces or the Bitbucket functions. Those two need no application state, as host
 * and token come in as arguments. Each forge's reply is decoded into its own records and mapped to
 * the shared ForgeRepo or ForgeWorkspace. A GitHub search outside a workspace is the exception to
 * one request per page, since it reads and filters the list here.
 */
#include "account_commands/account_listings.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "account_commands/bitbucket_listing.hpp"
#include "account_commands/listing_wire_records.hpp"
#include "account_commands/outside_requests.hpp"
#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "db/forge_tokens.hpp"
#include "forge/api_base.hpp"
#include "forge/oauth_refresh.hpp"
#include "forge/repo_mapping.hpp"
#include "forge/repo_records.hpp"
#include "logging/logger.hpp"
#include "records/record.hpp"
#include "text/ascii_case.hpp"

namespace quaverlin::account_commands {
namespace {

using config_records::ForgeType;

// A GitLab group by its full path ("team-a/backend"), the one name that is
// unique across the tree and that creation and listing take as one segment.
struct GitLabGroupPath {
  std::string full_path;
  std::string name;
  // May be absent from the reply; the workspace list then shows `name`.
  std::optional<std::string> full_name;
};
constexpr auto describe(records::tag<GitLabGroupPath>) {
  using R = GitLabGroupPath;
  return records::record<R>("GitLabGroupPath", records::field("full_path", &R::full_path),
                            records::field("name", &R::name), records::field("full_name", &R::full_name));
}

// Begins with '&', so the address must already have a query parameter before it. Its 50 has to
// agree with kListPageSize, or pages of a search and of a plain listing would differ in length.
std::string page_query(std::uint32_t page) { return "&per_page=50&page=" + std::to_string(page); }

constexpr std::string_view kEveryAffiliation = "&affiliation=owner,collaborator,organization_member";
// How far a search of the whole list reads it: the most recently updated
// thousand repositories.
constexpr int kSearchedPages = 10;
// Read in larger pages than are shown, to need fewer requests: 10 pages of 100 make the thousand.
// A page shorter than this also marks the end of the list.
constexpr std::size_t kSearchPageSize = 100;
// The length of a page cut from the search results kept here.
constexpr std::size_t kListPageSize = 50;

// Every word of the search, in any letter case, in the name or description.
bool matches(const forge::GitHubRepo& repo, const std::vector<std::string>& words) {
  // Only the repository's text is lowered here, so the words must arrive in lower case. With no
  // words, as for a search of blanks, every repository matches.
  const std::string text = text::ascii_lowercase(repo.full_name + " " + repo.description.value_or(""));
  return std::all_of(words.begin(), words.end(), [&](const std::string& word) {
    return text.find(word) != std::string::npos;
  });
}

// The entries of a GitHub listing as repositories; one without an address
// to clone it from is left out, the others stay.
void add_github_repos(std::vector<forge::GitHubRepo>&& repos, std::vector<ForgeRepo>& out) {
  for (auto& repo : repos) {
    // Copied first, because the mapping takes the repository by move and the warning still needs
    // its name.
    std::string full_name = repo.full_name;
    if (auto mapped = forge::github_repo_to_forge_repo(std::move(repo))) {
      out.push_back(std::move(*mapped));
    } else {
      logging::logger("quaverlin_lib::domain::account_tokens")
          ->warn("A GitHub repository without a clone address was left out: {}", full_name);
    }
  }
}

// GitHub's search cannot name "every repository the user may see" (its
// qualifiers leave out collaborations), so a search without a workspace
// reads the same list the user is shown and keeps what matches.
Result<std::vector<ForgeRepo>> search_github_list(const ForgeRepoListRequest& r, const std::string& base) {
  // Splits the search at blanks and tabs. The space added at the end closes the last word: "Foo
  // bar" becomes "foo  bar ", giving "foo" and "bar", and the doubled blank adds no empty word.
  std::vector<std::string> words;
  std::string word;
  for (const char c : text::ascii_lowercase(*r.search) + " ") {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is cleared before the next word is
      // gathered.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  std::vector<ForgeRepo> kept;
  // Starts from the first page whichever page was asked for, because which matches belong to page
  // 2 is known only once those of page 1 are counted.
  for (int page = 1; page <= kSearchedPages; ++page) {
    const std::string url = base + "/user/repos?sort=updated&per_page=" + std::to_string(kSearchPageSize) +
                            "&page=" + std::to_string(page) + std::string(kEveryAffiliation);
    auto listed = forge_json<std::vector<forge::GitHubRepo>>(ForgeType::github, url, github_headers(r.token), r.token);
    // A failure on a later page fails the whole search; the matches kept so far are not returned
    // as if they were all.
    if (!listed) return fail(listed.error());
    // Must be taken before the filter shrinks the list: a full page of 100 with 3 matches would
    // otherwise look like the last one and end the search early.
    const bool last = listed->size() < kSearchPageSize;
    std::erase_if(*listed, [&](const forge::GitHubRepo& repo) { return !matches(repo, words); });
    add_github_repos(std::move(*listed), kept);
    if (last) break;
  }
  // Page 0 is read as page 1. With 130 matches, page 3 skips 100 and returns the last 30; page 4
  // would skip 150 and is empty.
  const std::size_t skip = static_cast<std::size_t>(std::max<std::uint32_t>(r.page, 1) - 1) * kListPageSize;
  if (skip >= kept.size()) return std::vector<ForgeRepo>{};
  const auto first = kept.begin() + static_cast<std::ptrdiff_t>(skip);
  // Compares what is left with a page before moving the iterator, so `first + kListPageSize` is
  // never formed past the end. The subtraction cannot wrap, since skip is below the size here.
  const auto end = kept.size() - skip > kListPageSize ? first + kListPageSize : kept.end();
  return std::vector<ForgeRepo>(std::make_move_iterator(first), std::make_move_iterator(end));
}

// Chooses one address from the search, the workspace and whether that is personal, then reads a
// single page of it.
Result<std::vector<ForgeRepo>> list_github(const ForgeRepoListRequest& r) {
  const std::string base = forge::github_api_base(r.hostname);
  const bool searching = r.search && !r.search->empty();
  // A workspace counts only together with the flag that says whose it is; a name without the flag
  // is ignored and the whole list is read. The dereferences of both below rely on this test.
  const bool in_workspace = r.workspace && r.workspace_is_personal;
  std::string url;
  if (searching && !in_workspace) return search_github_list(r, base);
  if (searching) {
    // A search for "api" in the organization "tools" asks for q=api+org:tools. The '+' and the ':'
    // are added after encoding, so they keep their meaning as separator and qualifier, while those
    // typed by the user do not.
    const std::string scope =
        std::string(*r.workspace_is_personal ? "user:" : "org:") + forge::percent_encode(*r.workspace);
    url = base + "/search/repositories?q=" + forge::percent_encode(*r.search) + "+" + scope + "&sort=updated" +
          page_query(r.page);
  } else if (in_workspace && *r.workspace_is_personal) {
    // The personal workspace is asked for by ownership, so its name is not needed in the address.
    url = base + "/user/repos?sort=updated" + page_query(r.page) + "&affiliation=owner";
  } else if (in_workspace) {
    url = base + "/orgs/" + forge::path_segment(*r.workspace) + "/repos?type=all&sort=updated" + page_query(r.page);
  } else {
    url = base + "/user/repos?sort=updated" + page_query(r.page) + std::string(kEveryAffiliation);
  }
  std::vector<forge::GitHubRepo> repos;
  if (searching) {
    // The search wraps its repositories in an object under "items", while the other listings are a
    // bare array; hence the separate decoding.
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
  add_github_repos(std::move(repos), out);
  return out;
}

// One request in every case: GitLab takes the search as a parameter of the same listing, so it is
// added to whichever address was chosen.
Result<std::vector<ForgeRepo>> list_gitlab(const ForgeRepoListRequest& r) {
  const std::string base = forge::gitlab_api_base(r.hostname);
  // page_query's leading '&' follows order_by here, so the three addresses only put their own '?'
  // or '&' before the whole.
  const std::string paging = "order_by=updated_at" + page_query(r.page);
  std::string url;
  if (r.workspace && r.workspace_is_personal && *r.workspace_is_personal) {
    url = base + "/projects?owned=true&" + paging;
  } else if (r.workspace && r.workspace_is_personal) {
    // The group's full path has to fit between two slashes, so the slashes of a subgroup's path
    // must not stand as they are.
    url = base + "/groups/" + forge::path_segment(*r.workspace) + "/projects?" + paging;
  } else {
    url = base + "/projects?membership=true&" + paging;
  }
  if (r.search && !r.search->empty()) url += "&search=" + forge::percent_encode(*r.search);
  auto listed = forge_json<std::vector<forge::GitLabProject>>(ForgeType::gitlab, url,
                                                              gitlab_headers(r.token, r.is_oauth), r.token);
  if (!listed) return fail(listed.error());
  std::vector<ForgeRepo> out;
  for (auto& project : *listed) out.push_back(forge::gitlab_project_to_forge_repo(std::move(project)));
  return out;
}

// Reads the account, renewed when due, as a forge account.
struct ForgeAccount {
  forge::FreshForgeToken fresh;
  ForgeType type = ForgeType::github;
};
// Fails for an account whose type parse_forge_type does not know; list_taiga_projects therefore
// reads its row by itself.
Result<ForgeAccount> forge_account(app::AppState& state, const std::string& token_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto fresh = forge::get_fresh_forge_token(*db, token_id, &state.events());
  if (!fresh) return fail(fresh.error());
  auto type = config_records::parse_forge_type(fresh->forge_type);
  if (!type) return fail(AppError::invalid_operation(type.error()));
  return ForgeAccount{std::move(*fresh), *type};
}

}  // namespace

Result<std::vector<ForgeRepo>> forge_list_repositories(const ForgeRepoListRequest& request) {
  switch (request.forge_type) {
    case ForgeType::github: return list_github(request);
    case ForgeType::gitlab: return list_gitlab(request);
    case ForgeType::bitbucket: return bitbucket_list_repositories(request);
  }
  // Reached only by a value that is none of the cases above.
  return std::vector<ForgeRepo>{};
}

// Puts the user's own workspace first, marked personal, then the shared ones. Not being able to
// read the user is an error; a refused or unreadable list of the others only makes the result
// shorter. The user name matters to Bitbucket alone, and is_oauth to GitLab alone.
Result<std::vector<ForgeWorkspace>> forge_list_workspaces(ForgeType forge_type, const std::string& hostname,
                                                          const std::string& token,
                                                          const std::optional<std::string>& username, bool is_oauth) {
  std::vector<ForgeWorkspace> out;
  if (forge_type == ForgeType::bitbucket) return bitbucket_list_workspaces(hostname, username, token);
  if (forge_type == ForgeType::github) {
    const std::string base = forge::github_api_base(hostname);
    auto user = forge_get(ForgeType::github, base + "/user", github_headers(token), token);
    if (!user) return fail(user.error());
    auto me = records::from_json<GitHubLogin>(user->body);
    if (!me) return fail(AppError::forge("Failed to parse GitHub user: " + me.error().to_string()));
    // Starts with the user's own login, so that it is not added a second time as a shared
    // workspace.
    std::set<std::string> seen{me->login};
    out.push_back(ForgeWorkspace{me->login, me->login, true});
    // Keeps the order of arrival, the organizations before the owners found through repositories,
    // and drops repeats.
    auto add = [&](const std::string& login) {
      if (seen.insert(login).second) out.push_back(ForgeWorkspace{login, login, false});
    };
    if (auto orgs = forge_json<std::vector<GitHubLogin>>(ForgeType::github, base + "/user/orgs?per_page=100",
                                                         github_headers(token), token)) {
      for (const auto& org : *orgs) add(org.login);
    }
    // Adds the owners of up to 100 recently updated repositories, for organizations that the list
    // above did not give.
    if (auto repos = forge_json<std::vector<forge::GitHubRepo>>(
            ForgeType::github, base + "/user/repos?affiliation=organization_member&per_page=100&sort=updated",
            github_headers(token), token)) {
      for (const auto& repo : *repos) add(forge::github_repo_owner(repo));
    }
    return out;
  }
  const std::string base = forge::gitlab_api_base(hostname);
  auto user = forge_get(ForgeType::gitlab, base + "/user", gitlab_headers(token, is_oauth), token);
  if (!user) return fail(user.error());
  auto me = records::from_json<GitLabUserName>(user->body);
  if (!me) return fail(AppError::forge("Failed to parse GitLab user: " + me.error().to_string()));
  out.push_back(ForgeWorkspace{me->username, me->username, true});
  // Sent without the JSON helper so that two failures can be told apart: a request that got no
  // answer is an error, while an answer with an error status still leaves the personal workspace.
  auto groups = send_account_request("GET", base + "/groups?min_access_level=10&per_page=100",
                                     gitlab_headers(token, is_oauth));
  // The token is taken out of the error text before it reaches the user.
  if (!groups) return fail(AppError::forge("GitLab API request failed: " + without_secret(groups.error().text(), token)));
  if (!groups->ok()) return out;
  if (auto listed = records::from_json<std::vector<GitLabGroupPath>>(groups->body)) {
    // Subgroups of one name are told apart by their full names ("Team A / backend").
    for (const auto& group : *listed) {
      // The full path comes first because list_gitlab needs it to address the group; the bare name
      // would not find a subgroup.
      out.push_back(ForgeWorkspace{group.full_path, group.full_name.value_or(group.name), false});
    }
  }
  return out;
}

Result<std::vector<ForgeRepo>> list_forge_repos(app::AppState& state, std::string token_id,
                                                std::optional<std::uint32_t> page, std::optional<std::string> search,
                                                std::optional<std::string> workspace,
                                                std::optional<bool> workspace_is_personal) {
  auto account = forge_account(state, token_id);
  if (!account) return fail(account.error());
  // Logs the type and host only, never the token.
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
  // Other forges give an empty list instead of an error, without a listing request.
  if (account->type != ForgeType::bitbucket) return std::vector<ForgeProject>{};
  return bitbucket_list_projects(account->fresh.hostname, account->fresh.username, account->fresh.token, workspace);
}

Result<std::vector<TaigaProject>> list_taiga_projects(app::AppState& state, std::string token_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  // Only the failure of the renewal is looked at. The row is read after it, so the token sent
  // below is the one stored by then, not one read before the renewal.
  auto renewed = forge::refresh_taiga_token(*db, token_id, &state.events());
  if (!renewed) return fail(renewed.error());
  auto found = db::get_forge_token(*db->pool, token_id);
  if (!found) return fail(found.error());
  if (!*found) return fail(AppError::forge("Account not found: " + token_id));
  const db::ForgeToken& account = **found;
  return fetch_taiga_projects(account.hostname, account.token);
}

// The arguments stand in the order of each function's parameters after `state`. A page left out
// becomes page 1 in list_forge_repos.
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
