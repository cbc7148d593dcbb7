/*
 * Finds a package's source repository by reading its registry's JSON and picking the field that
 * holds the address. lookup_repository passes the name to the lookup of one ecosystem, which
 * encodes it into a request, loads the document through get_json and puts the text it chose
 * through normalize_repo_url; lookup_maven can also build an address from the package's group. A
 * step that finds nothing gives an empty optional, which sends fetch_library_source on to the next
 * ecosystem. The lookups share one piece of changing state, the answered counter of the endpoints,
 * which the caller resets before a round.
 */
#include "library_sources/registry.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"

namespace quaverlin::library_sources {

namespace {

// npm answers with every version's metadata: a popular package's document
// runs to tens of megabytes.
constexpr std::size_t kDocumentLimit = 64 * 1024 * 1024;

std::string endpoint(const char* variable, std::string_view fallback) {
  const char* configured = std::getenv(variable);
  // A variable that is set but empty counts as unset.
  std::string base = configured != nullptr && *configured != '\0' ? configured : std::string(fallback);
  while (base.ends_with('/')) base.pop_back();
  // The lookups append paths that start with "/", so a base ending in "/npm//" has to come out
  // ending in "/npm".
  return base;
}

// The JSON document at `url`, or none for every kind of failure. Only https
// addresses are fetched (loopback http in tests), also where a registry
// hands out the address of a further page.
std::optional<json::Value> get_json(const RegistryEndpoints& endpoints, const std::string& url,
                                    bool compressed = false) {
  if (!http_fetch::is_https_url(url)) return std::nullopt;
  http_fetch::FetchOptions options;
  options.max_bytes = kDocumentLimit;
  options.accept_compressed = compressed;
  auto response = http_fetch::http_get(url, options);
  // Counted before the status is checked: a 404 also proves that the registry was reached, and
  // fetch_library_source blames the network only when the count stays 0. One lookup_nuget call can
  // add 2.
  if (response) ++endpoints.answered;
  if (!response || !response->ok()) return std::nullopt;
  auto document = json::parse(response->body);
  if (!document) return std::nullopt;
  return std::move(*document);
}

// Takes a null value, so a lookup can chain it onto a find that may have found nothing. The
// pointer reaches into the document and is good only while that lives.
const std::string* string_at(const json::Value* value, std::string_view key) {
  const auto* member = value ? value->find(key) : nullptr;
  return member && member->is_string() ? &member->as_string() : nullptr;
}

bool names_host(std::string_view text, bool bitbucket_too) {
  return text.find(kGitHubHost) != std::string_view::npos || text.find(kGitLabHost) != std::string_view::npos ||
         (bitbucket_too && text.find(kBitbucketHost) != std::string_view::npos);
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // Read as unsigned char so that a byte from 0x80 up is formatted as two digits (0xC3 as "%C3")
  // and not as a negative number.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

RegistryEndpoints RegistryEndpoints::from_environment() {
  return RegistryEndpoints{endpoint("QUAVERLIN_NPM_REGISTRY_URL", "https://registry.npmjs.org"),
                           endpoint("QUAVERLIN_PYPI_URL", "https://pypi.org"),
                           endpoint("QUAVERLIN_MAVEN_SEARCH_URL", "https://search.maven.org"),
                           endpoint("QUAVERLIN_NUGET_URL", "https://api.nuget.org"),
                           endpoint("QUAVERLIN_RUBYGEMS_URL", "https://rubygems.org")};
}

std::string encode_name_segment(std::string_view name, bool keep_scope) {
  std::string encoded;
  // "." and ".." would name the registry's own folders.
  if (name == "." || name == "..") return name == "." ? "%2E" : "%2E%2E";
  if (keep_scope && name.starts_with('@')) {
    const auto slash = name.find('/');
    // "@scope/pkg" has its slash at 6 and keeps it; without keep_scope it becomes
    // "%40scope%2Fpkg". "@/pkg" (slash at 1) and "@a/b/c" (a second slash) are no scoped names and
    // are encoded whole, as one segment.
    if (slash != std::string_view::npos && slash > 1 && name.find('/', slash + 1) == std::string_view::npos) {
      const auto scope = name.substr(1, slash - 1);
      const auto package = name.substr(slash + 1);
      // Dots are unreserved and pass percent_encode unchanged, so "." or ".." on either side of
      // the kept slash would become a path step. Such a name is encoded whole instead, its slash
      // as "%2F".
      if (scope != "." && scope != ".." && package != "." && package != ".." && !package.empty()) {
        return "@" + percent_encode(scope) + "/" + percent_encode(package);
      }
    }
  }
  return percent_encode(name);
}

std::optional<std::string> normalize_repo_url(std::string_view input) {
  std::string text(text::trim_white_space(input));
  if (text.starts_with("git+")) text.erase(0, 4);
  if (text.starts_with("git://")) text.replace(0, 6, "https://");
  if (text.starts_with("git@")) {
    const std::string rest = text.substr(4);
    if (const auto colon = rest.find(':'); colon != std::string::npos) {
      text = fmt::format("https://{}/{}", rest.substr(0, colon), rest.substr(colon + 1));
    }
  }
  if (text.ends_with(".git")) {
    text.resize(text.size() - 4);
    if (text.empty()) return std::nullopt;
  }
  if (text.starts_with("https://") || text.starts_with("http://")) return text;
  return std::nullopt;
}

std::optional<std::string> lookup_npm(const RegistryEndpoints& endpoints, std::string_view name) {
  auto document = get_json(endpoints, endpoints.npm + "/" + encode_name_segment(name, true));
  if (!document) return std::nullopt;
  const auto* repository = document->find("repository");
  if (repository == nullptr) return std::nullopt;
  // The field is read as an object with a "url" or as a bare string; a shorthand such as
  // "owner/repo" ends as none in normalize_repo_url.
  if (const auto* url = string_at(repository, "url")) return normalize_repo_url(*url);
  if (repository->is_string()) return normalize_repo_url(repository->as_string());
  return std::nullopt;
}

std::optional<std::string> lookup_pypi(const RegistryEndpoints& endpoints, std::string_view name) {
  auto document = get_json(endpoints, endpoints.pypi + "/pypi/" + encode_name_segment(name) + "/json");
  if (!document) return std::nullopt;
  const auto* info = document->find("info");
  const auto* urls = info ? info->find("project_urls") : nullptr;
  if (urls == nullptr || !urls->is_object()) return std::nullopt;
  // The order decides: the first of these links that names a known host is taken, so "Homepage"
  // counts only when none of the others does. Bitbucket is accepted for these links alone.
  for (const char* key : {"Source", "Source Code", "Repository", "Code", "GitHub", "Homepage"}) {
    const auto* url = string_at(urls, key);
    if (url != nullptr && names_host(*url, true)) return normalize_repo_url(*url);
  }
  const auto* home = string_at(info, "home_page");
  if (home != nullptr && names_host(*home, false)) return normalize_repo_url(*home);
  return std::nullopt;
}

std::optional<std::string> lookup_maven(const RegistryEndpoints& endpoints, std::string_view name) {
  std::string query;
  if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    const auto rest = name.substr(colon + 1);
    // Only the first two parts are used: "group:artifact:1.0" leaves rest as "artifact:1.0", which
    // is cut at its colon, and the query becomes g:"group" AND a:"artifact".
    const auto artifact = rest.substr(0, rest.find(':'));
    query = fmt::format("g:\"{}\" AND a:\"{}\"", name.substr(0, colon), artifact);
  } else {
    // An artifact without a group is searched for in all groups, and with rows=1 the first hit the
    // search returns is the one used.
    query = fmt::format("a:\"{}\"", name);
  }
  auto document = get_json(endpoints, endpoints.maven + "/solrsearch/select?q=" + percent_encode(query) + "&rows=1&wt=json");
  if (!document) return std::nullopt;
  const auto* response = document->find("response");
  const auto* docs = response ? response->find("docs") : nullptr;
  if (docs == nullptr || !docs->is_array() || docs->as_array().empty()) return std::nullopt;
  const auto& doc = docs->as_array().front();
  // An scm text that normalize_repo_url refuses does not end the lookup: the group may still tell
  // where the source lives.
  if (const auto* scm = string_at(&doc, "scm")) {
    if (auto url = normalize_repo_url(*scm)) return url;
  }
  const auto* group = string_at(&doc, "g");
  if (group == nullptr || !(group->starts_with("com.github.") || group->starts_with("io.github."))) return std::nullopt;
  std::vector<std::string_view> pieces;
  std::string_view rest = *group;
  for (auto dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
    pieces.push_back(rest.substr(0, dot));
    rest.remove_prefix(dot + 1);
  }
  pieces.push_back(rest);
  if (pieces.size() < 3) return std::nullopt;
  const auto* artifact = string_at(&doc, "a");
  // For the group "com.github.owner.tools" the pieces are com, github, owner and tools, so
  // pieces[2] is the owner. The artifact serves as the repository's name, or the name asked for
  // where the document has none. The address follows from this naming convention and is not looked
  // up here.
  return fmt::format("https://{}/{}/{}", kGitHubHost, pieces[2], artifact ? std::string_view(*artifact) : name);
}

std::optional<std::string> lookup_nuget(const RegistryEndpoints& endpoints, std::string_view name) {
  const std::string id = text::lowercase_unicode(name);
  // NuGet ids ignore case, but the registration paths are written in lowercase.
  auto index = get_json(endpoints, endpoints.nuget + "/v3/registration5-gz-semver2/" + encode_name_segment(id) + "/index.json",
                        true);
  if (!index) return std::nullopt;
  const auto* pages = index->find("items");
  if (pages == nullptr || !pages->is_array() || pages->as_array().empty()) return std::nullopt;
  // Pages and the entries in them run from the lowest version to the highest, so the last entry of
  // the last page describes the newest version.
  const auto& page = pages->as_array().back();
  // Declared at this level because leaves may point into it until the function returns.
  std::optional<json::Value> fetched;
  const json::Value* leaves = page.find("items");
  // A package with many versions has pages that carry an address, "@id", in place of their
  // entries. Such a page costs a second request, which passes the same https test in get_json.
  if (leaves == nullptr || !leaves->is_array()) {
    const auto* page_url = string_at(&page, "@id");
    if (page_url == nullptr) return std::nullopt;
    fetched = get_json(endpoints, *page_url, true);
    leaves = fetched ? fetched->find("items") : nullptr;
    if (leaves == nullptr || !leaves->is_array()) return std::nullopt;
  }
  if (leaves->as_array().empty()) return std::nullopt;
  const auto* entry = leaves->as_array().back().find("catalogEntry");
  if (entry == nullptr) return std::nullopt;
  // A repository address that is missing or refused falls through to projectUrl, which is often an
  // ordinary website and so counts only where it names GitHub or GitLab.
  if (const auto* url = string_at(entry->find("repository"), "url")) {
    if (auto normalized = normalize_repo_url(*url)) return normalized;
  }
  const auto* project = string_at(entry, "projectUrl");
  if (project != nullptr && names_host(*project, false)) return normalize_repo_url(*project);
  return std::nullopt;
}

std::optional<std::string> lookup_rubygems(const RegistryEndpoints& endpoints, std::string_view name) {
  auto document = get_json(endpoints, endpoints.rubygems + "/api/v1/gems/" + encode_name_segment(name) + ".json");
  if (!document) return std::nullopt;
  // A source_code_uri that is not empty settles the answer, even when normalize_repo_url refuses
  // it; homepage_uri is read only where the first is missing, empty or no string.
  if (const auto* source = string_at(&*document, "source_code_uri"); source != nullptr && !source->empty()) {
    return normalize_repo_url(*source);
  }
  const auto* home = string_at(&*document, "homepage_uri");
  if (home != nullptr && names_host(*home, false)) return normalize_repo_url(*home);
  return std::nullopt;
}

std::optional<std::string> lookup_repository(PackageEcosystem ecosystem, const RegistryEndpoints& endpoints,
                                             std::string_view name) {
  switch (ecosystem) {
    case PackageEcosystem::Npm: return lookup_npm(endpoints, name);
    case PackageEcosystem::PyPi: return lookup_pypi(endpoints, name);
    case PackageEcosystem::Maven: return lookup_maven(endpoints, name);
    case PackageEcosystem::NuGet: return lookup_nuget(endpoints, name);
    case PackageEcosystem::RubyGems: return lookup_rubygems(endpoints, name);
  }
  return std::nullopt;
}

}  // namespace quaverlin::library_sources
