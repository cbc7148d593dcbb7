/*
 * Splits a clone URL into host, owner and repository, and maps the last two to a folder under the
 * repository root. parse_clone_url picks one reader by the form of the text, and each reader ends
 * in split_owner_and_repo, which refuses levels unfit to be folder names. The folder mapping, the
 * comparison of two URLs and the project check all build on that parse, while local_clone_folder
 * reads the text itself. No state is shared, and only resolve_project_repo_path looks at the disk.
 */
#include "projects/clone_url.hpp"

#include <system_error>

#include "paths/paths.hpp"
#include "projects/url_redaction.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace quaverlin::projects {
namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Each level becomes a folder under the repository root: none may climb out
// of it or be empty.
bool plain_levels(std::string_view path) {
  while (true) {
    const auto slash = path.find('/');
    const auto level = path.substr(0, slash);
    // An empty level also stands for a leading, doubled or trailing slash: "a//b" fails at its
    // second level. A NUL would cut the path short once it reaches a C call.
    if (level.empty() || level == "." || level == ".." || level.find('\\') != std::string_view::npos ||
        level.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// A host name or address, with an optional port: nothing a transport could
// read as a command ("ext::...") or as an option.
bool plain_host(std::string_view host) {
  if (host.empty() || host.front() == '-') return false;
  for (const char c : host) {
    // Brackets and colons let "[::1]:2222" through. The explicit ranges keep the test independent
    // of the locale and refuse every non-ASCII byte.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

std::optional<CloneUrlParts> split_owner_and_repo(std::string_view host, std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  while (path.ends_with(".git")) path.remove_suffix(4);
  // The last slash divides the two, so "group/sub/app.git/" gives owner "group/sub" and repository
  // "app". A path of one level has no owner and gives nothing.
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  const auto owner = path.substr(0, last);
  const auto repo = path.substr(last + 1);
  if (owner.empty() || repo.empty() || !plain_levels(owner) || !plain_levels(repo)) return std::nullopt;
  return CloneUrlParts{std::string(host), std::string(owner), std::string(repo)};
}

// A local folder: only its last two levels name the project, as owner and
// repository, like a forge's "owner/repo".
std::optional<CloneUrlParts> parse_local_path(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  while (path.ends_with('/')) path.remove_suffix(1);
  while (path.ends_with(".git")) path.remove_suffix(4);
  const auto last = path.rfind('/');
  // "/app" has no parent folder to serve as owner. Past this test the search below starts at a
  // valid index and finds at least the leading slash: "/srv/git/team/app" leaves "team/app".
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto before = path.rfind('/', last - 1);
  return split_owner_and_repo("", path.substr(before + 1));
}

std::optional<CloneUrlParts> parse_scheme_url(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://", "ssh://"}) {
    if (!url.starts_with(scheme)) continue;
    auto rest = url.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto host = rest.substr(0, slash);
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (!plain_host(host)) return std::nullopt;
    return split_owner_and_repo(host, rest.substr(slash + 1));
  }
  return std::nullopt;
}

// "[user@]host:path", as git reads it: a ":" before any "/".
std::optional<CloneUrlParts> parse_scp_like(std::string_view url) {
  const auto colon = url.find(':');
  const auto slash = url.find('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) return std::nullopt;
  // "transport::address" names a remote helper, not a host.
  if (url.substr(colon + 1).starts_with(':')) return std::nullopt;
  auto host = url.substr(0, colon);
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!plain_host(host) || host.find(':') != std::string_view::npos) return std::nullopt;
  auto path = url.substr(colon + 1);
  while (path.starts_with('/')) path.remove_prefix(1);
  return split_owner_and_repo(host, path);
}

}  // namespace

std::optional<CloneUrlParts> parse_clone_url(std::string_view url) {
  url = trim(url);
  // The shortest text that can parse is "/o/r", four characters.
  if (url.size() < 4) return std::nullopt;
  if (url.starts_with("file://")) return parse_local_path(url.substr(7));
  if (url.starts_with('/')) return parse_local_path(url);
  if (url.find("://") != std::string_view::npos) return parse_scheme_url(url);
  return parse_scp_like(url);
}

std::optional<fs::path> resolve_project_repo_path(const fs::path& repository_root, std::string_view clone_url) {
  const auto parts = parse_clone_url(clone_url);
  if (!parts) return std::nullopt;
  fs::path folder = repository_root;
  std::string_view owner = parts->owner;
  // Every level of the owner path, then the repository, reuses an existing
  // folder whose name differs only in letter case (the exact name first).
  const auto join = [&folder](std::string_view level) {
    std::error_code ec;
    // symlink_status does not follow links, so a link with the exact name does not count as a
    // folder here. A failed lookup is no error either: it leads to the search that ignores case.
    if (fs::is_directory(fs::symlink_status(folder / level, ec))) {
      folder /= level;
      return;
    }
    folder /= paths::find_child_dir_ignoring_case(folder, level).value_or(std::string(level));
  };
  while (true) {
    const auto slash = owner.find('/');
    // Each join searches inside the folder the previous one chose, so the levels have to be taken
    // from left to right.
    join(owner.substr(0, slash));
    if (slash == std::string_view::npos) break;
    owner.remove_prefix(slash + 1);
  }
  join(parts->repo);
  return folder;
}

std::string host_name(std::string_view host) {
  if (host.starts_with('[')) {
    // "[v6 address]" with or without ":port".
    if (const auto end = host.find(']'); end != std::string_view::npos) host = host.substr(0, end + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool same_repository_url(std::string_view a, std::string_view b) {
  const auto first = parse_clone_url(a);
  const auto second = parse_clone_url(b);
  // An empty host marks a repository on this machine. If either side is one, or does not parse,
  // the texts are compared instead.
  if (first && second && !first->host.empty() && !second->host.empty()) {
    return host_name(first->host) == host_name(second->host) &&
           text::lowercase_unicode(first->owner) == text::lowercase_unicode(second->owner) &&
           text::lowercase_unicode(first->repo) == text::lowercase_unicode(second->repo);
  }
  return url_without_userinfo(a) == url_without_userinfo(b);
}

std::optional<fs::path> local_clone_folder(std::string_view url) {
  url = trim(url);
  if (url.starts_with("file://")) {
    const std::string path = text::decode_percent_escapes(url.substr(7));
    if (!path.starts_with('/')) return std::nullopt;
    return fs::path(path);
  }
  if (url.starts_with('/')) return fs::path(url);
  return std::nullopt;
}

bool has_remote_clone_url(const db::Project& project) {
  return project.clone_url && !project.clone_url->empty() && parse_clone_url(*project.clone_url).has_value();
}

}  // namespace quaverlin::projects
