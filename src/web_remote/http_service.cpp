/*
 * Turns one parsed request into a full response, and holds the checks made on a websocket upgrade.
 * serve_web_remote_http tests the credentials before it looks at the path, then chooses a page,
 * another file, or the index page as a fallback. Pages go through html_page, which adds the token
 * script and its policy; other files go through asset, which handles revalidation and compression.
 * The outcome of the sign-in goes back through the context, in signed_in and the throttle.
 */
#include "web_remote/http_service.hpp"

#include <array>

#include <boost/beast/http/field.hpp>

#include "embedded_assets/embedded_assets.hpp"
#include "logging/logger.hpp"

namespace quaverlin::web_remote {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::web_remote::server"); }

HttpResponse plain(const HttpRequest& request, http::status status, std::string body) {
  HttpResponse response{status, request.version()};
  response.set(http::field::content_type, "text/plain");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is filled in.
  response.prepare_payload();
  return response;
}

HttpResponse unauthorized(const HttpRequest& request) {
  HttpResponse response = plain(request, http::status::unauthorized, "Unauthorized");
  // This challenge is what makes a browser ask its user for a name and password.
  response.set(http::field::www_authenticate, "Basic realm=\"Quaverlin\"");
  return response;
}

// Returns the script without its tags, because the content policy takes the bare text and
// injected_page adds the tags.
std::string injected_script(const std::string& token) {
  std::string script = "window.__WS_TOKEN__=\"";
  script.append(token).append("\";window.__HOST_PLATFORM__=\"").append(kHostPlatform).append("\";");
  return script;
}

// Copies the body and puts the script in front of each "</head>": with script "x",
// "<head></head><body>" becomes "<head><script>x</script></head><body>". A body without that tag
// comes back unchanged.
std::string injected_page(std::string_view body, std::string_view script) {
  const std::string tag = "<script>" + std::string(script) + "</script>";
  constexpr std::string_view kHeadEnd = "</head>";
  std::string out;
  out.reserve(body.size() + tag.size());
  std::size_t from = 0;
  for (auto at = body.find(kHeadEnd); at != std::string_view::npos; at = body.find(kHeadEnd, from)) {
    out.append(body.substr(from, at - from)).append(tag).append(kHeadEnd);
    // Marks both where the next search starts and the first byte not yet copied; the append after
    // the loop relies on it for the tail.
    from = at + kHeadEnd.size();
  }
  out.append(body.substr(from));
  return out;
}

// Headers every answer with content carries: no type sniffing, no referrer
// leaving the workspace's address to other sites.
void common_headers(HttpResponse& response) {
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
}

// Strips the spaces and tabs allowed around list items. The result points into the caller's text
// and must not outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether Accept-Encoding lists "br" with a weight above zero.
bool accepts_brotli(const HttpRequest& request) {
  auto accept = request.find(http::field::accept_encoding);
  if (accept == request.end()) return false;
  std::string_view rest = accept->value();
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // Without a comma the item is the whole remainder, and emptying rest ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto semicolon = item.find(';');
    if (trimmed(item.substr(0, semicolon)) != "br") continue;
    if (semicolon == std::string_view::npos) return true;
    const std::string_view weight = trimmed(item.substr(semicolon + 1));
    // The weight counts as zero when it starts with "q=0" and holds no character outside "q=0.":
    // "q=0.000" refuses brotli, "q=0.5" accepts it because of the 5, and "q=1" already fails the
    // prefix test.
    return !(weight.starts_with("q=0") && weight.find_first_not_of("q=0.") == std::string_view::npos);
  }
  return false;
}

// The page carries this server's websocket token: no cache may keep it.
HttpResponse html_page(const HttpRequest& request, const WebAsset& page, const std::string& token) {
  HttpResponse response{http::status::ok, request.version()};
  const std::string script = injected_script(token);
  // The array holds a view of script, so script must stay alive and unchanged until the policy is
  // built.
  const std::array<std::string_view, 1> scripts = {script};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  // The policy and the page are given the same string, so the script the policy admits is exactly
  // the one the page contains.
  response.set("Content-Security-Policy", embedded_assets::content_security_policy_with_scripts(scripts));
  response.set("X-Frame-Options", "DENY");
  common_headers(response);
  response.keep_alive(request.keep_alive());
  response.body() = injected_page(page.bytes, script);
  response.prepare_payload();
  log()->debug("Injecting WS auth token into HTML response for path: {}", request_path(request.target()));
  return response;
}

// Files are revalidated by their hash, so a new build is picked up at once
// and an unchanged one costs a 304; stored compressed bytes go out as they are.
HttpResponse asset(const HttpRequest& request, const WebAsset& file) {
  // The quotes are part of the ETag syntax. A file without a hash gets no tag, is never answered
  // with 304, and is cached for an hour instead.
  const std::string etag = file.sha256.empty() ? std::string() : "\"" + std::string(file.sha256) + "\"";
  const bool unchanged = [&] {
    auto given = request.find(http::field::if_none_match);
    // The whole header value is compared, so a list of tags or one with a "W/" prefix does not
    // match and gets the full file.
    return !etag.empty() && given != request.end() && given->value() == etag;
  }();
  HttpResponse response{unchanged ? http::status::not_modified : http::status::ok, request.version()};
  response.set(http::field::content_type, file.content_type.empty() ? media_type_of(file.path) : file.content_type);
  if (etag.empty()) {
    response.set(http::field::cache_control, "public, max-age=3600");
  } else {
    // "no-cache" lets a browser keep its copy but makes it ask before each use; "no-store" would
    // rule out the 304.
    response.set(http::field::cache_control, "no-cache");
    response.set(http::field::etag, etag);
  }
  common_headers(response);
  response.keep_alive(request.keep_alive());
  // Set before the early return so that a 304 carries it too. It tells caches to keep the
  // compressed and the plain answer apart.
  if (!file.brotli.empty()) response.set(http::field::vary, "Accept-Encoding");
  // A 304 has no body, so neither the file's bytes nor a payload length is set.
  if (unchanged) return response;
  if (!file.brotli.empty() && accepts_brotli(request)) {
    response.set(http::field::content_encoding, "br");
    response.body().assign(file.brotli);
  } else {
    response.body().assign(file.bytes);
  }
  response.prepare_payload();
  return response;
}

// The type comes from the path, not from the asset's own content_type, and must match without a
// charset.
bool is_html(std::string_view path) { return media_type_of(path) == "text/html"; }

// "http://host:port" -> "host:port"; empty when it is no such form.
std::string_view origin_host(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto host = origin.substr(scheme_end + 3);
  if (host.find('/') != std::string_view::npos) return {};
  return host;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The result is a view into target: "/ws?x=1" gives "/ws".
std::string_view request_path(std::string_view target) {
  const auto query = target.find('?');
  return query == std::string_view::npos ? target : target.substr(0, query);
}

bool upgrade_origin_allowed(const HttpRequest& request, const AllowedHosts& hosts) {
  auto origin = request.find(http::field::origin);
  if (origin == request.end()) return true;
  auto host = request.find(http::field::host);
  if (host == request.end()) return false;
  const auto origin_authority = origin_host(origin->value());
  // Browsers send the origin "null" for pages without a usable one; it has no "://" and is refused
  // here.
  if (origin_authority.empty()) return false;
  // The first test includes the port: a page from box:3000 does not match the host box:8080.
  // declares drops the port, so a name the caller added matches on whichever port the page has.
  return equal_ignoring_case(origin_authority, host->value()) || hosts.declares(origin_authority);
}

bool is_websocket_upgrade(const HttpRequest& request) {
  // The match is exact once the query is gone: "/ws?x=1" qualifies, "/ws/" does not.
  if (request_path(request.target()) != "/ws") return false;
  auto upgrade = request.find(http::field::upgrade);
  return upgrade != request.end() && equal_ignoring_case(upgrade->value(), "websocket");
}

HttpResponse serve_web_remote_http(const HttpRequest& request, HttpContext& context) {
  auto authorization = request.find(http::field::authorization);
  // Not counted as a failure: a browser normally sends its first request without credentials and
  // adds them after the challenge.
  if (authorization == request.end()) return unauthorized(request);
  if (!basic_credentials_match(authorization->value(), context.credentials)) {
    context.throttle.record_failure(context.client_address);
    log()->warn("Web remote sign-in failed from {}", context.client_address);
    return unauthorized(request);
  }
  context.throttle.record_success(context.client_address);
  // Set only once the credentials have matched; the returns above leave it untouched.
  context.signed_in = true;

  std::string_view path = request_path(request.target());
  // Assets are looked up without the leading slash, so "/index.html" becomes "index.html" and "/"
  // becomes empty, which means the index page.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty() || path == "index.html") {
    const WebAsset* index = context.assets.find("index.html");
    if (index == nullptr) return plain(request, http::status::not_found, "SPA not built");
    return html_page(request, *index, context.ws_token);
  }
  if (const WebAsset* file = context.assets.find(path)) {
    // Any HTML file gets the token, not just the index, so it must take the path that forbids
    // caching.
    return is_html(file->path) ? html_page(request, *file, context.ws_token) : asset(request, *file);
  }
  // The front end's own routes load the application.
  const WebAsset* index = context.assets.find("index.html");
  if (index == nullptr) return plain(request, http::status::not_found, "Not found");
  // An unknown path such as "/songs/3" is therefore answered with the index page and status 200;
  // 404 is left for when there is no index.
  return html_page(request, *index, context.ws_token);
}

}  // namespace quaverlin::web_remote
