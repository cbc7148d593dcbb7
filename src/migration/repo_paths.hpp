#pragma once
// Where a legacy project's bare repository lies for the migration: the owner
// and name parts of its clone URL below the home folder's "repos".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::migration {

struct CloneUrlParts {
  std::string owner;  // may hold "/"
  std::string name;
};

// "git@host:path", "https://host/path", "http://host/path" or
// "ssh://git@host/path", trimmed; the path loses trailing "/" and every
// trailing ".git", then splits at its last "/". Nothing for other forms.
std::optional<CloneUrlParts> parse_clone_url(std::string_view url);

// <home>/repos/<owner>/<name>, each missing level matched against existing
// folders without regard to letter case. Creates nothing.
std::filesystem::path join_repo_path_case_insensitive(const std::filesystem::path& home, std::string_view owner,
                                                      std::string_view name);

// Unicode white space trimmed from both ends (ASCII and the common others).
std::string_view trim_text(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace quaverlin::migration
