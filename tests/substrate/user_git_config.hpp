#pragma once
// A home folder of the test's own whose ~/.gitconfig holds the given text,
// for the life of the object: git (through HOME) and the git library
// (through its global search path) read it instead of the test program's
// empty one. Made before the code under test starts threads, as HOME is
// set with ScopedEnv.
#include <fstream>
#include <string>
#include <string_view>

#include <git2.h>

#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::testing {

class UserGitConfig {
 public:
  explicit UserGitConfig(std::string_view config) {
    isolate_git_configuration();
    std::ofstream(home_.path() / ".gitconfig", std::ios::binary) << config;
    git_buf saved = GIT_BUF_INIT;
    git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, &saved);
    saved_search_path_.assign(saved.ptr, saved.size);
    git_buf_dispose(&saved);
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home_.path().c_str());
    env_.set("HOME", home_.path().string());
  }
  ~UserGitConfig() { git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, saved_search_path_.c_str()); }
  UserGitConfig(const UserGitConfig&) = delete;
  UserGitConfig& operator=(const UserGitConfig&) = delete;

 private:
  TempDir home_;
  std::string saved_search_path_;
  ScopedEnv env_;
};

}  // namespace quaverlin::testing
