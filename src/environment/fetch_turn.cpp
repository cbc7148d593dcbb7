#include "environment/fetch_turn.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "runtime/keyed_mutex.hpp"

namespace quaverlin::environment {
namespace {

runtime::KeyedMutex<std::string>& turns() {
  static runtime::KeyedMutex<std::string> table;
  return table;
}

// The repository's common folder with links and ".." resolved, so that two
// spellings of one repository share a turn.
std::string turn_key(git_remote* remote) {
  git_repository* repo = git_remote_owner(remote);
  const char* common = repo != nullptr ? git_repository_commondir(repo) : nullptr;
  if (common == nullptr) return {};
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(common, ec);
  return ec ? std::string(common) : resolved.lexically_normal().string();
}

}  // namespace

int fetch_in_turn(git_remote* remote, const git_strarray* refspecs, const git_fetch_options* options,
                  const char* reflog_message) {
  const std::string key = turn_key(remote);
  if (key.empty()) return git_remote_fetch(remote, refspecs, options, reflog_message);
  const auto turn = turns().lock(key);
  return git_remote_fetch(remote, refspecs, options, reflog_message);
}

}  // namespace quaverlin::environment
