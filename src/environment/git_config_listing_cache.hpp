#pragma once
// The safe settings worked out from a repository's configuration listing
// (git_safe_config.hpp), kept between git runs while nothing the listing was
// read from can have changed, so that a run on a repository whose code is not
// allowed does not pay for a second git process every time. A stale answer
// would let the repository's own program run, so an answer is kept only under
// the whole environment and command line the listing ran with, and only with
// the stamps (files/stamp_cache.hpp, ctime included: setting a file's time back
// shows) of every file git read it from, the standard places where one could
// appear, and the files that say which repository git finds and which of its
// includes apply (HEAD for "onbranch:").

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/git_safe_config.hpp"
#include "files/stamp_cache.hpp"

namespace quaverlin::environment {

// Where a listing's git found the repository, as `git rev-parse
// --absolute-git-dir --is-inside-work-tree --show-cdup` tells.
struct ListingRepository {
  std::filesystem::path start;    // the folder git started in, resolved
  std::filesystem::path git_dir;  // absolute
  bool in_work_tree = false;
  std::string cdup;  // from `start` to the work tree's top
};

// The paths to stamp for `entries`, listed by `git_program` in `repository`
// with the environment `env` ("NAME=value", as the child got it). None when
// one of them cannot be told (an include given by a relative path on the
// command line, git started below a work tree's top): such a listing is not
// kept.
std::optional<std::vector<files::WatchedPath>> config_listing_sources(const std::vector<GitConfigEntry>& entries,
                                                               const ListingRepository& repository,
                                                               const std::filesystem::path& git_program,
                                                               const std::vector<std::string>& env);

// The settings kept under `key` while every path keeps its stamp, else none.
std::shared_ptr<const SafeGitConfig> kept_safe_git_config(const std::string& key);

// Keeps `safe` under `key` with the stamps `watched` have now, unless one of
// them moved since a second before `read_from` (when the listing started: a
// change within the same tick of the clock may not show in a stamp) or a
// file that must exist is gone. The oldest answer gives way when full.
void keep_safe_git_config(std::string key, const std::vector<files::WatchedPath>& watched,
                          std::chrono::system_clock::time_point read_from, std::shared_ptr<const SafeGitConfig> safe);

}  // namespace quaverlin::environment
