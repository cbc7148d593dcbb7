/*
 * Turns the tag and version commands into calls on the repository and the version files. Creating
 * a tag runs beside a remote deadline, so a push that was cut short can be told from other
 * failures. Checking a release tag first finds the commit the tag would mark. The two version
 * commands hand their arguments straight on.
 */
#include "environment/commands/release_commands.hpp"

#include <fmt/format.h>

#include "environment/remote_deadline.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"
#include "environment/tags.hpp"

namespace quaverlin::environment::commands {

Result<void> git_create_tag(const std::string& path, const std::string& tag_name, const std::string& message,
                            const std::optional<std::string>& branch, const ForgeTokenLookup& tokens,
                            std::stop_token stop) {
  // A remote gone silent ends the tag's push instead of holding the command,
  // and so does `stop`.
  const RemoteDeadline limits(kNoRemoteTotalLimit, stop);
  // The deadline object is built before this call and outlives it, because the check below asks it
  // about a failure.
  auto created = create_and_push_tag(path, tag_name, message, branch, tokens, stop);
  // A failure that neither the limit nor `stop` explains falls through and keeps its own error.
  if (!created && stopped_by(limits, stop)) {
    return fail(closing_error("Pushing tag '" + tag_name + "'", "The tag is made here; push it"));
  }
  return created;
}

Result<void> git_check_release_tag(const std::string& path, const std::string& tag_name,
                                   const std::optional<std::string>& branch) {
  auto repo = open_repository(path);
  if (!repo) return fail(repo.error());
  // A branch "main" gives "refs/heads/main": the full name keeps a tag called "main" from being
  // picked instead.
  const std::string ref = branch ? "refs/heads/" + *branch : "HEAD";
  auto tip = resolve_ref_oid(repo->get(), ref);
  if (!tip) return fail(AppError::git(branch ? fmt::format("Branch '{}' not found", *branch) : "HEAD has no commit"));
  return check_release_tag(repo->get(), tag_name, tip);
}

Result<void> git_bump_version(const std::string& path, const std::vector<project_config::VersionFilePath>& files,
                              const std::string& old_version, const std::string& new_version,
                              const std::optional<std::string>& expected_branch,
                              const std::optional<std::string>& tag_name, std::stop_token stop) {
  return bump_version_files(path, files, old_version, new_version, expected_branch, tag_name, stop);
}

Result<std::vector<DetectedVersionFile>> git_detect_version_files(const std::string& path,
                                                                  const std::optional<std::string>& branch) {
  return detect_version_files(path, branch);
}

}  // namespace quaverlin::environment::commands
