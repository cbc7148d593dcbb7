#pragma once
// A connected client of one repository on its forge, and the one rule by
// which every forge answer becomes a record or an error text.
//
// Lists are read page by page to their end, up to kMaxListEntries entries;
// a server's "next" page is followed only on the origin (scheme, host and
// port) of the list's first request, so the token goes nowhere else.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/app_error.hpp"
#include "forge/forge_http.hpp"
#include "forge/remote_url.hpp"
#include "logging/logger.hpp"
#include "records/record.hpp"

namespace quaverlin::forge {

inline constexpr std::string_view kForgeLogTarget = "quaverlin_lib::forge";
inline constexpr std::string_view kBitbucketLogTarget = "quaverlin_lib::forge::bitbucket";
inline constexpr std::size_t kMaxListEntries = 2000;
// And at most this many pages of it: a forge whose pages hold few entries, or
// none, each with a fresh "next", ends there.
inline constexpr std::size_t kMaxListPages = 200;

// GitHub answers the old paths of a renamed or moved repository with a
// redirect on its own origin (301 to a read, 307 to a write): its requests
// follow this many of them.
inline constexpr std::size_t kGitHubReadRedirects = 3;

struct GitHubClient {
  std::string api_base;  // the public API, "https://api.<name>.ghe.com", or "https://<host>/api/v3"
  std::string owner;
  std::string repo;
  std::string token;
  std::shared_ptr<const ForgeHttp> http;
  // "<api_base>/repos/<owner>/<repo>"
  [[nodiscard]] std::string repo_url() const;
  [[nodiscard]] HttpRequest get(std::string url) const;
  // Sends `request` (a read, or a write made from `get`), following up to
  // kGitHubReadRedirects redirects on the request's own origin
  // (`send_following_same_origin`): a write only the 307 and 308 that keep
  // its method and body.
  [[nodiscard]] HttpResult send(HttpRequest request) const;
  // `send(get(url))`.
  [[nodiscard]] HttpResult read(std::string url) const;
};

struct GitLabClient {
  std::string api_base;      // "https://<host>/api/v4"
  std::string project_path;  // "owner%2Frepo"
  std::string token;
  bool is_oauth = false;
  std::shared_ptr<const ForgeHttp> http;
  // "<api_base>/projects/<project_path>"
  [[nodiscard]] std::string project_url() const;
  [[nodiscard]] HttpRequest get(std::string url) const;
};

struct BitbucketClient {
  std::string api_base;  // Bitbucket Cloud's "…/2.0"
  std::string workspace;
  std::string repo_slug;
  std::string username;  // empty: bearer authentication
  std::string token;
  std::shared_ptr<const ForgeHttp> http;
  // "<api_base>/repositories/<workspace>/<repo_slug>"
  [[nodiscard]] std::string repo_url() const;
  [[nodiscard]] HttpRequest get(std::string url) const;
};

using ForgeClient = std::variant<GitHubClient, GitLabClient, BitbucketClient>;

// `request` (a client's `get`, with its authentication) as a write of
// `method` with a JSON body, or with an empty one: the request then says
// "Content-Length: 0", since forges (and the proxies before them) refuse a
// PUT or POST that states no length.
[[nodiscard]] HttpRequest as_write(HttpRequest request, std::string method, std::optional<std::string> json_body);

// Cannot fail. With no transport given the process-wide one is used.
[[nodiscard]] ForgeClient create_forge_client(const ForgeInfo& info, std::string token,
                                              const std::optional<std::string>& username, bool is_oauth,
                                              std::shared_ptr<const ForgeHttp> http = nullptr);

// "GitHub", "GitLab" or "Bitbucket".
[[nodiscard]] std::string_view forge_name(const ForgeClient& client);
// The base of the client's API addresses (its origin is where it asks).
[[nodiscard]] const std::string& forge_api_base(const ForgeClient& client);

// "<Forge> error: <detail> (<status>)": the detail is a word for the status
// when the body is empty or an HTML page, else the body's JSON "message"
// (with the reasons of its "errors", GitHub's 422), "error" or
// "error.message", else the body cut after about 200 bytes.
[[nodiscard]] std::string format_forge_api_error(std::string_view forge, long status, std::string_view body);
// The service's own words in an error answer's JSON body: its message (with
// the reasons of its errors), a GraphQL answer's error messages, Jira's
// error messages and field errors, Taiga's detail, else an object of texts
// by field; nothing for an empty or HTML body or other JSON.
[[nodiscard]] std::optional<std::string> error_detail(std::string_view body);
// The same for a whole answer: a redirect says where it pointed (never
// followed), a rate limit says when it ends.
[[nodiscard]] std::string format_forge_answer_error(std::string_view forge, const HttpResponse& response);
// "Failed to parse <Forge> response: <error>", or for an HTML page (a proxy's
// or a sign-in page) that the server answered with a web page.
[[nodiscard]] std::string not_json_text(std::string_view forge, std::string_view body, const std::string& parse_error);

// The answer to a request: "<Forge> API request failed: …" when none came,
// the formatted error for a status outside 200–299 (Bitbucket also logs it),
// or the body itself.
Result<HttpResponse> checked_answer(std::string_view forge, HttpResult answer);

// The same, decoded as T ("Failed to parse <Forge> response: …").
template <class T>
Result<T> decode_answer(std::string_view forge, HttpResult answer) {
  auto response = checked_answer(forge, std::move(answer));
  if (!response) return std::unexpected(std::move(response.error()));
  auto decoded = records::from_json<T>(response->body);
  if (!decoded) return std::unexpected(AppError::forge(not_json_text(forge, response->body, decoded.error().to_string())));
  return std::move(*decoded);
}

// Whether a secondary answer can be used: a 2xx whose body decodes as T.
template <class T>
std::optional<T> decode_if_ok(const HttpResult& answer) {
  if (!answer || !answer->ok()) return std::nullopt;
  auto decoded = records::from_json<T>(answer->body);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

template <class Item>
struct Paged {
  std::vector<Item> items;
  // False when the list was cut: the bound was reached, or a page pointed
  // elsewhere than the first request's origin.
  bool complete = true;
};

// How one page of a list is read: its entries, and the URL of the next page.
template <class Page, class Item>
struct PageReader {
  std::function<std::vector<Item>(Page&&)> items;
  std::function<std::optional<std::string>(const HttpResponse&, const Page&)> next;
};

namespace detail {
// Whether `next` lies on the origin of `first`: the one rule by which the
// account's token goes to an address the forge handed out.
bool same_origin(const std::string& first, const std::string& next);
// The same for a list's next page; logs a cut list.
bool may_follow(const std::string& first, const std::string& next);
void log_cut(std::string_view what, std::size_t kept);
// Where an answer of `status` pointing at `location` to a `method` request of
// `url` leads: nowhere when it is no redirect to follow (no redirect, no
// location, or one of a method other than GET that is neither a 307 nor a
// 308, which keep the method and the body), else to the request's own origin
// or another.
enum class RedirectTarget { none, own_origin, other_origin };
RedirectTarget redirect_target(std::string_view method, const std::string& url, long status,
                               const std::string& location);
// Logs a redirect elsewhere than the origin of `url` that was not followed.
void log_unfollowed_redirect(const std::string& url);
}  // namespace detail

// The rule for a redirect to another origin by default: none is followed.
struct StayOnOrigin {
  template <class Request>
  std::optional<Request> operator()(const Request& /*request*/, const std::string& /*url*/) const {
    return std::nullopt;
  }
};

// Sends `request` through `send` and follows a redirect whose target lies on
// the request's own origin (`detail::redirect_target`), with the same
// headers and body, at most `hops` times; a redirect elsewhere, or one past
// the bound, is the answer as it came. Zero hops is a plain send. `Request`
// has a `method` and a `url`; `send` answers an expected response with a
// `status` and a `redirect_url`.
//
// A redirect to another origin is followed only where `other_origin` (given
// the request and the redirect's target) answers the request to send there
// instead, one that carries none of the credentials of the first (see
// `bare_get_elsewhere`); from then on that request is the one followed.
template <class Request, class Send, class OtherOrigin = StayOnOrigin>
auto follow_same_origin_redirects(Request request, std::size_t hops, const Send& send,
                                  const OtherOrigin& other_origin = {}) {
  auto answer = send(std::as_const(request));
  for (std::size_t hop = 0; hop < hops && answer; ++hop) {
    const auto target = detail::redirect_target(request.method, request.url, answer->status, answer->redirect_url);
    if (target == detail::RedirectTarget::none) break;
    if (target == detail::RedirectTarget::other_origin) {
      std::optional<Request> elsewhere = other_origin(std::as_const(request), std::as_const(answer->redirect_url));
      if (!elsewhere) {
        detail::log_unfollowed_redirect(request.url);
        break;
      }
      request = std::move(*elsewhere);
    } else {
      request.url = std::move(answer->redirect_url);
    }
    answer = send(std::as_const(request));
  }
  return answer;
}

// For `follow_same_origin_redirects`, where a forge hands out a short-lived
// signed address on another host (a job's log on its storage): a GET's
// redirect to another origin over HTTPS is followed as a bare GET of that
// address, none of the request's headers (its credentials among them) and
// no body. Nothing for another method or scheme.
[[nodiscard]] std::optional<HttpRequest> bare_get_elsewhere(const HttpRequest& request, const std::string& url);

// Sends `request` and follows a redirect whose target lies on the request's
// own origin (`detail::redirect_target`: any of a GET, only 307 and 308 of
// another method), with the same method, headers and body, at most `hops`
// times; a redirect elsewhere, or one past the bound, is the answer as it
// came (and `checked_answer` tells it). Zero hops is a plain send.
HttpResult send_following_same_origin(const ForgeHttp& http, HttpRequest request, std::size_t hops);

// Reads every page from `first` on. The first failing page fails the read,
// and the pages read so far are dropped. Each page follows up to
// `redirect_hops` redirects on its own origin (`send_following_same_origin`).
template <class Page, class Item>
Result<Paged<Item>> read_pages(std::string_view forge, const ForgeHttp& http, HttpRequest first,
                               const PageReader<Page, Item>& reader, std::size_t limit = kMaxListEntries,
                               std::size_t redirect_hops = 0) {
  Paged<Item> out;
  const std::string first_url = first.url;
  std::vector<std::string> seen;
  HttpRequest request = std::move(first);
  for (;;) {
    auto response = checked_answer(forge, send_following_same_origin(http, request, redirect_hops));
    if (!response) return std::unexpected(std::move(response.error()));
    auto page = records::from_json<Page>(response->body);
    if (!page) return std::unexpected(AppError::forge(not_json_text(forge, response->body, page.error().to_string())));
    std::optional<std::string> next = reader.next(*response, *page);
    for (auto& item : reader.items(std::move(*page))) {
      if (out.items.size() == limit) {
        out.complete = false;
        detail::log_cut(first_url, limit);
        return out;
      }
      out.items.push_back(std::move(item));
    }
    if (!next) return out;
    seen.push_back(request.url);
    if (seen.size() == kMaxListPages) {
      out.complete = false;
      detail::log_cut(first_url, out.items.size());
      return out;
    }
    if (std::find(seen.begin(), seen.end(), *next) != seen.end() || !detail::may_follow(first_url, *next)) {
      out.complete = false;
      return out;
    }
    request.url = std::move(*next);
  }
}

// The "next" of a page's "Link" header (GitHub, GitLab).
[[nodiscard]] std::optional<std::string> next_from_link_header(const HttpResponse& response);

}  // namespace quaverlin::forge
