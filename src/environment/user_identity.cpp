/*
 * Reads and writes user.name and user.email at the local level of a repository's configuration.
 * Both public functions open the repository's combined configuration, then take the local level
 * out of it; reading goes through a snapshot of that level, writing goes key by key.
 */
#include "environment/user_identity.hpp"

namespace quaverlin::environment {
namespace {

Result<GitPtr<git_config>> repository_config(git_repository* repo) {
  git_config* config = nullptr;
  if (int rc = git_repository_config(&config, repo); rc < 0) return fail(git_step_error("Failed to open git config", rc));
  return GitPtr<git_config>(config);
}

// Null when there is no local level to open; the library's error is cleared, as callers treat this
// as a case of its own and not a failure.
GitPtr<git_config> local_level(git_config* config) {
  git_config* local = nullptr;
  if (git_config_open_level(&local, config, GIT_CONFIG_LEVEL_LOCAL) < 0) {
    git_error_clear();
    return nullptr;
  }
  return GitPtr<git_config>(local);
}

// None when the key can't be read; a key that is present with an empty value gives an empty string
// instead.
std::optional<std::string> read_key(git_config* config, const char* key) {
  git_buf buf = GIT_BUF_INIT;
  if (git_config_get_string_buf(&buf, config, key) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  std::string value(buf.ptr, buf.size);
  git_buf_dispose(&buf);
  return value;
}

Result<void> set_or_remove(git_config* config, const char* key, const std::optional<std::string>& value,
                           std::string_view failure) {
  if (!value || value->empty()) {
    // Deleting a key that isn't there is an error to the library. It is dropped, so clearing a
    // value that was never set succeeds.
    if (git_config_delete_entry(config, key) < 0) git_error_clear();
    return {};
  }
  if (int rc = git_config_set_string(config, key, value->c_str()); rc < 0) return fail(git_step_error(failure, rc));
  return {};
}

}  // namespace

Result<GitUserConfig> get_local_user_identity(git_repository* repo) {
  auto config = repository_config(repo);
  if (!config) return fail(config.error());
  auto local = local_level(config->get());
  // No local level means that neither value is set here, which is an answer and not an error.
  if (!local) return GitUserConfig{};
  git_config* snapshot_raw = nullptr;
  // Both keys come from one frozen view, so a write between the two reads can't pair an old name
  // with a new address.
  if (int rc = git_config_snapshot(&snapshot_raw, local.get()); rc < 0) {
    return fail(git_step_error("Failed to snapshot local git config", rc));
  }
  GitPtr<git_config> snapshot(snapshot_raw);
  return GitUserConfig{read_key(snapshot.get(), "user.name"), read_key(snapshot.get(), "user.email")};
}

Result<void> set_local_user_identity(git_repository* repo, const std::optional<std::string>& name,
                                     const std::optional<std::string>& email) {
  auto config = repository_config(repo);
  if (!config) return fail(config.error());
  auto local = local_level(config->get());
  git_config* target = local ? local.get() : config->get();
  // A failure on the name returns before the e-mail address is touched; the two are separate
  // writes.
  if (auto r = set_or_remove(target, "user.name", name, "Failed to set user.name"); !r) return r;
  return set_or_remove(target, "user.email", email, "Failed to set user.email");
}

}  // namespace quaverlin::environment
