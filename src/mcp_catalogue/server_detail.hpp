#pragma once
// One catalogue server's detail: its README (from GitHub's raw content, or
// its web page turned into Markdown when the address passes the screening
// of screen_page_url) and the install proposals found there, kept an hour.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "config_records/mcp_catalogue.hpp"
#include "error/app_error.hpp"

namespace quaverlin::mcp_catalogue {

config_records::AwesomeMcpServerDetail get_awesome_mcp_server_detail(app::AppState& state, std::string repo_url,
                                                                     std::optional<std::string> source_url);

// Owner and repository of "https://github.com/<owner>/<repo>[/...]".
std::optional<std::pair<std::string, std::string>> parse_github_repo(std::string_view url);
Result<std::string> fetch_github_readme(std::string_view url);
// HTTPS to a host that is not this machine or a private network: neither
// the address written in the URL, nor any address its name resolves to now
// (localhost names to loopback). Gives the resolve entries that pin the
// request to the checked addresses (none for an address written out);
// nothing when refused.
std::optional<std::vector<std::string>> screen_page_url(std::string_view url);
// Script, style and embedded elements dropped; headings, links, list items,
// paragraphs and code kept as Markdown; other tags removed.
std::string html_page_to_markdown(std::string_view html);

void clear_awesome_mcp_detail_cache();

}  // namespace quaverlin::mcp_catalogue
