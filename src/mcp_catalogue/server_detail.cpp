#include "mcp_catalogue/server_detail.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "http_fetch/http_fetch.hpp"
#include "http_fetch/url_parts.hpp"
#include "mcp_catalogue/awesome_list.hpp"
#include "mcp_catalogue/install_detection.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"

namespace quaverlin::mcp_catalogue {

using config_records::AwesomeMcpServerDetail;

namespace {

constexpr auto kFreshFor = std::chrono::hours(1);

struct DetailCache {
  std::shared_mutex mutex;
  std::map<std::string, std::pair<AwesomeMcpServerDetail, std::chrono::steady_clock::time_point>, std::less<>> entries;
};

DetailCache& detail_cache() {
  static DetailCache instance;
  return instance;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return text::ascii_lower(c); });
  return out;
}

bool private_ipv4(const std::string& host) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  const std::uint32_t ip = ntohl(address.s_addr);
  auto in = [&](std::uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16);
}

// Removes `<name ...>...</name>` (or the lone opening tag) for each dangerous element.
std::string without_elements(std::string html) {
  for (std::string_view name : {"script", "style", "iframe", "object", "embed", "form", "noscript", "link"}) {
    for (;;) {
      const std::string lowered = lower(html);
      const auto open = lowered.find("<" + std::string(name));
      if (open == std::string::npos) break;
      const std::string closing = "</" + std::string(name) + ">";
      const auto close = lowered.find(closing, open);
      if (close != std::string::npos) {
        html.erase(open, close + closing.size() - open);
        continue;
      }
      const auto end = html.find('>', open);
      if (end == std::string::npos) break;
      html.erase(open, end + 1 - open);
    }
  }
  return html;
}

std::string decode_entities(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> entities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, plain] : entities) {
      if (text.substr(i).starts_with(entity)) {
        out += plain;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string attribute(std::string_view tag, std::string_view name) {
  const std::string lowered = lower(tag);
  const auto at = lowered.find(std::string(name) + "=");
  if (at == std::string::npos) return {};
  std::size_t pos = at + name.size() + 1;
  if (pos >= tag.size()) return {};
  const char quote = tag[pos];
  if (quote == '"' || quote == '\'') {
    const auto end = tag.find(quote, pos + 1);
    return std::string(tag.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1));
  }
  const auto end = tag.find_first_of(" >", pos);
  return std::string(tag.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_github_repo(std::string_view url) {
  if (!url.starts_with(kGithubRepoPrefix)) return std::nullopt;
  url.remove_prefix(kGithubRepoPrefix.size());
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view owner = url.substr(0, slash);
  const std::string_view rest = url.substr(slash + 1);
  const std::string_view repo = rest.substr(0, rest.find('/'));
  if (owner.empty() || repo.empty()) return std::nullopt;
  return std::pair{std::string(owner), std::string(repo)};
}

Result<std::string> fetch_github_readme(std::string_view url) {
  auto repo = parse_github_repo(url);
  if (!repo) return fail(AppError::internal("not a GitHub repository"));
  for (std::string_view branch : {"main", "master"}) {
    for (std::string_view file : {"README.md", "readme.md"}) {
      auto response = http_fetch::http_get(
          fmt::format("{}/{}/{}/{}/{}", http_fetch::github_raw_origin(), http_fetch::path_segment(repo->first),
                      http_fetch::path_segment(repo->second), branch, file));
      if (!response || !response->ok()) continue;
      if (!text::is_valid_utf8(response->body)) return fail(AppError::internal("README is not UTF-8"));
      return std::move(response->body);
    }
  }
  return fail(AppError::internal("no README found"));
}

bool is_url_allowed(std::string_view url) {
  if (!url.starts_with("https://")) return false;
  std::string_view authority = url.substr(8);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? std::string_view::npos : host.find(']') - 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  const std::string name = lower(host);
  if (name.empty() || name == "localhost" || name.ends_with(".local") || name.ends_with(".internal")) return false;
  if (private_ipv4(name)) return false;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) return false;
  return true;
}

std::string html_page_to_markdown(std::string_view html) {
  const std::string cleaned = without_elements(std::string(html));
  std::string out;
  std::string link;
  std::size_t pos = 0;
  while (pos < cleaned.size()) {
    const auto open = cleaned.find('<', pos);
    out += decode_entities(std::string_view(cleaned).substr(pos, open == std::string::npos ? std::string::npos : open - pos));
    if (open == std::string::npos) break;
    const auto close = cleaned.find('>', open);
    if (close == std::string::npos) break;
    const std::string_view tag = std::string_view(cleaned).substr(open + 1, close - open - 1);
    const std::string name = lower(tag.substr(0, tag.find_first_of(" \t\n/>", tag.starts_with('/') ? 1 : 0)));
    pos = close + 1;
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      out += "\n\n" + std::string(static_cast<std::size_t>(name[1] - '0'), '#') + " ";
    } else if (name == "/h1" || name == "/h2" || name == "/h3" || name == "/h4" || name == "/h5" || name == "/h6" ||
               name == "p" || name == "/p" || name == "div" || name == "/div" || name == "ul" || name == "/ul" ||
               name == "ol" || name == "/ol") {
      out += "\n\n";
    } else if (name == "br") {
      out += "\n";
    } else if (name == "li") {
      out += "\n- ";
    } else if (name == "a") {
      link = attribute(tag, "href");
      out += "[";
    } else if (name == "/a") {
      out += "](" + link + ")";
    } else if (name == "code" || name == "/code") {
      out += "`";
    } else if (name == "pre") {
      out += "\n```\n";
    } else if (name == "/pre") {
      out += "\n```\n";
    }
  }
  // At most one blank line in a row, none at the ends.
  std::string squeezed;
  for (char c : out) {
    if (c == '\n' && squeezed.ends_with("\n\n")) continue;
    squeezed += c;
  }
  return std::string(text::trim_white_space(squeezed));
}

AwesomeMcpServerDetail get_awesome_mcp_server_detail(app::AppState& /*state*/, std::string repo_url,
                                                     std::optional<std::string> source_url) {
  auto& cache = detail_cache();
  {
    std::shared_lock lock(cache.mutex);
    if (auto found = cache.entries.find(repo_url);
        found != cache.entries.end() && std::chrono::steady_clock::now() - found->second.second < kFreshFor) {
      return found->second.first;
    }
  }
  const auto github = parse_github_repo(repo_url);
  std::string readme;
  if (github) {
    readme = fetch_github_readme(repo_url).value_or("");
  } else if (is_url_allowed(repo_url)) {
    http_fetch::FetchOptions options;
    options.headers = {{"User-Agent", "Quaverlin"}};
    options.follow_redirects = false;  // a redirect could lead past the screening
    auto page = http_fetch::http_get(repo_url, options);
    if (page && page->ok() && text::is_valid_utf8(page->body)) readme = html_page_to_markdown(page->body);
  }
  auto configs = detect_install_configs(readme);
  std::optional<std::pair<std::string, std::string>> source_repo;
  if (!github && source_url) {
    source_repo = parse_github_repo(*source_url);
    if (auto source_readme = fetch_github_readme(*source_url)) {
      for (auto& config : detect_install_configs(*source_readme)) {
        if (std::ranges::none_of(configs, [&](const auto& c) { return c.label == config.label; })) {
          configs.push_back(std::move(config));
        }
      }
    }
  }
  std::string name = github ? github->second : source_repo ? source_repo->second : repo_url;
  AwesomeMcpServerDetail detail{std::move(name), repo_url, std::move(readme), std::move(configs)};
  std::unique_lock lock(cache.mutex);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(cache.entries, [&](const auto& entry) { return now - entry.second.second >= kFreshFor; });
  cache.entries.insert_or_assign(repo_url, std::pair{detail, now});
  return detail;
}

void clear_awesome_mcp_detail_cache() {
  auto& cache = detail_cache();
  std::unique_lock lock(cache.mutex);
  cache.entries.clear();
}

}  // namespace quaverlin::mcp_catalogue
