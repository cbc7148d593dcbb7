/*
 * Turns one create request into the REST calls of the account's forge and reduces the forge's
 * reply to a clone URL, full name and default branch. The entry point at the end picks one of
 * three per-forge functions by account type. Each refuses input it cannot use, builds a JSON body
 * and posts it through a shared helper that fixes the limits of the exchange, then parses the
 * answer into that forge's record. GitLab may need a lookup first, because it takes a group by
 * numeric id. Nothing is kept between calls, and every failure comes back as an error value.
 */
#include "forge/create_repository.hpp"

#include <cctype>
#include <utility>
#include <vector>

#include "forge/api_base.hpp"
#include "forge/bitbucket_mapping.hpp"
#include "forge/error_messages.hpp"
#include "forge/forge_client.hpp"
#include "forge/repo_mapping.hpp"
#include "forge/repo_records.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/write.hpp"
#include "records/record.hpp"

namespace quaverlin::forge {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using config_records::ForgeType;

// A forge answer is small; a larger one is no repository record.
constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;

// Every request here goes out under these limits, the GitLab lookup as well as the creating POSTs.
// The headers are taken by value so that the caller's list can be moved in.
http_fetch::FetchOptions options(Headers headers) {
  http_fetch::FetchOptions out;
  out.headers = std::move(headers);
  out.max_bytes = kMaxReplyBytes;
  out.timeout = std::chrono::seconds(60);
  // A redirect would carry the token and the body somewhere unchecked.
  out.follow_redirects = false;
  out.credentials = true;
  return out;
}

// Fails only when no response was obtained. An HTTP error status comes back as an ordinary
// response, so each caller has to test the status before parsing the body; the GitLab lookup
// relies on this to tell 404 from other failures.
Result<http_fetch::FetchResponse> send(std::string_view forge_name, std::string_view method, const std::string& url,
                                       const std::optional<std::string>& body, Headers headers) {
  // A GET passes no body and so gets no content type.
  if (body) headers.emplace_back("Content-Type", "application/json");
  auto response = http_fetch::http_send(method, url, body, options(std::move(headers)));
  if (!response) return fail(AppError::forge(std::string(forge_name) + " API request failed: " + response.error().text()));
  return response;
}

// An absent branch and an empty one are treated alike: both give "main".
std::string or_main(const std::optional<std::string>& branch) {
  return branch && !branch->empty() ? *branch : std::string("main");
}

// The organisation is checked before anything is sent, so a refused request leaves nothing behind
// on GitHub.
Result<CreatedForgeRepo> create_on_github(const ForgeAccountAccess& account, const CreateForgeRepoRequest& request) {
  const std::string base = github_api_base(account.host);
  std::string url;
  if (request.is_personal) {
    url = base + "/user/repos";
  } else if (!request.organization) {
    return fail(AppError::invalid_operation("Organization is required for non-personal repositories"));
  } else {
    // The organisation goes into the path as one segment: a "/", "?" or
    // ".." in it would change the request, so such a name is refused.
    if (request.organization->find_first_of("/?#%") != std::string::npos || *request.organization == "." ||
        *request.organization == "..") {
      return fail(AppError::invalid_operation("Invalid organization name: " + *request.organization));
    }
    url = base + "/orgs/" + path_segment(*request.organization) + "/repos";
  }
  json::Object body;
  body.insert_or_assign("name", json::Value(request.repo_name));
  body.insert_or_assign("private", json::Value(request.is_private));
  // Without an initial commit the repository starts with no history, so an existing local one can
  // be pushed without first merging a generated README.
  body.insert_or_assign("auto_init", json::Value(false));
  // An absent description is left out of the body rather than sent as null.
  if (request.description) body.insert_or_assign("description", json::Value(*request.description));
  auto response = send("GitHub", "POST", url, json::to_string(json::Value(std::move(body))),
                       {{"Authorization", "Bearer " + account.token},
                        {"Accept", "application/vnd.github+json"},
                        {"User-Agent", "Quaverlin"}});
  if (!response) return fail(response.error());
  if (!response->ok()) return fail(AppError::forge(extract_graphql_error_messages(response->body)));
  auto repo = records::from_json<GitHubRepo>(response->body);
  if (!repo) return fail(AppError::forge("Failed to parse GitHub repo response: " + repo.error().to_string()));
  // The repository already exists by this point. An error from here on does not undo it, and a
  // retry with the same name would find the name taken.
  auto clone_url = github_clone_url(*repo);
  if (!clone_url) return fail(AppError::forge("Failed to parse GitHub repo response: missing field `clone_url`"));
  return CreatedForgeRepo{std::move(*clone_url), repo->full_name, or_main(repo->default_branch)};
}

Result<CreatedForgeRepo> create_on_gitlab(const ForgeAccountAccess& account, const CreateForgeRepoRequest& request) {
  const std::string base = gitlab_api_base(account.host);
  Headers auth;
  if (account.oauth) {
    auth.emplace_back("Authorization", "Bearer " + account.token);
  } else {
    auth.emplace_back("PRIVATE-TOKEN", account.token);
  }
  json::Object body;
  body.insert_or_assign("name", json::Value(request.repo_name));
  body.insert_or_assign("visibility", json::Value(request.is_private ? "private" : "public"));
  if (request.description) body.insert_or_assign("description", json::Value(*request.description));
  // A personal request ignores any organisation given. A non-personal one without an organisation
  // is not refused, as it is for GitHub: with no namespace id in the body, GitLab creates the
  // project in the token owner's own namespace.
  if (request.organization && !request.is_personal) {
    // The group is read by its full path, which names one group: a search
    // matches paths anywhere in the tree ("team-a/backend", "team-b/backend").
    // A group that cannot be read creates nothing, never a project elsewhere.
    const std::string& wanted = *request.organization;
    // `auth` is copied into this call, not moved, because the POST below needs the same headers.
    auto found = send("GitLab", "GET", base + "/namespaces/" + path_segment(wanted), std::nullopt, auth);
    if (!found) return fail(found.error());
    if (found->status == 404) return fail(AppError::forge("GitLab namespace '" + wanted + "' not found"));
    if (!found->ok()) {
      return fail(AppError::forge("GitLab namespace '" + wanted + "' could not be read: " +
                                  format_forge_api_error("GitLab", found->status, found->body)));
    }
    const auto group = records::from_json<GitLabNs>(found->body);
    // GitLab reads an all-digit value here as an id, so "42" could return the group with id 42 and
    // path "team-a". Comparing the full path catches that; the comparison is exact, so a
    // difference in letter case is refused too.
    if (!group || group->full_path != wanted) {
      return fail(AppError::forge("GitLab namespace '" + wanted + "' not found"));
    }
    body.insert_or_assign("namespace_id", json::Value(group->id));
  }
  auto response = send("GitLab", "POST", base + "/projects", json::to_string(json::Value(std::move(body))), auth);
  if (!response) return fail(response.error());
  if (!response->ok()) return fail(AppError::forge(extract_json_error_message(response->body)));
  auto project = records::from_json<GitLabProject>(response->body);
  if (!project) return fail(AppError::forge("Failed to parse GitLab project response: " + project.error().to_string()));
  return CreatedForgeRepo{project->http_url_to_repo, project->path_with_namespace, or_main(project->default_branch)};
}

// The cast to unsigned char matters: std::isspace is undefined for negative values, which the
// bytes of UTF-8 text can be where char is signed.
std::string trimmed(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A workspace is required whatever `is_personal` says. One made only of whitespace counts as
// missing, and " acme " is used as "acme".
Result<CreatedForgeRepo> create_on_bitbucket(const ForgeAccountAccess& account,
                                             const CreateForgeRepoRequest& request) {
  const std::string workspace = request.organization ? trimmed(*request.organization) : std::string();
  if (workspace.empty()) {
    return fail(AppError::invalid_operation("Select a Bitbucket workspace before creating a repository."));
  }
  std::string slug;
  // Bitbucket takes the repository's slug from the URL, so one is derived from the name: "My New
  // Repo" becomes "my-new-repo". Only spaces and upper-case letters change here; the body below
  // still carries the name as typed.
  for (const char c : request.repo_name) {
    slug.push_back(c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  json::Object body;
  body.insert_or_assign("scm", json::Value("git"));
  body.insert_or_assign("is_private", json::Value(request.is_private));
  body.insert_or_assign("name", json::Value(request.repo_name));
  if (request.description) body.insert_or_assign("description", json::Value(*request.description));
  // The key is nested, as in {"project": {"key": "ABC"}}. Without one the field is omitted and the
  // choice of project is left to Bitbucket.
  if (request.project_key) {
    json::Object project;
    project.insert_or_assign("key", json::Value(*request.project_key));
    body.insert_or_assign("project", json::Value(std::move(project)));
  }
  // Unlike the other two, this base lookup can fail for a host, and it does so before any request
  // is sent.
  auto base = bitbucket_api_base(account.host);
  if (!base) return fail(base.error());
  const std::string url =
      *base + "/2.0/repositories/" + path_segment(workspace) + "/" + path_segment(slug);
  auto response = send("Bitbucket", "POST", url, json::to_string(json::Value(std::move(body))),
                       {{"Authorization", make_bitbucket_auth_header(account.username, account.token)}});
  if (!response) return fail(response.error());
  if (!response->ok()) return fail(AppError::forge(extract_bitbucket_error_message(response->body)));
  auto repo = records::from_json<BitbucketRepoItem>(response->body);
  if (!repo) return fail(AppError::forge("Failed to parse Bitbucket repo response: " + repo.error().to_string()));
  // The clone URL and default branch come from the mapping to ForgeRepo, not from the raw record.
  ForgeRepo created = bitbucket_repo_to_forge_repo(std::move(*repo));
  return CreatedForgeRepo{std::move(created.clone_url), std::move(created.full_name),
                          std::move(created.default_branch)};
}

}  // namespace

Result<CreatedForgeRepo> forge_create_repository(const ForgeAccountAccess& account,
                                                 const CreateForgeRepoRequest& request) {
  // With no default case, compilers can warn when a new forge type is not handled here. A value
  // outside the enumerators falls through to the error below.
  switch (account.type) {
    case ForgeType::github:
      return create_on_github(account, request);
    case ForgeType::gitlab:
      return create_on_gitlab(account, request);
    case ForgeType::bitbucket:
      return create_on_bitbucket(account, request);
  }
  return fail(AppError::forge("Unknown Git provider"));
}

}  // namespace quaverlin::forge
