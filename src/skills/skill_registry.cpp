/*
 * Queries a skills registry over HTTP and fetches a single skill's Markdown, both as blocking
 * request-and-parse steps that keep no state between calls. A search encodes the query into the
 * registry's address and decodes the JSON reply. A detail lookup validates the source, builds a
 * raw-content address from it and splits the fetched text into front matter and body. Failures to
 * connect become errors in both, but an unsuccessful HTTP status is an error only for the search.
 */
#include "skills/skill_registry.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "http_fetch/http_fetch.hpp"
#include "http_fetch/unreachable_service.hpp"
#include "http_fetch/url_parts.hpp"
#include "records/record.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"

namespace quaverlin::skills {

namespace {

std::string setting(const char* name, std::string_view fallback) {
  // An empty variable counts as unset. Trailing slashes go because callers append paths that begin
  // with one.
  const char* value = std::getenv(name);
  std::string url = value != nullptr && *value != '\0' ? value : std::string(fallback);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// "skills.sh" of "https://skills.sh/...".
std::string host_of(std::string_view url) {
  // Without a scheme the text is read from its start, and with no delimiter after the host the
  // whole remainder is returned.
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // The bytes must be unsigned: a negative char would not format as two hex digits. "a b" becomes
  // "a%20b", and a two-byte "é" becomes "%C3%A9".
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

// Double quotes are stripped before single ones, so "'x'" in double quotes yields x, while '"x"'
// in single quotes keeps its double quotes. The result is a view into the argument, so callers
// copy it.
std::string_view strip_quotes(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  return value;
}

}  // namespace

SkillMarkdown parse_skill_md(std::string_view text, std::string_view default_name) {
  // Returned when the opening or closing marker is absent: the text stays whole and untrimmed,
  // under the default name.
  SkillMarkdown unchanged{std::string(default_name), "", std::string(text)};
  const std::string_view trimmed = text::trim_white_space(text);
  if (!trimmed.starts_with("---")) return unchanged;
  const std::string_view rest = trimmed.substr(3);
  const auto close = rest.find("\n---");
  if (close == std::string_view::npos) return unchanged;
  // Skips the four characters of the newline and closing dashes. For "---\nname: x\n---\nBody",
  // rest starts at the first newline, close is 8, and the text from 12 trims to "Body".
  SkillMarkdown parsed{std::string(default_name), "", std::string(text::trim_white_space(rest.substr(close + 4)))};
  std::string_view front = rest.substr(0, close);
  while (!front.empty()) {
    const auto end = front.find('\n');
    const std::string_view line = text::trim_white_space(front.substr(0, end));
    front = end == std::string_view::npos ? std::string_view{} : front.substr(end + 1);
    // A repeated key overwrites the earlier one, and a bare "name:" replaces the default with an
    // empty name.
    if (line.starts_with("name:")) parsed.name = std::string(strip_quotes(text::trim_white_space(line.substr(5))));
    if (line.starts_with("description:")) {
      parsed.description = std::string(strip_quotes(text::trim_white_space(line.substr(12))));
    }
  }
  return parsed;
}

Result<std::vector<config_records::SkillSearchResult>> search_skills(app::AppState& /*state*/, std::string query) {
  const std::string base = setting("QUAVERLIN_SKILLS_REGISTRY_URL", kDefaultSkillsRegistryUrl);
  // Used only to name the service in error messages.
  const std::string host = host_of(base);
  const std::string url = fmt::format("{}/api/search?q={}", base, percent_encode(query));
  auto response = http_fetch::http_get(url);
  if (!response) return fail(http_fetch::service_unreachable("the skills registry", url, response.error()));
  if (!response->ok()) {
    return fail(AppError::internal(fmt::format("{} API returned status {}", host, response->status_text())));
  }
  auto parsed = records::from_json<config_records::SkillSearchResponse>(response->body);
  if (!parsed) {
    return fail(AppError::internal(fmt::format("Failed to parse {} response: {}", host, parsed.error().to_string())));
  }
  return std::move(parsed->skills);
}

Result<config_records::SkillDetail> get_skill_detail(app::AppState& /*state*/, std::string source,
                                                     std::string skill_id) {
  // A source is a repository, "owner/repo", and each name one segment of
  // the address: nothing from the registry or a client reaches another
  // repository's file.
  const auto slash = source.find('/');
  // "a/b" passes; "a", "/b", "a/" and "a/b/c" are refused.
  if (slash == 0 || slash == std::string::npos || slash + 1 == source.size() ||
      source.find('/', slash + 1) != std::string::npos) {
    return fail(AppError::invalid_operation(fmt::format("Invalid skill source {:?}: it must be owner/repo", source)));
  }
  const std::string repository = http_fetch::path_segment(std::string_view(source).substr(0, slash)) + "/" +
                                 http_fetch::path_segment(std::string_view(source).substr(slash + 1));
  const std::string source_url = fmt::format("{}/{}", kGithubWebUrl, repository);
  const std::string file = fmt::format("{}/{}/main/skills/{}/SKILL.md", http_fetch::github_raw_origin(), repository,
                                       http_fetch::path_segment(skill_id));
  auto response = http_fetch::http_get(file);
  if (!response) return fail(http_fetch::service_unreachable("the skills registry", file, response.error()));
  // An unsuccessful status still gives a usable answer: the id as name, no description or content,
  // and the repository link.
  if (!response->ok()) return config_records::SkillDetail{skill_id, "", "", source_url};
  auto markdown = parse_skill_md(text::lossy_utf8(response->body), skill_id);
  return config_records::SkillDetail{std::move(markdown.name), std::move(markdown.description),
                                     std::move(markdown.content), source_url};
}

}  // namespace quaverlin::skills
