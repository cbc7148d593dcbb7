#include "environment/git_config_listing_cache.hpp"

#include "environment/git_folders.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> value_in(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The files git reads its system and global configuration from, present or
// not: one created later must show.
void standard_places(const fs::path& git_program, const std::vector<std::string>& env, std::vector<files::WatchedPath>& out) {
  out.push_back({value_in(env, "GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig")});
  // A git built for another prefix reads the system file under it.
  out.push_back({git_program.parent_path().parent_path() / "etc" / "gitconfig"});
  if (auto global = value_in(env, "GIT_CONFIG_GLOBAL")) out.push_back({*global});
  const auto home = value_in(env, "HOME");
  if (home) out.push_back({fs::path(*home) / ".gitconfig"});
  if (auto xdg = value_in(env, "XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    out.push_back({fs::path(*xdg) / "git" / "config"});
  } else if (home) {
    out.push_back({fs::path(*home) / ".config" / "git" / "config"});
  }
}

// The repository's own places that decide which repository git finds and
// what it reads there: the folder git starts in and its ".git", the git
// folder's HEAD (which "onbranch:" reads), what makes it a git folder, a
// linked worktree's shared folder and the configuration
// files. None when git was started below a work tree's top or inside a git
// folder, where every folder on the way up could come to hold a repository of
// its own.
bool repository_places(const ListingRepository& repository, std::vector<files::WatchedPath>& out) {
  std::error_code ec;
  const fs::path git_dir = fs::canonical(repository.git_dir, ec);
  if (ec) return false;
  if (repository.in_work_tree) {
    if (fs::canonical(repository.start / repository.cdup, ec) != repository.start || ec) return false;
  } else if (repository.start != git_dir) {
    return false;
  }
  out.push_back({repository.start, true});
  out.push_back({repository.start / ".git", repository.in_work_tree});
  out.push_back({git_dir / "HEAD", true});
  out.push_back({git_dir / "config.worktree"});
  out.push_back({git_dir / "commondir"});
  const auto shared = git_common_dir(git_dir);
  if (!shared) return false;
  const fs::path& common = *shared;
  // git looks further up for a repository when a ".git" folder (or the
  // folder itself) is not one any more; a ".git" file naming a git folder
  // that is not one makes it stop instead.
  if (!fs::is_regular_file(repository.start / ".git", ec)) {
    for (const char* part : {"objects", "refs"}) out.push_back({common / part, true});
  }
  out.push_back({common / "config"});
  return true;
}

bool is_include(const std::string& key) {
  return key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path"));
}

// The file an include names, as git finds it: "~/" in the home folder, a
// relative path beside the file that holds it. None when it cannot be told.
std::optional<fs::path> include_target(const GitConfigEntry& entry, const std::optional<fs::path>& holder,
                                       const std::vector<std::string>& env) {
  const std::string& named = *entry.value;
  if (named.starts_with("~/")) {
    const auto home = value_in(env, "HOME");
    if (!home) return std::nullopt;
    return fs::path(*home) / named.substr(2);
  }
  if (named.starts_with('~') || named.starts_with("%(")) return std::nullopt;
  if (fs::path(named).is_absolute()) return fs::path(named);
  if (!holder) return std::nullopt;
  return holder->parent_path() / named;
}

}  // namespace

std::optional<std::vector<files::WatchedPath>> config_listing_sources(const std::vector<GitConfigEntry>& entries,
                                                               const ListingRepository& repository,
                                                               const fs::path& git_program,
                                                               const std::vector<std::string>& env) {
  std::vector<files::WatchedPath> out;
  standard_places(git_program, env, out);
  if (!repository_places(repository, out)) return std::nullopt;
  // Relative origins are taken where git works once it found the
  // repository: the work tree's top, else the git folder.
  const fs::path base = repository.in_work_tree ? repository.start / repository.cdup : repository.git_dir;
  for (const auto& entry : entries) {
    std::optional<fs::path> holder;
    if (entry.origin.starts_with("file:")) {
      const fs::path file(entry.origin.substr(5));
      holder = file.is_absolute() ? file : base / file;
      out.push_back({*holder, true});
    } else if (entry.origin != "command line:") {
      return std::nullopt;
    }
    // The refs of a reftable repository are not in HEAD, which "onbranch:"
    // conditions read.
    if (entry.key == "extensions.refstorage" && entry.value != "files") return std::nullopt;
    if (!is_include(entry.key) || !entry.value) continue;
    auto target = include_target(entry, holder, env);
    if (!target) return std::nullopt;
    out.push_back({*target});
  }
  return out;
}

namespace {

using KeptAnswers = files::StampCache<std::shared_ptr<const SafeGitConfig>>;

KeptAnswers& kept_answers() {
  static KeptAnswers answers(256);
  return answers;
}

}  // namespace

std::shared_ptr<const SafeGitConfig> kept_safe_git_config(const std::string& key) {
  auto kept = kept_answers().find_current(key);
  return kept ? kept->value : nullptr;
}

void keep_safe_git_config(std::string key, const std::vector<files::WatchedPath>& watched,
                          std::chrono::system_clock::time_point read_from, std::shared_ptr<const SafeGitConfig> safe) {
  if (auto stamped = files::settled_stamps(watched, read_from)) {
    kept_answers().keep(std::move(key), std::move(*stamped), std::move(safe));
  }
}

}  // namespace quaverlin::environment
