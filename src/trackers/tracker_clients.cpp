/*
 * Builds the client values for the issue trackers and turns them into requests with the right
 * credentials. The factories copy their string views into owned strings and settle the API base
 * once, so a client outlives its inputs. The request functions then add a method, an address and
 * that tracker's form of authorization, leaving the request's last member empty, and nothing here
 * sends anything. Jira, GitHub, GitLab and Taiga take a complete address from the caller, while
 * the Linear and Trello functions form their own.
 */
#include "trackers/tracker_clients.hpp"

#include "forge/api_base.hpp"
#include "forge/oauth_refresh.hpp"
#include "forge/taiga_host.hpp"
#include "http_fetch/url_parts.hpp"
#include "trackers/tracker_http.hpp"
#include "text/base64.hpp"

namespace quaverlin::trackers {

// The variant's index is cast straight to the enum, so the enumerators must keep the same order as
// the client alternatives. Reordering just one of them still compiles but reports the wrong kind.
IssueTrackerKind kind_of(const IssueTrackerClient& client) { return static_cast<IssueTrackerKind>(client.index()); }

JiraClient new_jira_client(std::string_view site_host, std::string_view email, std::string_view api_token,
                           std::string_view project_key) {
  // Normalized once because the result serves twice: in the API base and as the site kept in the
  // client.
  const std::string site(forge::normalize_atlassian_site(site_host));
  return {"https://" + site, std::string(email), std::string(api_token), std::string(project_key), false, site};
}

JiraClient new_jira_cloud_client(std::string_view access_token, std::string_view project_key,
                                 std::string_view cloud_id, std::string_view site_host) {
  // OAuth calls go through Atlassian's shared gateway, with the cloud id choosing the site: id
  // "abc" gives a base ending in /ex/jira/abc. That base no longer names the site, so the host is
  // stored separately. The email is empty because bearer authorization doesn't use it.
  return {forge::atlassian_api_origin() + "/ex/jira/" + http_fetch::path_segment(cloud_id), "", std::string(access_token),
          std::string(project_key), true, std::string(forge::normalize_atlassian_site(site_host))};
}

GitHubIssuesClient new_github_issues_client(std::string_view host, std::string_view owner, std::string_view repo,
                                            std::string_view token) {
  // The issues are where the forge's pull requests are: one API base per host.
  return {forge::github_api_base(host), std::string(owner), std::string(repo), std::string(token)};
}

GitLabIssuesClient new_gitlab_issues_client(std::string_view host, std::string_view owner, std::string_view repo,
                                            std::string_view token, bool use_board_statuses, bool is_oauth) {
  // The project's path is one segment of the API's addresses: a "#" or a
  // "?" in a name read from origin must not end the path early.
  return {forge::gitlab_api_base(host), http_fetch::percent_encode(std::string(owner) + "/" + std::string(repo)),
          std::string(token), use_board_statuses, is_oauth};
}

TaigaClient new_taiga_client(std::string_view host, std::string_view auth_token, std::string_view project_id) {
  // The project id stays out of the base, so callers must add it to the requests that need it.
  return {forge::taiga_api_root(host), std::string(auth_token), std::string(project_id)};
}

LinearClient new_linear_client(std::string_view api_token, std::string_view team_key) {
  return {std::string(api_token), std::string(team_key)};
}

TrelloClient new_trello_client(std::string_view api_key, std::string_view token, std::string_view board_id) {
  return {std::string(api_key), std::string(token), std::string(board_id)};
}

namespace {

// The flag decides the scheme, not whether the email is empty. Basic authorization encodes email
// and token joined by a colon: "me" and "xyz" become "me:xyz", sent as "Basic bWU6eHl6".
std::pair<std::string, std::string> jira_authorization(const JiraClient& client) {
  if (client.is_oauth) return {"Authorization", "Bearer " + client.api_token};
  return {"Authorization", "Basic " + text::encode_base64(client.email + ":" + client.api_token)};
}

// GitHub rejects requests without a User-Agent, so that header must stay.
TrackerRequest github_request(const GitHubIssuesClient& client, std::string method, std::string url) {
  return {std::move(method),
          std::move(url),
          {{"Authorization", "Bearer " + client.token},
           {"Accept", "application/vnd.github+json"},
           {"User-Agent", "Quaverlin"}},
          std::nullopt};
}

TrackerRequest gitlab_request(const GitLabIssuesClient& client, std::string method, std::string url) {
  Headers headers;
  // GitLab takes an OAuth token as a bearer token but a personal access token in its own
  // PRIVATE-TOKEN header, so the flag must match the kind of token stored.
  if (client.is_oauth) {
    headers.emplace_back("Authorization", "Bearer " + client.token);
  } else {
    headers.emplace_back("PRIVATE-TOKEN", client.token);
  }
  return {std::move(method), std::move(url), std::move(headers), std::nullopt};
}

TrackerRequest taiga_request(const TaigaClient& client, std::string method, std::string url) {
  // Content-Type is set for every method, GET included, which lets one helper serve all three
  // Taiga wrappers.
  return {std::move(method),
          std::move(url),
          {{"Authorization", "Bearer " + client.auth_token}, {"Content-Type", "application/json"}},
          std::nullopt};
}

}  // namespace

TrackerRequest jira_client_get(const JiraClient& client, std::string url) {
  return {"GET", std::move(url), {jira_authorization(client), {"Accept", "application/json"}}, std::nullopt};
}
TrackerRequest jira_client_post(const JiraClient& client, std::string url) {
  return {"POST", std::move(url), {jira_authorization(client), {"Content-Type", "application/json"}}, std::nullopt};
}
TrackerRequest jira_client_put(const JiraClient& client, std::string url) {
  return {"PUT", std::move(url), {jira_authorization(client), {"Content-Type", "application/json"}}, std::nullopt};
}
TrackerRequest jira_client_delete(const JiraClient& client, std::string url) {
  // Carries authorization alone, with neither the Accept of the GET nor the Content-Type of the
  // POST and PUT.
  return {"DELETE", std::move(url), {jira_authorization(client)}, std::nullopt};
}

TrackerRequest github_issues_client_get(const GitHubIssuesClient& client, std::string url) {
  return github_request(client, "GET", std::move(url));
}
TrackerRequest github_issues_client_post(const GitHubIssuesClient& client, std::string url) {
  return github_request(client, "POST", std::move(url));
}
TrackerRequest github_issues_client_patch(const GitHubIssuesClient& client, std::string url) {
  return github_request(client, "PATCH", std::move(url));
}

TrackerRequest gitlab_issues_client_get(const GitLabIssuesClient& client, std::string url) {
  return gitlab_request(client, "GET", std::move(url));
}
TrackerRequest gitlab_issues_client_post(const GitLabIssuesClient& client, std::string url) {
  return gitlab_request(client, "POST", std::move(url));
}
TrackerRequest gitlab_issues_client_put(const GitLabIssuesClient& client, std::string url) {
  return gitlab_request(client, "PUT", std::move(url));
}

TrackerRequest taiga_client_get(const TaigaClient& client, std::string url) {
  return taiga_request(client, "GET", std::move(url));
}
TrackerRequest taiga_client_post(const TaigaClient& client, std::string url) {
  return taiga_request(client, "POST", std::move(url));
}
TrackerRequest taiga_client_patch(const TaigaClient& client, std::string url) {
  return taiga_request(client, "PATCH", std::move(url));
}

// GraphQL has a single endpoint for reads and writes, so there is no address or method to pass.
// Linear expects a personal API key bare, without the "Bearer " prefix.
TrackerRequest linear_client_post(const LinearClient& client) {
  return {"POST",
          tracker_hosts().linear_api + "/graphql",
          {{"Authorization", client.api_token}, {"Content-Type", "application/json"}},
          std::nullopt};
}

// Trello's credentials travel in the query, so the header list is empty. The path comes without a
// leading slash, and path and query must already be encoded because both are inserted as they are.
// Path "boards/b1" with query "fields=name" ends in /1/boards/b1?fields=name&key=K&token=T.
TrackerRequest trello_client_request(const TrelloClient& client, std::string method, std::string_view path,
                                     std::string_view query) {
  std::string url = tracker_hosts().trello_api + "/1/" + std::string(path) + "?";
  // The separator is added only after a non-empty query; without one, key follows the question
  // mark directly.
  if (!query.empty()) url += std::string(query) + "&";
  url += "key=" + http_fetch::percent_encode(client.api_key) + "&token=" + http_fetch::percent_encode(client.token);
  return {std::move(method), std::move(url), {}, std::nullopt};
}

// The result has no trailing slash, so callers append paths such as "/issues".
std::string github_repo_base(const GitHubIssuesClient& client) {
  // The owner and name come from a project's origin: one segment each.
  return client.base_url + "/repos/" + path_segment(client.owner) + "/" + path_segment(client.repo);
}

std::string gitlab_project_base(const GitLabIssuesClient& client) {
  // The factory has already percent-encoded project_path. Encoding it again here would turn %2F
  // into %252F and name a different project.
  return client.base_url + "/projects/" + client.project_path;
}

}  // namespace quaverlin::trackers
