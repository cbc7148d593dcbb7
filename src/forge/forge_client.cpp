/*
 * Builds the clients for GitHub, GitLab and Bitbucket and turns what comes back into a usable
 * answer or an error text. A client's `get` only prepares a request with its authentication;
 * `as_write` can change it into a write before it is sent. `checked_answer` then sorts the result:
 * a transport failure is worded on the spot, and a status that is not ok goes to
 * `format_forge_answer_error`, which handles redirects and rate limits itself and leaves the rest
 * to `format_forge_api_error`. The functions in `detail` decide by origin where a redirect or a
 * next page may lead.
 */
#include "forge/forge_client.hpp"

#include <fmt/format.h>

#include "forge/api_base.hpp"
#include "forge/error_messages.hpp"
#include "forge/rate_limits.hpp"
#include "json/parse.hpp"
#include "text/unicode_chars.hpp"
#include "time/clock.hpp"

namespace quaverlin::forge {
namespace {

using config_records::ForgeType;

// Keeps a null transport out of the clients: `GitHubClient::send` dereferences its `http` without
// a check.
std::shared_ptr<const ForgeHttp> or_shared(std::shared_ptr<const ForgeHttp> http) {
  return http ? std::move(http) : shared_forge_http();
}

std::string_view status_word(long status) {
  switch (status) {
    case 401:
      return "authentication failed";
    case 403:
      return "access denied";
    case 404:
      return "not found";
    case 429:
      return "rate limit exceeded";
    default:
      return status >= 500 && status <= 599 ? "service temporarily unavailable" : "request failed";
  }
}

// Checks for an object first, so callers can pass array entries and members of any JSON kind. The
// pointer leads into `value` and must not outlive it.
const std::string* string_member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto* member = value.find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// Cuts at the first character boundary at or after byte 200.
std::string cut_body(std::string_view body) {
  constexpr std::size_t kKeep = 200;
  if (body.size() <= kKeep) return std::string(body);
  // In UTF-8 the bytes inside a character have the form 10xxxxxx, so the end moves on past them. A
  // three-byte character that starts at byte 199 fills bytes 199 to 201, and the cut moves from
  // 200 to 202.
  std::size_t end = kKeep;
  while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) ++end;
  // The last character may run to the very end, as in a body of 201 bytes that ends in a two-byte
  // one. Nothing is lost then, so no ellipsis is added.
  if (end >= body.size()) return std::string(body);
  return std::string(body.substr(0, end)) + "\u2026";
}

}  // namespace

// The owner and name come from a project's origin, which anybody may have
// written: each is one path segment, so "../../user/keys" never climbs out
// of the repository's own paths.
std::string GitHubClient::repo_url() const {
  return fmt::format("{}/repos/{}/{}", api_base, path_segment(owner), path_segment(repo));
}

// Sends nothing. `read` passes the result straight to `send`, while a write first goes through
// `as_write`, which keeps these headers.
HttpRequest GitHubClient::get(std::string url) const {
  return HttpRequest{"GET",
                     std::move(url),
                     {{"Authorization", "Bearer " + token},
                      {"Accept", "application/vnd.github+json"},
                      {"User-Agent", "Quaverlin"}},
                     std::nullopt};
}

HttpResult GitHubClient::send(HttpRequest request) const {
  return send_following_same_origin(*http, std::move(request), kGitHubReadRedirects);
}

HttpResult GitHubClient::read(std::string url) const { return send(get(std::move(url))); }

// The body is set even when there is no JSON, to an empty string and not to nothing: a request
// without a body is a different thing to the transport. The content type is added only with JSON;
// `ForgeHttp::send_with` deals with a body that names none.
HttpRequest as_write(HttpRequest request, std::string method, std::optional<std::string> json_body) {
  request.method = std::move(method);
  if (json_body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(json_body).value_or(std::string());
  return request;
}

// `project_path` is already percent-encoded by `create_forge_client`. Encoding it here again would
// turn "%2F" into "%252F" and name another project.
std::string GitLabClient::project_url() const { return fmt::format("{}/projects/{}", api_base, project_path); }

HttpRequest GitLabClient::get(std::string url) const {
  HttpRequest request{"GET", std::move(url), {}, std::nullopt};
  // The kind of token picks the header: an OAuth token goes as a bearer, any other in GitLab's own
  // header.
  if (is_oauth) {
    request.headers.emplace_back("Authorization", "Bearer " + token);
  } else {
    request.headers.emplace_back("PRIVATE-TOKEN", token);
  }
  return request;
}

std::string BitbucketClient::repo_url() const {
  return fmt::format("{}/repositories/{}/{}", api_base, path_segment(workspace), path_segment(repo_slug));
}

HttpRequest BitbucketClient::get(std::string url) const {
  // The client stores "no user name" as an empty string; it becomes an absent one again here,
  // which selects bearer authentication.
  const std::optional<std::string> user = username.empty() ? std::nullopt : std::optional<std::string>(username);
  return HttpRequest{"GET", std::move(url), {{"Authorization", make_bitbucket_auth_header(user, token)}},
                     std::nullopt};
}

// The token and the transport are taken by value and moved into the one client that is built. A
// null `http` is replaced by the shared transport in each branch.
ForgeClient create_forge_client(const ForgeInfo& info, std::string token, const std::optional<std::string>& username,
                                bool is_oauth, std::shared_ptr<const ForgeHttp> http) {
  switch (info.forge_type) {
    case ForgeType::github:
      return GitHubClient{github_api_base(info.hostname), info.owner, info.repo, std::move(token),
                          or_shared(std::move(http))};
    case ForgeType::gitlab:
      // GitLab names a project by its whole path as one segment ("%2F"
      // between the groups); a "." or ".." group stays inside it.
      return GitLabClient{gitlab_api_base(info.hostname), percent_encode(info.owner + "/" + info.repo),
                          std::move(token), is_oauth, or_shared(std::move(http))};
    case ForgeType::bitbucket:
      break;
  }
  // A self-hosted Bitbucket is refused where the client is resolved; its
  // client here gets no address, so its token cannot reach the Cloud.
  auto base = bitbucket_api_base(info.hostname);
  return BitbucketClient{base ? *base + "/2.0" : std::string(), info.owner, info.repo, username.value_or(""),
                         std::move(token), or_shared(std::move(http))};
}

// The numbers are the positions in the `ForgeClient` variant, so its order and these cases must
// change together. A new alternative would be called "Bitbucket" until it has a case of its own.
std::string_view forge_name(const ForgeClient& client) {
  switch (client.index()) {
    case 0:
      return "GitHub";
    case 1:
      return "GitLab";
    default:
      return "Bitbucket";
  }
}

const std::string& forge_api_base(const ForgeClient& client) {
  // The stated return type keeps this a reference into the client; a deduced one would copy the
  // string and return a reference to a temporary. The result is valid only as long as `client` is,
  // and each alternative must have an `api_base`.
  return std::visit([](const auto& c) -> const std::string& { return c.api_base; }, client);
}

namespace {

// GitHub's 422 carries its reasons in `errors`: a text each, or an object
// with a `message`, else its `field` and `code` ("head invalid").
std::string error_reasons(const json::Value& value) {
  const auto* errors = value.find("errors");
  if (errors == nullptr || !errors->is_array()) return {};
  std::string joined;
  for (const auto& entry : errors->as_array()) {
    std::string reason;
    if (entry.is_string()) {
      reason = entry.as_string();
    } else if (const auto* message = string_member(entry, "message")) {
      reason = *message;
    } else {
      const auto* field = string_member(entry, "field");
      const auto* code = string_member(entry, "code");
      if (field != nullptr) reason = *field;
      // The space goes in only after a field, so a code alone reads "invalid", without a leading
      // blank.
      if (code != nullptr) reason += (reason.empty() ? "" : " ") + *code;
    }
    // An entry with nothing to say is skipped before the separator is added, so it leaves no stray
    // "; ".
    if (reason.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += reason;
  }
  return joined;
}

// The first text found wins, and an empty result tells the callers to look elsewhere. A `message`
// of "Validation Failed" with one error of field "head" and code "invalid" gives "Validation
// Failed: head invalid".
std::string json_detail(const json::Value& parsed) {
  if (const auto* message = string_member(parsed, "message")) {
    // A `message` was found, so `parsed` is known to be an object, which `error_reasons` relies
    // on.
    const std::string reasons = error_reasons(parsed);
    return reasons.empty() ? *message : *message + ": " + reasons;
  }
  if (const auto* error = string_member(parsed, "error")) return *error;
  if (parsed.is_object()) {
    if (const auto* error = parsed.find("error"); error != nullptr) {
      if (const auto* inner = string_member(*error, "message")) return *inner;
    }
  }
  return {};
}

// Jira's `errorMessages` and its `errors` by field, joined.
std::string jira_reasons(const json::Value& value) {
  std::string joined;
  auto add = [&](const std::string& text) {
    if (text.empty()) return;
    if (!joined.empty()) joined += "; ";
    joined += text;
  };
  if (const auto* messages = value.find("errorMessages"); messages != nullptr && messages->is_array()) {
    for (const auto& message : messages->as_array()) {
      if (message.is_string()) add(message.as_string());
    }
  }
  // Here `errors` is an object by field; `error_reasons` takes only an array, so one reply's
  // `errors` is never read by both.
  if (const auto* errors = value.find("errors"); errors != nullptr && errors->is_object()) {
    for (const auto& [field, message] : errors->as_object()) {
      if (message.is_string()) add(field + ": " + message.as_string());
    }
  }
  return joined;
}

// When a rate limit ends, from GitHub's and GitLab's headers: "retry-after"
// seconds, else the "x-ratelimit-reset" (or "ratelimit-reset") instant.
std::optional<std::string> rate_limit_end(const HttpResponse& response) {
  // The wait in seconds comes first; the reset instant is used only when there is none.
  if (const auto seconds = retry_after_seconds(response)) return fmt::format("try again in {} seconds", *seconds);
  const auto reset = rate_limit_reset(response);
  if (!reset) return std::nullopt;
  return "it resets at " + time::format_rfc3339(*reset);
}

}  // namespace

std::string format_forge_api_error(std::string_view forge, long status, std::string_view body) {
  const std::string trimmed(text::trim_white_space(body));
  std::string detail;
  // A leading '<' is taken as a sign of HTML, whose markup would be useless in a message. An empty
  // 404 from GitHub becomes "GitHub error: not found (404)".
  if (trimmed.empty() || trimmed.front() == '<') {
    detail = status_word(status);
  } else {
    if (auto parsed = json::parse(trimmed)) detail = json_detail(*parsed);
    // Reached with an empty detail both when the body is not JSON and when it is JSON without a
    // known field; the start of the raw body is shown in either case.
    if (detail.empty()) detail = cut_body(trimmed);
  }
  return fmt::format("{} error: {} ({})", forge, detail, status);
}

// Works down a list of known shapes, each tried only while `detail` is still empty, so the order
// decides which text wins. Unlike `format_forge_api_error` it never falls back to the raw body:
// the caller gets nothing and can choose its own words.
std::optional<std::string> error_detail(std::string_view body) {
  const auto trimmed = text::trim_white_space(body);
  if (trimmed.empty() || trimmed.front() == '<') return std::nullopt;
  auto parsed = json::parse(trimmed);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::string detail = json_detail(*parsed);
  // `json_detail` reads `errors` only beside a `message`; this catches a reply that has `errors`
  // alone, as GraphQL sends it.
  if (detail.empty()) detail = error_reasons(*parsed);
  if (detail.empty()) detail = jira_reasons(*parsed);
  if (detail.empty()) {
    if (const auto* text = string_member(*parsed, "detail")) detail = *text;
  }
  if (detail.empty()) {
    // An object of texts alone names each by its field ("version: …").
    for (const auto& [field, member] : parsed->as_object()) {
      // One member of another kind rejects the whole object, even after texts were collected:
      // {"version": "taken", "id": 7} gives nothing, while {"version": "taken"} alone gives
      // "version: taken".
      if (!member.is_string()) return std::nullopt;
      detail += (detail.empty() ? "" : "; ") + field + ": " + member.as_string();
    }
  }
  if (detail.empty()) return std::nullopt;
  return detail;
}

// Redirects and rate limits are tested before the body is looked at, since their useful facts are
// in the headers.
std::string format_forge_answer_error(std::string_view forge, const HttpResponse& response) {
  if (response.status >= 300 && response.status <= 399) {
    // Never followed: the token stays on the account's host.
    const auto location = response.header("Location");
    // Only the origin of the target is shown, not its path or query; without a readable origin the
    // message leaves the place out.
    const auto where = location ? url_origin(*location) : std::nullopt;
    return fmt::format("{} error: the server redirected the request{}, which is not followed with the account's "
                       "token ({})",
                       forge, where ? " to " + *where : std::string(), response.status);
  }
  if (rate_limited(response)) {
    const auto end = rate_limit_end(response);
    return fmt::format("{} error: rate limit exceeded{} ({})", forge, end ? "; " + *end : std::string(),
                       response.status);
  }
  return format_forge_api_error(forge, response.status, response.body);
}

std::string not_json_text(std::string_view forge, std::string_view body, const std::string& parse_error) {
  const auto trimmed = text::trim_white_space(body);
  if (trimmed.starts_with('<')) {
    return fmt::format("Failed to parse {} response: the server answered with a web page, not {}'s API (a proxy or "
                       "sign-in page in the way?)",
                       forge, forge);
  }
  return "Failed to parse " + std::string(forge) + " response: " + parse_error;
}

// Takes the answer over and moves it out on success, so a large body is not copied. The error it
// returns is ready to show, and `decode_answer` and `read_pages` pass it on unchanged.
Result<HttpResponse> checked_answer(std::string_view forge, HttpResult answer) {
  if (!answer) return std::unexpected(AppError::forge(fmt::format("{} API request failed: {}", forge, answer.error())));
  if (!answer->ok()) {
    // The comparison needs the exact name that `forge_name` gives. The log gets the whole body,
    // where the error text may hold only its first 200 bytes or so.
    if (forge == "Bitbucket") {
      logging::logger(kBitbucketLogTarget)
          ->error("Bitbucket API error: status={}, body={}", answer->status_text(), answer->body);
    }
    return std::unexpected(AppError::forge(format_forge_answer_error(forge, *answer)));
  }
  return std::move(*answer);
}

std::optional<std::string> next_from_link_header(const HttpResponse& response) {
  const auto link = response.header("Link");
  if (!link) return std::nullopt;
  return link_next(*link);
}

HttpResult send_following_same_origin(const ForgeHttp& http, HttpRequest request, std::size_t hops) {
  return follow_same_origin_redirects(std::move(request), hops,
                                      [&http](const HttpRequest& sent) { return http.send(sent); });
}

std::optional<HttpRequest> bare_get_elsewhere(const HttpRequest& request, const std::string& url) {
  // The scheme is compared as written, in lower case. Returning nothing makes
  // `follow_same_origin_redirects` stop and hand back the redirect itself.
  if (request.method != "GET" || !url.starts_with("https://")) return std::nullopt;
  return HttpRequest{"GET", url, {}, std::nullopt};
}

namespace detail {

bool same_origin(const std::string& first, const std::string& next) {
  const auto first_origin = url_origin(first);
  const auto next_origin = url_origin(next);
  // Both origins must be present: two empty optionals compare equal, so without these checks two
  // unreadable addresses would pass as one origin.
  return first_origin && next_origin && *first_origin == *next_origin;
}

RedirectTarget redirect_target(std::string_view method, const std::string& url, long status,
                               const std::string& location) {
  if (status < 300 || status > 399 || location.empty()) return RedirectTarget::none;
  // A 301 to a POST therefore counts as no redirect to follow, while a 307 to the same POST goes
  // on to the origin check.
  if (method != "GET" && status != 307 && status != 308) return RedirectTarget::none;
  return same_origin(url, location) ? RedirectTarget::own_origin : RedirectTarget::other_origin;
}

void log_unfollowed_redirect(const std::string& url) {
  logging::logger(kForgeLogTarget)
      ->warn("A redirect outside the origin of its request was not followed ({})", url_origin(url).value_or("?"));
}

// `read_pages` passes the list's first URL each time, not the previous page's, so a chain of pages
// cannot drift to another origin step by step.
bool may_follow(const std::string& first, const std::string& next) {
  if (same_origin(first, next)) return true;
  logging::logger(kForgeLogTarget)
      ->warn("A forge list was cut: its next page lies outside the origin of its first request ({})",
             url_origin(first).value_or("?"));
  return false;
}

// `what` is the URL of the list's first request; only its origin is logged, or "?" when it has
// none.
void log_cut(std::string_view what, std::size_t kept) {
  const auto origin = url_origin(what);
  logging::logger(kForgeLogTarget)
      ->warn("A forge list was cut after {} entries ({})", kept, origin.value_or("?"));
}

}  // namespace detail

}  // namespace quaverlin::forge
