/*
 * Turns a home folder into the Firefox profile folders whose certificate database can be added to.
 * The home folder gives the candidate roots, the text of each root's profiles.ini is parsed into
 * listed paths, and each path is then resolved and checked on disk. Parsing itself reads no file.
 * Failures are not reported: a root or profile that cannot be read or resolved is passed over.
 */
#include "domains/firefox_profiles.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "files/read_regular_file.hpp"
#include "text/lines.hpp"

namespace quaverlin::domains {

namespace fs = std::filesystem;

namespace {

// A profiles.ini lists a few profiles in a few hundred bytes.
constexpr std::size_t max_profiles_ini_bytes = 64 * 1024;

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // For " ab " the first non-blank is at 1 and the last at 2, so 2 characters are kept.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

struct ProfileEntry {
  std::string path;
  bool relative = false;
};

// Closes a section. An absolute-style entry whose path is not absolute is dropped, rather than
// read against the working directory.
void take(const std::optional<ProfileEntry>& entry, const fs::path& root, std::vector<fs::path>& out) {
  if (!entry || entry->path.empty()) return;
  const fs::path path(entry->path);
  if (entry->relative) {
    out.push_back(root / path);
  } else if (path.is_absolute()) {
    out.push_back(path);
  }
}

// `file` in `profile` is absent or a regular file, not a link.
bool absent_or_plain(const fs::path& profile, std::string_view file) {
  std::error_code ec;
  const auto status = fs::symlink_status(profile / file, ec);
  // Tested before `ec`, which a missing file may set as well.
  if (status.type() == fs::file_type::not_found) return true;
  return !ec && status.type() == fs::file_type::regular;
}

bool holds_database(const fs::path& profile) {
  std::error_code ec;
  // Unlike the two files below, this one has to exist. A link has the type symlink here, and a
  // failed lookup is not regular either, so both are refused.
  if (fs::symlink_status(profile / "cert9.db", ec).type() != fs::file_type::regular) return false;
  return absent_or_plain(profile, "key4.db") && absent_or_plain(profile, "pkcs11.txt");
}

}  // namespace

std::vector<fs::path> firefox_profile_roots(const fs::path& home) {
  return {home / ".mozilla" / "firefox", home / "snap" / "firefox" / "common" / ".mozilla" / "firefox",
          home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox"};
}

std::vector<fs::path> profiles_ini_paths(std::string_view text, const fs::path& root) {
  std::vector<fs::path> out;
  // The profile section being read; none inside any other section.
  std::optional<ProfileEntry> entry;
  for (std::string_view line : text::split_lines_dropping_cr(text)) {
    line = trimmed(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      take(entry, root, out);
      entry.reset();
      // "[Profile0]" opens an entry; "[General]" leaves none, so its keys are skipped below.
      if (line.starts_with("[Profile") && line.back() == ']') entry.emplace();
      continue;
    }
    // Split at the first '=', so a path may itself contain one.
    const auto equals = line.find('=');
    if (!entry || equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (key == "Path") entry->path = std::string(value);
    if (key == "IsRelative") entry->relative = value == "1";
  }
  // No header follows the last section, so it is taken here.
  take(entry, root, out);
  return out;
}

std::vector<fs::path> firefox_profile_databases(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& root : roots) {
    std::error_code ec;
    // A profiles.ini kept elsewhere and linked here (as dotfile managers
    // do) is read where it is.
    const fs::path ini = fs::canonical(root / "profiles.ini", ec);
    if (ec) continue;
    auto text = files::read_regular_file(ini, "profiles.ini", max_profiles_ini_bytes);
    if (!text) continue;
    // Relative entries are joined to `root`, even when the profiles.ini is a link to a file in
    // another folder.
    for (const auto& listed : profiles_ini_paths(*text, root)) {
      // Counts the profiles kept so far, not the entries read, over all roots.
      if (out.size() >= max_firefox_profiles) return out;
      fs::path profile = fs::canonical(listed, ec);
      if (ec || !fs::is_directory(profile, ec) || !holds_database(profile)) continue;
      // Both sides are canonical, so two entries reaching one folder by different links compare
      // equal.
      if (std::ranges::find(out, profile) == out.end()) out.push_back(std::move(profile));
    }
  }
  return out;
}

}  // namespace quaverlin::domains
