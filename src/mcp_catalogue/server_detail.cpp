/*
 * Builds the detail of one catalogue server: its README as Markdown and the ways to install it
 * found there. A GitHub address is answered from the repository's raw README; another address is
 * screened first, fetched over the addresses that passed the screening, and converted from HTML.
 * For such a page a source repository may add further proposals from its own README. Results are
 * kept in a process-wide cache for an hour, keyed by repo_url, including those whose README came
 * out empty.
 */
#include "mcp_catalogue/server_detail.hpp"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "http_fetch/http_fetch.hpp"
#include "http_fetch/url_parts.hpp"
#include "mcp_catalogue/awesome_list.hpp"
#include "mcp_catalogue/install_detection.hpp"
#include "platform/host_lookup.hpp"
#include "sandbox/address_check.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"
#include "text/ascii_case.hpp"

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

namespace ip = boost::asio::ip;

// 10/8, 100.64/10 (carrier-grade NAT), 172.16/12, 192.168/16, fc00::/7 and
// the old site-local fec0::/10: a page there is on a network of this machine's.
bool private_network(const ip::address& address) {
  if (address.is_v6()) {
    // An IPv6 address that embeds an IPv4 one is judged by the IPv4 address, so the way it is
    // written does not change the answer.
    if (auto v4 = sandbox::embedded_v4(address.to_v6())) return private_network(*v4);
    const auto b = address.to_v6().to_bytes();
    // Masking with 0xfe drops the lowest bit, so first bytes fc and fd both match fc00::/7.
    // Masking the second byte with 0xc0 keeps its top two bits, which matches fec0 to feff.
    return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0);
  }
  const std::uint32_t v4 = address.to_v4().to_uint();
  auto in = [&](std::uint32_t net, int bits) { return (v4 >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x0A000000, 8) || in(0x64400000, 10) || in(0xAC100000, 12) || in(0xC0A80000, 16);
}

// Loopback, unspecified, link-local, metadata, multicast and this host's own
// addresses as the sandbox proxy refuses them, and private networks besides.
bool refused_address(const ip::address& address, const std::vector<ip::address>& own) {
  return sandbox::refused_address_kind(address, own) || private_network(address);
}

// Every address `host` resolves to now, localhost names to loopback as the
// transport connects them.
std::vector<ip::address> resolve_host(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A failed lookup gives an empty list, which screen_page_url treats as a refusal.
  if (platform::lookup_host(host.c_str(), port.c_str(), hints, &found) != 0) return {};
  std::vector<ip::address> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      ip::address_v4::bytes_type bytes{};
      // The socket address holds its bytes in network order, which is the order bytes_type
      // expects, so nothing is swapped.
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, bytes.size());
      out.emplace_back(ip::address_v4(bytes));
    } else if (a->ai_family == AF_INET6) {
      ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, bytes.size());
      out.emplace_back(ip::address_v6(bytes));
    }
  }
  ::freeaddrinfo(found);
  return out;
}

// The host and port curl connects to for `url` (its own reading of the URL,
// so that no spelling reads one way here and another there).
std::optional<std::pair<std::string, std::string>> url_host_and_port(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // curl allocates these two strings and they must go back through curl_free, which accepts null
  // for one that was not obtained. The parsed handle is freed by its unique_ptr on each return.
  char* host = nullptr;
  char* port = nullptr;
  std::optional<std::pair<std::string, std::string>> out;
  // CURLU_DEFAULT_PORT fills in the scheme's own port when the URL names none, 443 for https, so
  // the pair is complete whenever it is returned.
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out.emplace(host, port);
  }
  curl_free(host);
  curl_free(port);
  return out;
}

// Removes `<name ...>...</name>` (or the lone opening tag) for each dangerous
// element, in one pass: a page of many such elements costs no more than its size.
std::string without_elements(std::string_view html) {
  static constexpr std::array<std::string_view, 8> kNames{"script", "style",  "iframe",   "object",
                                                         "embed",  "form",   "noscript", "link"};
  // Names are searched in the lowercased copy and text is cut from the original. Lowercasing ASCII
  // keeps the length, so one offset fits both.
  const std::string lowered = text::ascii_lowercase(html);
  // Where each element's next closing tag is, looked up again only once the
  // pass is beyond it (none: there is no more).
  std::array<std::size_t, kNames.size()> closing_at{};
  std::string out;
  out.reserve(html.size());
  std::size_t kept = 0;
  for (std::size_t open = lowered.find('<'); open != std::string::npos; open = lowered.find('<', open)) {
    const auto* name = std::ranges::find_if(
        kNames, [&](std::string_view n) { return std::string_view(lowered).substr(open + 1).starts_with(n); });
    if (name == kNames.end()) {
      ++open;
      continue;
    }
    const std::string closing = "</" + std::string(*name) + ">";
    auto& close = closing_at[static_cast<std::size_t>(name - kNames.begin())];
    // The initial 0 is never beyond `open`, so the first hit for each name always searches. A
    // result of npos is final: later searches would start further on and could find nothing new.
    if (close != std::string::npos && close <= open) close = lowered.find(closing, open);
    std::size_t end = 0;
    if (close != std::string::npos) {
      end = close + closing.size();
    } else {
      const auto tag_end = lowered.find('>', open);
      // With no closing tag left, only the opening tag is removed. If that tag has no end either,
      // the pass stops and everything from `kept` on is copied as it stands.
      if (tag_end == std::string::npos) break;
      end = tag_end + 1;
    }
    out.append(html.substr(kept, open - kept));
    // The pass resumes behind the removed element, so tags nested inside it are not looked at.
    kept = open = end;
  }
  out.append(html.substr(kept));
  return out;
}

// Works in one pass and does not read replaced text again, so "&amp;lt;" becomes "&lt;" and is not
// decoded twice. Entities outside the table stay as written.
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

// Finds the name in a lowercased copy, so `name` must be given in lowercase, and cuts the value
// from the original tag to keep its case. A quoted value runs to the matching quote, an unquoted
// one to the next space or ">". A missing attribute gives an empty string, the same as an empty
// one.
std::string attribute(std::string_view tag, std::string_view name) {
  const std::string lowered = text::ascii_lowercase(tag);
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

// Takes the first two path segments and drops what follows: "acme/tool/tree/main" after the prefix
// gives "acme" and "tool". An address with only an owner, or with an empty segment, gives none.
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
  // Tries both spellings of the file on main before going to master, and the first successful
  // answer ends the search. An answer that is not UTF-8 ends it too, with an error instead of a
  // try at the next name.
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

// None means the page must not be fetched. An empty list means the host is an accepted address
// literal, which needs no name lookup. Otherwise the single entry has the form curl takes for
// preset name resolution, and the caller must pass it on to the fetch, since the screening holds
// only for the addresses it lists.
std::optional<std::vector<std::string>> screen_page_url(std::string_view url) {
  if (!url.starts_with("https://")) return std::nullopt;
  const auto host_and_port = url_host_and_port(url);
  if (!host_and_port) return std::nullopt;
  const auto& [host, port] = *host_and_port;
  std::string name = text::ascii_lowercase(host);
  // curl reports an IPv6 host in brackets, which make_address does not take, so "[::1]" is checked
  // as "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return std::nullopt;
  const auto own = sandbox::this_host_addresses();
  boost::system::error_code not_literal;
  if (const auto literal = ip::make_address(name, not_literal); !not_literal) {
    if (refused_address(literal, own)) return std::nullopt;
    return std::vector<std::string>{};
  }
  // Names the local network answers for (mDNS, cloud-internal zones).
  if (name.ends_with('.')) name.pop_back();
  if (name.ends_with(".local") || name.ends_with(".internal")) return std::nullopt;
  const auto addresses = resolve_host(host, port);
  // A name that cannot be resolved has no address to check, so it is refused rather than left for
  // the fetch to resolve.
  if (addresses.empty()) return std::nullopt;
  std::string entry = fmt::format("{}:{}:", host, port);
  // One refused address refuses the whole host, even beside public ones, because the connection
  // may go to any address of the list. With port 443 an IPv4 address A and an IPv6 address B give
  // "example.org:443:A,[B]".
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (refused_address(addresses[i], own)) return std::nullopt;
    const std::string text = addresses[i].to_string();
    entry += (i == 0 ? "" : ",") + (addresses[i].is_v6() ? "[" + text + "]" : text);
  }
  return std::vector<std::string>{std::move(entry)};
}

// Walks the page once without building a tree: text between tags is decoded and copied, known tags
// add their Markdown, and other tags vanish while their text stays. A link to "/docs" around the
// word "Guide" comes out as "[Guide](/docs)".
std::string html_page_to_markdown(std::string_view html) {
  const std::string cleaned = without_elements(html);
  std::string out;
  // The target of the link opened last, kept until its closing tag writes it after the link's
  // text.
  std::string link;
  std::size_t pos = 0;
  while (pos < cleaned.size()) {
    const auto open = cleaned.find('<', pos);
    // Entities are decoded only after the tags have been split off, so an escaped "&lt;" becomes
    // plain text and is not taken for the start of a tag.
    out += decode_entities(std::string_view(cleaned).substr(pos, open == std::string::npos ? std::string::npos : open - pos));
    if (open == std::string::npos) break;
    const auto close = cleaned.find('>', open);
    // A tag cut off at the end of the page is dropped.
    if (close == std::string::npos) break;
    const std::string_view tag = std::string_view(cleaned).substr(open + 1, close - open - 1);
    // For a closing tag the search for the name's end starts behind the slash, so "/h2" stays
    // whole, while "br/" ends at its slash and gives "br".
    const std::string name = text::ascii_lowercase(tag.substr(0, tag.find_first_of(" \t\n/>", tag.starts_with('/') ? 1 : 0)));
    pos = close + 1;
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      // The digit gives the number of hash signs: "h3" adds three.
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
      // The fence needs a line of its own, because detect_install_configs recognises one only at
      // the start of a line.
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
    // An expired entry is passed over here and replaced once the new detail is stored.
    if (auto found = cache.entries.find(repo_url);
        found != cache.entries.end() && std::chrono::steady_clock::now() - found->second.second < kFreshFor) {
      return found->second.first;
    }
  }
  const auto github = parse_github_repo(repo_url);
  // Stays empty when the README cannot be had, the page is refused by the screening or its text is
  // not UTF-8. None of these fails the call: a detail without a README is still returned and
  // cached.
  std::string readme;
  if (github) {
    readme = fetch_github_readme(repo_url).value_or("");
  } else if (auto pinned = screen_page_url(repo_url)) {
    http_fetch::FetchOptions options;
    options.headers = {{"User-Agent", "Quaverlin"}};
    options.follow_redirects = false;  // a redirect could lead past the screening
    options.resolve = std::move(*pinned);  // and so could another answer of the name service
    auto page = http_fetch::http_get(repo_url, options);
    if (page && page->ok() && text::is_valid_utf8(page->body)) readme = html_page_to_markdown(page->body);
  }
  auto configs = detect_install_configs(readme);
  std::optional<std::pair<std::string, std::string>> source_repo;
  if (!github && source_url) {
    source_repo = parse_github_repo(*source_url);
    // A source address that is not a GitHub repository is refused by fetch_github_readme and adds
    // nothing.
    if (auto source_readme = fetch_github_readme(*source_url)) {
      for (auto& config : detect_install_configs(*source_readme)) {
        // The page's own proposals come first, so the source's README only adds labels that are
        // not there yet.
        if (std::ranges::none_of(configs, [&](const auto& c) { return c.label == config.label; })) {
          configs.push_back(std::move(config));
        }
      }
    }
  }
  // The repository's name if repo_url is on GitHub, else that of the source repository, else the
  // address itself.
  std::string name = github ? github->second : source_repo ? source_repo->second : repo_url;
  AwesomeMcpServerDetail detail{std::move(name), repo_url, std::move(readme), std::move(configs)};
  std::unique_lock lock(cache.mutex);
  const auto now = std::chrono::steady_clock::now();
  // Expired entries of all addresses go whenever a result is stored, so the map does not keep
  // growing with servers that were looked at once.
  std::erase_if(cache.entries, [&](const auto& entry) { return now - entry.second.second >= kFreshFor; });
  cache.entries.insert_or_assign(repo_url, std::pair{detail, now});
  return detail;
}

// A detail being fetched at this moment is still stored afterwards, since the fetch runs without
// the lock.
void clear_awesome_mcp_detail_cache() {
  auto& cache = detail_cache();
  std::unique_lock lock(cache.mutex);
  cache.entries.clear();
}

}  // namespace quaverlin::mcp_catalogue
