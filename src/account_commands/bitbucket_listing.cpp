/*
 * Lists a Bitbucket account's workspaces, repositories and projects, turning wire records into the
 * records shown to the user. The workspace listing follows "next" links and then looks up each
 * distinct slug. A repository request that names a workspace takes a single page; one that names
 * none starts from the workspace listing, reads each workspace far enough, then merges, sorts and
 * cuts out the requested page. A failed request ends a listing with its error, except the
 * workspace detail lookup, which only costs a better name.
 */
#include "account_commands/bitbucket_listing.hpp"

#include <algorithm>
#include <set>

#include "account_commands/forge_api_error.hpp"
#include "account_commands/listing_wire_records.hpp"
#include "account_commands/outside_requests.hpp"
#include "forge/api_base.hpp"
#include "forge/bitbucket_mapping.hpp"
#include "forge/error_messages.hpp"
#include "logging/logger.hpp"

namespace quaverlin::account_commands {
namespace {

using config_records::ForgeType;

using RepoPage = forge::bitbucket::Page<forge::BitbucketRepoItem>;

// Used to turn a page number into a count and an offset in the merged list, so it has to agree
// with the page length that forge::bitbucket_repository_search_url asks for.
constexpr std::uint32_t kPageSize = 50;
// A "next" chain longer than this is a loop, not a list.
constexpr int kMaxFollowedPages = 100;

Headers bitbucket_headers(const std::optional<std::string>& username, std::string_view token) {
  return {{"Authorization", forge::make_bitbucket_auth_header(username, token)}};
}

}  // namespace

Result<std::vector<ForgeWorkspace>> bitbucket_list_workspaces(std::string_view host,
                                                              const std::optional<std::string>& username,
                                                              const std::string& token) {
  auto cloud = forge::bitbucket_api_base(host);
  if (!cloud) return fail(cloud.error());
  const std::string base = *cloud;
  std::vector<BitbucketWorkspaceAccess> entries;
  std::string url = base + "/2.0/user/workspaces?pagelen=100";
  for (int pages = 0; pages < kMaxFollowedPages; ++pages) {
    auto page = forge_json<BitbucketWorkspacePage>(ForgeType::bitbucket, url, bitbucket_headers(username, token), token);
    if (!page) return fail(page.error());
    for (auto& entry : page->values) entries.push_back(std::move(entry));
    // The token goes only where the first page came from.
    if (!page->next || !page->next->starts_with(base + "/")) break;
    // The slash in the prefix test matters: without it, a longer host name that merely begins with
    // the same text as `base` would pass.
    url = *page->next;
  }
  std::vector<ForgeWorkspace> out;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    const std::string& slug = entry.workspace.slug;
    // A repeated slug is dropped before the detail request, so each workspace costs one lookup and
    // keeps its first position.
    if (!seen.insert(slug).second) continue;
    // The name from the list survives only when the lookup fails. With slug "acme" and listed name
    // "Acme Ltd", a failed lookup gives "Acme Ltd", while a detail that carries no name gives
    // "acme".
    std::string name = entry.workspace.name.value_or(slug);
    auto detail = forge_json<BitbucketNamed>(ForgeType::bitbucket, base + "/2.0/workspaces/" + forge::path_segment(slug),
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

Result<std::vector<ForgeRepo>> bitbucket_list_repositories(const ForgeRepoListRequest& r) {
  // Only the refusal matters here; the base itself is dropped because the search URLs below are
  // built without a host.
  if (auto cloud = forge::bitbucket_api_base(r.hostname); !cloud) return fail(cloud.error());
  const Headers headers = bitbucket_headers(r.username, r.token);
  if (r.workspace) {
    auto page = forge_json<RepoPage>(ForgeType::bitbucket,
                                     forge::bitbucket_repository_search_url(*r.workspace, r.page, r.search), headers,
                                     r.token);
    if (!page) return fail(page.error());
    std::vector<ForgeRepo> out;
    std::set<std::string> seen;
    for (auto& repo : page->values) {
      if (seen.insert(repo.full_name).second) out.push_back(forge::bitbucket_repo_to_forge_repo(std::move(repo)));
    }
    return out;
  }
  auto workspaces = bitbucket_list_workspaces(r.hostname, r.username, r.token);
  if (!workspaces) return fail(workspaces.error());
  // All the repositories up to the end of the requested page might sit in one workspace, so that
  // many are read from each: page 3 needs 150. The product is widened first because a large 32-bit
  // page number times 50 would overflow.
  const std::uint64_t needed = static_cast<std::uint64_t>(r.page) * kPageSize;
  std::vector<ForgeRepo> merged;
  std::set<std::string> taken;
  for (const auto& workspace : *workspaces) {
    // Page 0 needs nothing, so no repository request is made and the result is empty.
    if (needed == 0) break;
    std::vector<forge::BitbucketRepoItem> buffer;
    for (std::uint32_t n = 1; n <= kMaxFollowedPages; ++n) {
      auto page = forge_json<RepoPage>(ForgeType::bitbucket,
                                       forge::bitbucket_repository_search_url(workspace.slug, n, r.search), headers,
                                       r.token);
      if (!page) return fail(page.error());
      for (auto& repo : page->values) buffer.push_back(std::move(repo));
      // "next" serves only as a sign that more follows; the next URL is built from the slug and
      // `n`, not taken from the answer.
      if (!page->next || buffer.size() >= needed) break;
    }
    if (buffer.size() > needed) buffer.resize(needed);
    for (auto& repo : buffer) {
      // The name is copied into the set before the repository is moved from. The set spans all
      // workspaces, so the first workspace to deliver a repository wins.
      if (!taken.insert(repo.full_name).second) continue;
      merged.push_back(forge::bitbucket_repo_to_forge_repo(std::move(repo)));
    }
  }
  // Stable, so repositories with equal update times keep the order in which their workspaces were
  // listed.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const ForgeRepo& a, const ForgeRepo& b) { return a.updated_at > b.updated_at; });
  // The maximum keeps page 0 from wrapping around below zero. With 130 merged repositories, page 3
  // skips 100 and returns the last 30, and page 4 skips 150 and returns an empty list.
  const std::uint64_t skip = static_cast<std::uint64_t>(std::max<std::uint32_t>(r.page, 1) - 1) * kPageSize;
  if (skip >= merged.size()) return std::vector<ForgeRepo>{};
  const auto first = merged.begin() + static_cast<std::ptrdiff_t>(skip);
  // The subtraction cannot wrap, since a skip at or past the end has already returned.
  const auto last = merged.size() - skip > kPageSize ? first + kPageSize : merged.end();
  return std::vector<ForgeRepo>(std::make_move_iterator(first), std::make_move_iterator(last));
}

Result<std::vector<ForgeProject>> bitbucket_list_projects(std::string_view host,
                                                          const std::optional<std::string>& username,
                                                          const std::string& token, std::string_view workspace) {
  auto base = forge::bitbucket_api_base(host);
  if (!base) return fail(base.error());
  auto response = send_account_request(
      "GET", *base + "/2.0/workspaces/" + forge::path_segment(workspace) + "/projects?pagelen=100",
      bitbucket_headers(username, token));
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

}  // namespace quaverlin::account_commands
