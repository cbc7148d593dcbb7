/*
 * Fetches the catalogue README, turns its Markdown into categories of servers and registers the
 * catalogue commands. A request is answered from a process-wide cache while the stored list is
 * younger than 24 hours; otherwise the text is fetched, checked, parsed and stored. The parser
 * goes line by line: a "### " heading opens a category, and the "- [" items below it belong to it
 * until the next such heading. A failed fetch returns an error and leaves the cache as it was, so
 * the next call tries again.
 */
#include "mcp_catalogue/awesome_list.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "commands/command_row.hpp"
#include "http_fetch/http_fetch.hpp"
#include "mcp_catalogue/server_detail.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"

namespace quaverlin::mcp_catalogue {

using config_records::AwesomeMcpCategory;
using config_records::AwesomeMcpEntry;

namespace {

constexpr auto kFreshFor = std::chrono::hours(24);

struct Cache {
  std::shared_mutex mutex;
  // The parsed list and the time it was stored; none before the first successful fetch and after a
  // clear. The steady clock keeps its age right when the system time is changed.
  std::optional<std::pair<std::vector<AwesomeMcpCategory>, std::chrono::steady_clock::time_point>> list;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

// Lowercases ASCII letters and digits and turns each run of other bytes into one hyphen. The
// hyphen is written only once another kept character follows, so neither end gets one: "Art &
// Culture" becomes "art-culture". A heading with no ASCII letter or digit gives an empty slug.
std::string heading_slug(std::string_view heading) {
  std::string out;
  bool pending = false;
  for (unsigned char c : heading) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out += '-';
    pending = false;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// Takes everything up to the first space, digit, "<" or ASCII letter, so an emoji made of several
// code points stays whole. A heading that starts with an ASCII character has none.
std::string leading_emoji(std::string_view heading) {
  if (heading.empty() || static_cast<unsigned char>(heading[0]) < 0x80) return {};
  std::size_t pos = 0;
  std::size_t end = 0;
  while (pos < heading.size()) {
    const std::size_t start = pos;
    const auto c = text::next_utf8_char(heading, pos);
    const auto cp = c.code_point;
    if (start > 0 && (cp == ' ' || (cp >= '0' && cp <= '9') || cp == '<' || text::is_ascii_letter(cp))) break;
    end = pos;
  }
  return std::string(heading.substr(0, end));
}

// `needle` must be lowercase already, since only the text's side is folded. `at` is written only
// on a match.
bool contains_ignoring_case(std::string_view text, std::string_view needle, std::size_t& at) {
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < needle.size() && same; ++j) same = text::ascii_lower(text[i + j]) == needle[j];
    if (same) {
      at = i;
      return true;
    }
  }
  return false;
}

// Reads the badges one code point at a time, so a variation selector after a symbol falls to the
// default case and does no harm. Scopes and platforms add up, while a later language badge
// replaces an earlier one.
void apply_badges(AwesomeMcpEntry& entry, std::string_view badges) {
  std::size_t pos = 0;
  while (pos < badges.size()) {
    switch (text::next_utf8_char(badges, pos).code_point) {
      case 0x1F40D: entry.language = "Python"; break;
      case 0x1F4C7: entry.language = "TypeScript"; break;
      case 0x1F980: entry.language = "Rust"; break;
      case 0x2615: entry.language = "Java"; break;
      case 0x1F30A: entry.language = "C/C++"; break;
      case 0x1F48E: entry.language = "Ruby"; break;
      case 0x2601: entry.scope.emplace_back("cloud"); break;
      case 0x1F3E0: entry.scope.emplace_back("local"); break;
      case 0x1F4DF: entry.scope.emplace_back("embedded"); break;
      case 0x1F34E: entry.platforms.emplace_back("macos"); break;
      case 0x1FA9F: entry.platforms.emplace_back("windows"); break;
      case 0x1F427: entry.platforms.emplace_back("linux"); break;
      case 0x1F396: entry.official = true; break;
      default: break;
    }
  }
  // Searched as strings after the loop, so these two win over a language set there, and C# wins
  // over Go. The C# badge is a keycap of three code points that begins with a plain "#", which a
  // switch on single code points could not tell from ordinary text.
  if (badges.find("\U0001F3CE") != std::string_view::npos) entry.language = "Go";
  if (badges.find("#\uFE0F\u20E3") != std::string_view::npos) entry.language = "C#";
}

// `rest` is the item after its "- [". From "tool](url) badges - Does things" come the name "tool",
// the address "url", the badges and the description "Does things". An item without the closing
// bracket or a usable pair of parentheses gives none, and the caller skips it.
std::optional<AwesomeMcpEntry> parse_item(std::string_view rest) {
  const auto close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  AwesomeMcpEntry entry;
  entry.name = std::string(rest.substr(0, close));
  const std::string_view remainder = rest.substr(close + 1);
  const auto open_paren = remainder.find('(');
  const auto close_paren = remainder.find(')');
  if (open_paren == std::string_view::npos || close_paren == std::string_view::npos || close_paren < open_paren) {
    return std::nullopt;
  }
  entry.repo_url = std::string(remainder.substr(open_paren + 1, close_paren - open_paren - 1));
  const std::string_view tail = remainder.substr(close_paren + 1);
  // Only the part before the first " - " is read for badges, so an emoji in the description sets
  // nothing. Without that separator the whole tail counts as badges and the description stays
  // empty.
  std::string_view badges = tail;
  if (const auto dash = tail.find(" - "); dash != std::string_view::npos) {
    badges = tail.substr(0, dash);
    entry.description = std::string(text::trim_white_space(tail.substr(dash + 3)));
  }
  apply_badges(entry, badges);
  // A "[source](...)" link in the description names a second address. It is kept only when it
  // starts with the GitHub prefix; otherwise source_url stays unset and the item is still
  // returned.
  std::size_t marker = 0;
  if (contains_ignoring_case(entry.description, "[source](", marker)) {
    const auto open = entry.description.find('(', marker);
    const auto end = entry.description.find(')', open);
    if (end != std::string::npos) {
      const auto candidate = text::trim_white_space(std::string_view(entry.description).substr(open + 1, end - open - 1));
      if (candidate.starts_with(kGithubRepoPrefix)) entry.source_url = std::string(candidate);
    }
  }
  return entry;
}

}  // namespace

std::string catalogue_url() {
  const char* configured = std::getenv("QUAVERLIN_MCP_CATALOGUE_URL");
  // A variable that is set but empty counts as not set.
  if (configured != nullptr && *configured != '\0') return configured;
  return std::string(kDefaultCatalogueUrl);
}

std::vector<AwesomeMcpCategory> parse_awesome_readme(std::string_view text) {
  std::vector<AwesomeMcpCategory> result;
  std::optional<AwesomeMcpCategory> current;
  bool skipping = false;
  // Ends the open category and stores it only if an item was parsed for it, so headings without
  // servers do not appear in the result. The reset is needed because an optional whose value was
  // moved out still holds one.
  auto close = [&] {
    if (current && !current->servers.empty()) result.push_back(std::move(*current));
    current.reset();
  };
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text::trim_white_space(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with("### ")) {
      close();
      const std::string_view heading = text::trim_white_space(line.substr(4));
      AwesomeMcpCategory category;
      category.emoji = leading_emoji(heading);
      // An anchor in the heading gives the id from its name attribute, up to the closing quote; 9
      // is the length of the text searched for. A heading without one gets its id from
      // heading_slug.
      if (const auto anchor = heading.find("<a name=\""); anchor != std::string_view::npos) {
        const auto from = anchor + 9;
        const auto quote = heading.find('"', from);
        category.id = std::string(heading.substr(from, quote == std::string_view::npos ? std::string_view::npos : quote - from));
      } else {
        category.id = heading_slug(heading);
      }
      if (const auto a_end = heading.find("</a>"); a_end != std::string_view::npos) {
        category.name = std::string(text::trim_white_space(heading.substr(a_end + 4)));
      } else {
        std::string_view name = heading;
        if (!category.emoji.empty() && name.starts_with(category.emoji)) name.remove_prefix(category.emoji.size());
        category.name = std::string(text::trim_white_space(name));
      }
      // A heading that yields neither name nor id opens no category. Its items are dropped rather
      // than added to the category before it, which close() has already ended.
      skipping = category.name.empty() && category.id.empty();
      if (!skipping) current = std::move(category);
      continue;
    }
    if (!current || skipping || !line.starts_with("- [")) continue;
    if (auto entry = parse_item(line.substr(3))) current->servers.push_back(std::move(*entry));
  }
  // No heading follows the last category, so it has to be ended here.
  close();
  return result;
}

Result<std::vector<AwesomeMcpCategory>> get_awesome_mcp_list(app::AppState& /*state*/) {
  auto& c = cache();
  {
    // The shared lock ends with this block, before the download, so a slow server holds up no
    // other caller. Two callers that both find the list stale may both fetch; the one that stores
    // last wins.
    std::shared_lock lock(c.mutex);
    if (c.list && std::chrono::steady_clock::now() - c.list->second < kFreshFor) return c.list->first;
  }
  auto response = http_fetch::http_get(catalogue_url());
  if (!response) return fail(AppError::internal("Failed to fetch awesome-mcp-servers list: " + response.error().text()));
  if (!response->ok()) {
    return fail(AppError::internal("awesome-mcp-servers returned status " + response->status_text()));
  }
  // The parser decodes code points and cuts its strings out of this body, so text that is not
  // UTF-8 is turned away before it.
  if (!text::is_valid_utf8(response->body)) {
    return fail(AppError::internal("Failed to read response body: the text is not UTF-8"));
  }
  auto categories = parse_awesome_readme(response->body);
  std::unique_lock lock(c.mutex);
  c.list.emplace(categories, std::chrono::steady_clock::now());
  return categories;
}

// A fetch already under way holds no lock and still stores its list after this returns.
void clear_awesome_mcp_cache() {
  auto& c = cache();
  std::unique_lock lock(c.mutex);
  c.list.reset();
}

void register_mcp_catalogue_commands(commands::CommandTable& table) {
  table.add(commands::command("get_awesome_mcp_list", &get_awesome_mcp_list));
  table.add(commands::command("get_awesome_mcp_server_detail", &get_awesome_mcp_server_detail,
                              commands::arg<std::string>("repo_url"), commands::optional_arg<std::string>("source_url")));
}

}  // namespace quaverlin::mcp_catalogue
