/*
 * Sends the registry requests for themes and turns the answers into the application's records.
 * Each request is judged in the same order: whether an answer came at all, then its HTTP status,
 * then its content, with a separate error for each. No results are kept between calls, and the
 * application state is read only to find the registry's address.
 */
#include "themes/theme_registry.hpp"

#include <fmt/format.h>

#include "http_fetch/http_fetch.hpp"
#include "http_fetch/unreachable_service.hpp"
#include "http_fetch/url_parts.hpp"
#include "logging/logger.hpp"
#include "records/record.hpp"
#include "settings/appearance.hpp"
#include "settings/settings_state.hpp"
#include "text/utf8.hpp"

namespace quaverlin::themes {

namespace {

// The registry asked: the caller's, else the one the settings name (a
// company mirror, say), else the public one.
std::string base_url(app::AppState& state, const std::optional<std::string>& registry_url) {
  // An address that is given but empty does not fall back to the settings; it goes straight to the
  // default below. Slashes at the end are then dropped because callers append paths that start
  // with one: "host//" becomes "host", so the result has "host/api" and not "host///api".
  std::string base = registry_url ? *registry_url : state.settings()->current().appearance.theme_registry_url;
  if (base.empty()) base = settings::kDefaultThemeRegistryUrl;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Shared by the search, detail and manifest requests; apart from the Accept header the fetch
// defaults apply.
http_fetch::FetchOptions json_request() {
  http_fetch::FetchOptions options;
  options.headers = {{"Accept", "application/json"}};
  return options;
}

}  // namespace

// Asks for a single page of 50 entries, the most downloaded first, and does not fetch further
// pages. The query is encoded so that an "&" typed into it cannot begin another parameter.
Result<std::vector<config_records::RegistryThemeResult>> search_registry_themes(
    app::AppState& state, std::string query, std::optional<std::string> registry_url) {
  const std::string url =
      fmt::format("{}/api/-/search?query={}&category=Themes&size=50&sortBy=downloadCount&sortOrder=desc",
                  base_url(state, registry_url), http_fetch::percent_encode(query));
  auto response = http_fetch::http_get(url, json_request());
  if (!response) return fail(http_fetch::service_unreachable("the theme registry", url, response.error()));
  // Checked before parsing, so that an error page is reported by its status and not as malformed
  // JSON.
  if (!response->ok()) return fail(AppError::internal("Registry returned HTTP " + response->status_text()));
  auto parsed = records::from_json<config_records::OvsxSearchResponse>(response->body);
  if (!parsed) return fail(AppError::internal("Failed to parse search response: " + parsed.error().to_string()));
  auto results = config_records::registry_theme_results(*parsed);
  logging::logger("quaverlin_lib::domain::themes")->info("Theme search for '{}': {} results", query, results.size());
  return results;
}

// Makes up to two requests in turn, the detail and then the manifest it links to, and a failure in
// either one fails the whole call. The result is built with the namespace and name the caller
// asked for.
Result<config_records::ExtensionDetail> get_extension_detail(app::AppState& state, std::string namespace_,
                                                             std::string name,
                                                             std::optional<std::string> registry_url) {
  // Each name is one segment of the address: "x/../y" or "x?y" reaches
  // nothing else of the registry.
  const std::string url = fmt::format("{}/api/{}/{}", base_url(state, registry_url),
                                      http_fetch::path_segment(namespace_), http_fetch::path_segment(name));
  auto response = http_fetch::http_get(url, json_request());
  if (!response) return fail(http_fetch::service_unreachable("the theme registry", url, response.error()));
  if (!response->ok()) return fail(AppError::internal("Extension detail returned HTTP " + response->status_text()));
  auto detail = records::from_json<config_records::OvsxExtensionDetail>(response->body);
  if (!detail) return fail(AppError::internal("Failed to parse extension detail: " + detail.error().to_string()));
  if (!detail->files) return fail(AppError::internal("Extension has no files"));
  // The themes come from the manifest: one that cannot be had fails the
  // detail, as an install without its themes could only fail later.
  std::vector<config_records::ThemeContribution> themes;
  // A detail with a file list but no manifest link skips this block and is returned with an empty
  // list of themes.
  if (detail->files->manifest) {
    const std::string& manifest_url = *detail->files->manifest;
    // This address is taken from the registry's answer and not built from the base address, so its
    // scheme is checked before anything is requested from it.
    if (!http_fetch::is_https_url(manifest_url)) {
      return fail(AppError::internal("Only HTTPS URLs are allowed for registry operations"));
    }
    auto manifest = http_fetch::http_get(manifest_url, json_request());
    if (!manifest) return fail(http_fetch::service_unreachable("the theme registry", manifest_url, manifest.error()));
    if (!manifest->ok()) return fail(AppError::internal("Extension manifest returned HTTP " + manifest->status_text()));
    auto parsed = records::from_json<config_records::OvsxManifest>(manifest->body);
    if (!parsed) return fail(AppError::internal("Failed to parse extension manifest: " + parsed.error().to_string()));
    themes = config_records::theme_contributions_from_manifest(*parsed);
  }
  return config_records::extension_detail_from_registry(*detail, namespace_, name, std::move(themes));
}

// Fetches the address as the caller gives it, without consulting the configured registry. The
// scheme is checked first, so an address that is not HTTPS causes no request.
Result<std::string> fetch_extension_readme(app::AppState& /*state*/, std::string readme_url) {
  if (!http_fetch::is_https_url(readme_url)) {
    return fail(AppError::internal("Only HTTPS URLs are allowed for registry operations"));
  }
  http_fetch::FetchOptions options;
  // The limit is 4 MiB, or 4,194,304 bytes.
  options.max_bytes = 4 * 1024 * 1024;
  auto response = http_fetch::http_get(readme_url, options);
  if (!response) return fail(AppError::internal("Failed to fetch README: " + response.error().text()));
  if (!response->ok()) return fail(AppError::internal("README fetch returned HTTP " + response->status_text()));
  // The body is handed on as plain text with no parser in between, so this is the one place here
  // where bad encoding is caught.
  if (!text::is_valid_utf8(response->body)) {
    return fail(AppError::internal("Failed to read README body: the text is not UTF-8"));
  }
  // The body is a member of the response and not a local variable, so without the move it would be
  // copied.
  return std::move(response->body);
}

}  // namespace quaverlin::themes
