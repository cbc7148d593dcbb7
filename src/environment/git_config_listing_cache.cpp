#include "environment/git_config_listing_cache.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "files/file_stamp.hpp"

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
void standard_places(const fs::path& git_program, const std::vector<std::string>& env, std::vector<WatchedPath>& out) {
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

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The repository's own places that decide which repository git finds and
// what it reads there: the folder git starts in and its ".git", the git
// folder's HEAD (which "onbranch:" reads), what makes it a git folder, a
// linked worktree's shared folder and the configuration
// files. None when git was started below a work tree's top or inside a git
// folder, where every folder on the way up could come to hold a repository of
// its own.
bool repository_places(const ListingRepository& repository, std::vector<WatchedPath>& out) {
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
  fs::path common = git_dir;
  if (fs::exists(git_dir / "commondir", ec)) {
    std::string named = file_text(git_dir / "commondir");
    while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.pop_back();
    common = fs::canonical(git_dir / named, ec);
    if (ec) return false;
  }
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

std::optional<std::vector<WatchedPath>> config_listing_sources(const std::vector<GitConfigEntry>& entries,
                                                               const ListingRepository& repository,
                                                               const fs::path& git_program,
                                                               const std::vector<std::string>& env) {
  std::vector<WatchedPath> out;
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

// A folder counts by what it is (its inode), not by its times, which move
// with every file written in it (the index, a ref's lock file).
files::FileStamp compared_stamp(const fs::path& path, files::FileStamp stamp) {
  std::error_code ec;
  if (stamp.exists && fs::is_directory(path, ec)) return {true, stamp.inode, 0, 0, 0};
  return stamp;
}

struct KeptAnswer {
  std::vector<fs::path> paths;
  std::vector<files::FileStamp> stamps;
  std::shared_ptr<const SafeGitConfig> safe;
  std::uint64_t order = 0;
};

class KeptAnswers {
 public:
  std::shared_ptr<const SafeGitConfig> kept(const std::string& key) {
    std::vector<fs::path> paths;
    std::vector<files::FileStamp> stamps;
    std::shared_ptr<const SafeGitConfig> safe;
    {
      std::lock_guard lock(mutex_);
      auto found = kept_.find(key);
      if (found == kept_.end()) return nullptr;
      paths = found->second.paths;
      stamps = found->second.stamps;
      safe = found->second.safe;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (compared_stamp(paths[i], files::stamp_of(paths[i])) != stamps[i]) return nullptr;
    }
    return safe;
  }

  void keep(std::string key, KeptAnswer answer) {
    std::lock_guard lock(mutex_);
    answer.order = ++order_;
    if (!kept_.contains(key) && kept_.size() >= kCapacity) {
      kept_.erase(std::ranges::min_element(kept_, {}, [](const auto& item) { return item.second.order; }));
    }
    kept_.insert_or_assign(std::move(key), std::move(answer));
  }

 private:
  static constexpr std::size_t kCapacity = 256;
  std::mutex mutex_;
  std::uint64_t order_ = 0;
  std::unordered_map<std::string, KeptAnswer> kept_;
};

KeptAnswers& kept_answers() {
  static KeptAnswers answers;
  return answers;
}

}  // namespace

std::shared_ptr<const SafeGitConfig> kept_safe_git_config(const std::string& key) { return kept_answers().kept(key); }

bool unchanged_since(const std::vector<fs::path>& paths, std::chrono::system_clock::time_point read_from) {
  const auto before = files::settled_before(read_from);
  return std::ranges::all_of(paths,
                             [before](const fs::path& path) { return files::settled(files::stamp_of(path), before); });
}

void keep_safe_git_config(std::string key, const std::vector<WatchedPath>& watched,
                          std::chrono::system_clock::time_point read_from, std::shared_ptr<const SafeGitConfig> safe) {
  const auto before = files::settled_before(read_from);
  KeptAnswer answer{.safe = std::move(safe)};
  for (const auto& item : watched) {
    const files::FileStamp stamp = files::stamp_of(item.path);
    if ((item.must_exist && !stamp.exists) || !files::settled(stamp, before)) return;
    answer.paths.push_back(item.path);
    answer.stamps.push_back(compared_stamp(item.path, stamp));
  }
  kept_answers().keep(std::move(key), std::move(answer));
}

}  // namespace quaverlin::environment
