#include "environment/bare_git_cli.hpp"

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "environment/credentials.hpp"
#include "environment/git_cli.hpp"
#include "environment/git_cli_remote.hpp"
#include "environment/git_library.hpp"
#include "environment/git_no_prompt.hpp"
#include "environment/git_safe_config.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "text/base64.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {

namespace fs = std::filesystem;

namespace {

// A transfer that keeps moving, however slowly, or an ssh remote that went
// silent (which the silence limit does not reach) ends within this rather
// than holding the repair forever.
constexpr auto kCloneTimeout = std::chrono::hours(2);
constexpr auto kFsckTimeout = std::chrono::hours(1);

std::int32_t exit_code_of(const platform::ProcessOutput& out) {
  if (out.exit_code) return static_cast<std::int32_t>(*out.exit_code);
  if (out.signal) return -static_cast<std::int32_t>(*out.signal);
  return -1;
}

constexpr int kFsckRefErrors = 8;

bool is_session_worktree_head_line(std::string_view line) {
  constexpr std::string_view kStart = "error: worktrees/";
  constexpr std::string_view kMiddle = "/HEAD points to something strange (refs/quaverlin/";
  if (!line.starts_with(kStart)) return false;
  const auto middle = line.find(kMiddle, kStart.size());
  return middle != std::string_view::npos && line.substr(kStart.size(), middle - kStart.size()).find('/') ==
                                                 std::string_view::npos;
}

// Session worktrees keep HEAD on a substrate ref, which git's check calls
// strange (it expects a branch). When that is all it found, the repository is
// sound: those lines are dropped and the check counts as passed.
void accept_session_worktree_heads(FsckOutcome& outcome) {
  if (outcome.exit_code != kFsckRefErrors) return;
  std::string kept;
  bool other_error = false;
  bool dropped = false;
  std::string_view rest = outcome.stderr_text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (is_session_worktree_head_line(line)) {
      dropped = true;
      continue;
    }
    if (line.starts_with("error:") || line.starts_with("fatal:")) other_error = true;
    kept.append(line);
    kept.push_back('\n');
  }
  if (other_error || !dropped) return;
  outcome.stderr_text = std::move(kept);
  outcome.exit_code = 0;
  outcome.clean = true;
}

// git records the URL it cloned from, the one without credentials, as the
// origin; fetches read the origin, so it gets back the URL as given.
Result<void> set_origin_url(const fs::path& bare, const std::string& url) {
  auto repo = open_repository(bare);
  if (!repo) return fail(repo.error());
  if (const int rc = git_remote_set_url(repo->get(), "origin", url.c_str()); rc != 0) {
    return fail(git_step_error("Failed to set the origin of " + bare.string(), rc));
  }
  return {};
}

}  // namespace

GitCliRemote git_cli_remote(std::string_view url) {
  GitCliRemote remote{std::string(url), {}};
  const auto endpoint = parse_remote_endpoint(url);
  if (!endpoint || (endpoint->scheme != "http" && endpoint->scheme != "https")) return remote;
  const auto authority_start = url.find("://") + 3;
  const auto authority_end = url.find_first_of("/?#", authority_start);
  const std::string_view authority = url.substr(
      authority_start, authority_end == std::string_view::npos ? std::string_view::npos : authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return remote;
  const std::string_view userinfo = authority.substr(0, at);
  remote.url = std::string(url.substr(0, authority_start)) + std::string(url.substr(authority_start + at + 1));
  const auto colon = userinfo.find(':');
  const std::string user = text::decode_percent_escapes(userinfo.substr(0, colon));
  std::vector<GitConfigSetting> settings;
  if (colon != std::string_view::npos) {
    const std::string password = text::decode_percent_escapes(userinfo.substr(colon + 1));
    settings.push_back({"http." + remote.url + ".extraHeader",
                        "Authorization: Basic " + text::encode_base64(user + ":" + password)});
  } else if (!user.empty()) {
    settings.push_back({"credential." + remote.url + ".username", user});
  }
  if (settings.empty()) return remote;
  const char* existing = std::getenv("GIT_CONFIG_PARAMETERS");
  remote.env.emplace("GIT_CONFIG_PARAMETERS", git_config_parameters(existing ? existing : "", settings));
  return remote;
}

Result<FsckOutcome> fsck_bare_repository(const fs::path& folder) {
  GitRun run;
  run.args = {"--git-dir", fs::absolute(folder).string(), "fsck", "--no-progress", "--no-dangling"};
  run.timeout = kFsckTimeout;
  auto out = run_git(run);
  if (!out) return fail(out.error());
  FsckOutcome outcome;
  outcome.stderr_text = text::lossy_utf8(out->stderr_text);
  if (out->timed_out || out->output_truncated) {
    if (!outcome.stderr_text.empty() && outcome.stderr_text.back() != '\n') outcome.stderr_text += '\n';
    outcome.stderr_text += "git fsck was stopped: " + out->status_text() + "\n";
  }
  outcome.exit_code = exit_code_of(*out);
  outcome.clean = out->success();
  if (!outcome.clean && outcome.exit_code == 0) outcome.exit_code = -1;
  if (!out->timed_out && !out->output_truncated) accept_session_worktree_heads(outcome);
  return outcome;
}

Result<void> clone_bare_with_git_cli(const fs::path& target, const std::string& url) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    return fail(AppError::io("The clone target " + target.string() + " already exists"));
  }
  if (target.has_parent_path()) {
    if (fs::create_directories(target.parent_path(), ec); ec) {
      return fail(AppError::io("Failed to create " + target.parent_path().string() + ": " + ec.message()));
    }
  }
  // Made here, empty, so that what a failed clone leaves is this call's own
  // to remove, never a folder that came meanwhile (git clones into an empty
  // folder as into a new one).
  if (!fs::create_directory(target, ec)) {
    std::error_code probe;
    if (!ec || fs::exists(fs::symlink_status(target, probe))) {
      return fail(AppError::io("The clone target " + target.string() + " already exists"));
    }
    return fail(AppError::io("Failed to create " + target.string() + ": " + ec.message()));
  }
  const GitCliRemote remote = git_cli_remote(url);
  GitRun run;
  // Progress keeps a server that builds its pack talking (git_cli_remote.hpp).
  run.args = {"clone", "--bare", "--progress", "--end-of-options", remote.url, fs::absolute(target).string()};
  // No one can answer a password prompt: the URL's own credentials, the
  // user's credential helpers and SSH agent answer, or the clone fails.
  run.env = no_prompt_git_env();
  run.env.insert(remote.env.begin(), remote.env.end());
  run.timeout = kCloneTimeout;
  const RemoteGitLimits limits = limit_remote_git_run(run, remote.url);
  auto out = run_git(run);
  if (out && out->success()) {
    if (remote.url == url) return {};
    auto origin = set_origin_url(target, url);
    if (origin) return {};
    fs::remove_all(target, ec);
    return fail(origin.error());
  }
  // git empties the folder when it fails, but not when it is killed.
  fs::remove_all(target, ec);
  if (!out) return fail(out.error());
  const std::string shown_url = redact_url_credentials(url);
  logging::logger("quaverlin_lib::domain::project_repository")
      ->warn("git clone --bare {} failed: {}", shown_url,
             redact_url_credentials(git_output_text(remote_git_said(out->stderr_text))));
  const std::string clone = "git clone --bare " + shown_url + " -> " + target.string();
  switch (remote_git_end(*out, limits)) {
    case RemoteGitEnd::silent:
      return fail(AppError::io(clone + " failed: " + remote_silence_text(limits)));
    case RemoteGitEnd::stopped:
      return fail(AppError::io(clone + " was stopped: " + std::string(closing_reason())));
    case RemoteGitEnd::timed_out:
    case RemoteGitEnd::other:
      break;
  }
  if (!out->exit_code) return fail(AppError::io(clone + " failed: " + out->status_text()));
  return fail(AppError::io(clone + " failed with exit " + std::to_string(exit_code_of(*out))));
}

}  // namespace quaverlin::environment
