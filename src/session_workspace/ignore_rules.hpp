#pragma once
// The ignore files a worktree's file list follows: ".gitignore" and
// ".ignore" in every folder of the worktree, ".ignore" in the folders above
// it (a ".gitignore" there belongs to another repository), with
// git's pattern rules (negation, folder-only and anchored patterns, "*", "?",
// classes and "**"). Neither the user's global excludes nor the repository's
// info/exclude take part: the list shows the worktree as its files say.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::session_workspace {

struct IgnoreRule {
  std::string pattern;  // without "!", the leading "/" and the trailing "/"
  bool negated = false;
  bool folder_only = false;
  bool anchored = false;  // matched against the whole path below its folder
};

// The rules of one ignore file's text, in file order. Lines over 4 KiB and
// rules past the first 10,000 are dropped.
std::vector<IgnoreRule> parse_ignore_rules(std::string_view text);

// Git's wildmatch with "/" never matched by "*" or "?": "**" as a whole
// segment spans folders.
bool ignore_glob_match(std::string_view pattern, std::string_view path);
// The same, also giving the steps the match took (what a pattern costs).
bool ignore_glob_match(std::string_view pattern, std::string_view path, std::size_t& steps);

class IgnoreStack {
 public:
  // Reads the ".ignore" files of the folders above `root`.
  explicit IgnoreStack(const std::filesystem::path& root);

  // Reads the ignore files of a folder of the worktree ("" for the root),
  // before anything in it is asked about.
  void enter_folder(const std::string& relative);

  // Whether a path below the root ("/" separators) is ignored; the nearest
  // folder whose rules match decides, ".ignore" before ".gitignore", the
  // last matching rule of a file wins.
  [[nodiscard]] bool ignored(const std::string& relative, bool is_folder) const;

 private:
  struct Level {
    std::string base;  // the folder's path relative to the root, "" at the root
    std::size_t depth_above = 0;  // for folders above the root: how many levels
    std::vector<IgnoreRule> ignore;     // ".ignore"
    std::vector<IgnoreRule> gitignore;  // ".gitignore"
  };
  std::filesystem::path root_;
  std::vector<Level> above_;             // the root's parent first
  std::map<std::string, Level> inside_;  // by folder
};

}  // namespace quaverlin::session_workspace
