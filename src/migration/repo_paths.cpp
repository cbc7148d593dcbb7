/*
 * Reduces a clone URL to an owner and a name, and finds the matching folder below "repos" even
 * when its letter case differs. The parser turns away levels such as ".." that would leave that
 * folder; the join has no such check and relies on parts already parsed. Trimming narrows a view
 * and copies nothing, so its result lives only as long as the caller's text.
 */
#include "migration/repo_paths.hpp"

#include <array>
#include <system_error>

#include "paths/paths.hpp"

namespace quaverlin::migration {
namespace {

// The UTF-8 white space characters beyond ASCII that trimming removes.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Takes off at most one character and says whether it did, so the caller loops until false. The
// range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
bool strip_front(std::string_view& text) {
  if (text.empty()) return false;
  const char c = text.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    text.remove_prefix(1);
    return true;
  }
  for (const auto space : kWideSpaces) {
    if (text.starts_with(space)) {
      text.remove_prefix(space.size());
      return true;
    }
  }
  return false;
}

// Wide spaces are matched as whole byte sequences: a text ending in "\xC3\xA0" (a letter) keeps
// its last byte, while "\xC2\xA0" is removed.
bool strip_back(std::string_view& text) {
  if (text.empty()) return false;
  const char c = text.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    text.remove_suffix(1);
    return true;
  }
  for (const auto space : kWideSpaces) {
    if (text.ends_with(space)) {
      text.remove_suffix(space.size());
      return true;
    }
  }
  return false;
}

std::filesystem::path existing_or_case_match(const std::filesystem::path& parent, std::string_view name) {
  std::error_code ec;
  const auto exact = parent / std::string(name);
  // The status is that of the entry itself, so a symbolic link does not count as an exact folder
  // here.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(exact, ec))) return exact;
  if (auto found = paths::find_child_dir_ignoring_case(parent, name)) return parent / *found;
  return exact;
}

}  // namespace

std::string_view trim_text(std::string_view text) {
  while (strip_front(text)) {
  }
  while (strip_back(text)) {
  }
  return text;
}

bool is_blank(std::string_view text) { return trim_text(text).empty(); }

std::optional<CloneUrlParts> parse_clone_url(std::string_view url) {
  url = trim_text(url);
  if (url.size() <= 3) return std::nullopt;
  std::string_view path;
  if (url.starts_with("git@")) {
    // The search starts past "git@". "git@host:team/app.git" leaves "team/app.git".
    const auto colon = url.find(':', 4);
    if (colon == std::string_view::npos) return std::nullopt;
    path = url.substr(colon + 1);
  } else {
    std::string_view rest;
    for (const std::string_view prefix : {"https://", "http://", "ssh://git@"}) {
      if (url.starts_with(prefix)) {
        rest = url.substr(prefix.size());
        break;
      }
    }
    if (rest.empty()) return std::nullopt;
    // Everything before the first slash is dropped, a port included: "host:8443/team/app" leaves
    // "team/app".
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    path = rest.substr(slash + 1);
  }
  // Removing one ending can uncover the other, hence the loop: "team/app.git/.git/" ends as
  // "team/app".
  for (;;) {
    while (path.ends_with('/')) path.remove_suffix(1);
    if (!path.ends_with(".git")) break;
    path.remove_suffix(4);
  }
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  CloneUrlParts parts{std::string(path.substr(0, last)), std::string(path.substr(last + 1))};
  if (parts.owner.empty() || parts.name.empty()) return std::nullopt;
  // A level that climbs out of "repos" names no repository folder.
  for (const std::string_view level : {std::string_view(parts.owner), std::string_view(parts.name)}) {
    std::size_t start = 0;
    // The "<=" lets an empty last part be seen: "a//app" gives the owner "a/", whose part after
    // the slash is empty and rejected.
    while (start <= level.size()) {
      const auto end = level.find('/', start);
      const auto part = level.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (part == ".." || part == "." || part.empty()) return std::nullopt;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return parts;
}

std::filesystem::path join_repo_path_case_insensitive(const std::filesystem::path& home, std::string_view owner,
                                                      std::string_view name) {
  const auto repos = home / "repos";
  const auto exact = repos / std::string(owner) / std::string(name);
  std::error_code ec;
  if (std::filesystem::exists(exact, ec)) return exact;
  // When nothing matches, the name is kept as given, so the result may be a path that does not
  // exist.
  const auto owner_dir = existing_or_case_match(repos, owner);
  return existing_or_case_match(owner_dir, name);
}

}  // namespace quaverlin::migration
