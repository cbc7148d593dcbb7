#include "mcp/repo_git_tool.hpp"

#include <chrono>

#include <fmt/format.h>
#include <git2.h>

#include "environment/git_cli.hpp"
#include "environment/repository.hpp"
#include "mcp/repo_git_check.hpp"
#include "mcp/output_cap.hpp"
#include "mcp/repo_git_view.hpp"
#include "substrate/ids.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

namespace quaverlin::mcp {

namespace {

namespace fs = std::filesystem;

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      const auto d = static_cast<unsigned char>(bytes[i + 1]);
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
    }
    if (ok && len == 4) {
      const auto d = static_cast<unsigned char>(bytes[i + 1]);
      ok = c <= 0xF4 && !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The session's own repository as git sees it from its worktree: the
// worktree's private git folder (whose common folder is the project's
// repository, so every branch and ref is there) and the worktree itself.
// The project's repository is the project folder when it is bare, and its
// git folder when the project is a clone with a work tree of its own (a
// project made on an existing clone).
struct SessionRepository {
  fs::path git_dir;
  fs::path common_dir;
  fs::path worktree;
};

std::optional<SessionRepository> session_repository(const ToolCall& call, const CallerSession& session,
                                                    const std::string& project_folder) {
  auto work_dir = resolve_session_work_dir(call.state, session);
  if (!work_dir) return std::nullopt;
  auto worktree = resolve_directory(work_dir->string());
  auto project = resolve_directory(project_folder);
  if (!worktree || !project) return std::nullopt;
  auto repo = environment::open_repository(*worktree);
  if (!repo) return std::nullopt;
  const char* git_dir = git_repository_path(repo->get());
  const char* common = git_repository_commondir(repo->get());
  if (git_dir == nullptr || common == nullptr || !work_tree_is(repo->get(), *worktree)) {
    return std::nullopt;
  }
  // The worktree's .git file is the agent's to write: only a git folder of
  // the project's own repository is taken.
  auto project_repo = environment::open_repository(*project);
  if (!project_repo) return std::nullopt;
  auto project_git = resolve_directory(git_repository_commondir(project_repo->get()));
  auto resolved_git_dir = resolve_directory(git_dir);
  if (!resolved_git_dir || !project_git || resolve_directory(common) != project_git ||
      !lies_within(*resolved_git_dir, *project_git)) {
    return std::nullopt;
  }
  return SessionRepository{*resolved_git_dir, *project_git, *worktree};
}

// The subcommands that show patches: they never run an external diff or a
// text conversion program, which the repository's configuration would name.
bool shows_patches(std::string_view subcommand) {
  return subcommand == "diff" || subcommand == "log" || subcommand == "show" || subcommand == "reflog" ||
         subcommand == "blame" || subcommand == "annotate" || subcommand == "grep";
}

// The subcommands of git's diff family.
bool compares_trees(std::string_view subcommand) {
  return subcommand == "diff" || subcommand == "log" || subcommand == "show" || subcommand == "reflog";
}

// The environment git runs with: the session's repository and nothing the
// application's own environment names.
platform::ProcessSpec git_spec(const fs::path& git, const SessionRepository& repo, const RepoGitView& view) {
  platform::ProcessSpec spec;
  spec.program = git.string();
  spec.cwd = repo.worktree;
  spec.env_remove = {"GIT_INDEX_FILE",     "GIT_COMMON_DIR",       "GIT_OBJECT_DIRECTORY",
                     "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_PREFIX",
                     "GIT_EXTERNAL_DIFF",  "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
                     "GIT_EXEC_PATH",      "GIT_DIFF_OPTS",         "GIT_CEILING_DIRECTORIES",
                     "QUAVERLIN_GIT_SHIM_INVOKED"};
  spec.env = {{"GIT_WORK_TREE", repo.worktree.string()},
              // Only reads: the session's index is never rewritten by a status refresh.
              {"GIT_OPTIONAL_LOCKS", "0"},
              // No transport at all: a repository configured as a partial
              // clone would fetch a missing object through whatever remote
              // (an "ext::" command among them) its configuration names.
              {"GIT_ALLOW_PROTOCOL", ""},
              // No pager, no prompt: the command only prints.
              {"GIT_PAGER", "cat"},
              {"PAGER", "cat"},
              {"GIT_TERMINAL_PROMPT", "0"}};
  for (auto& [name, value] : view.environment()) spec.env[name] = std::move(value);
  return spec;
}

// The filter and merge drivers the repository's configuration defines, as
// overrides that switch each program off; none when the configuration
// cannot be read, and then git must not run. An agent can write that
// configuration: git runs a clean filter whenever it hashes a changed file
// of the worktree, and a merge driver when it redoes a merge to show it
// (`log --remerge-diff`).
std::optional<std::vector<std::string>> driver_overrides(const fs::path& git, const SessionRepository& repo,
                                                        const RepoGitView& view) {
  auto spec = git_spec(git, repo, view);
  spec.args = {"config", "--null", "--name-only", "--get-regexp", "--end-of-options",
               "^(filter\\..*\\.(clean|smudge|process)|merge\\..*\\.driver)$"};
  spec.timeout = std::chrono::seconds(10);
  spec.output_limit = 1024 * 1024;
  auto out = platform::run_process(spec);
  if (!out || out->timed_out || out->output_truncated) return std::nullopt;
  std::vector<std::string> overrides;
  if (out->exit_code == 1 && out->stdout_text.empty()) return overrides;  // no filter defined
  if (out->exit_code != 0) return std::nullopt;
  std::string_view names = out->stdout_text;
  while (!names.empty()) {
    const auto end = names.find('\0');
    const auto name = names.substr(0, end);
    if (!name.empty()) overrides.insert(overrides.end(), {"-c", std::string(name) + "="});
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  return overrides;
}

// git's command line: every configured program switched off, then the
// agent's command, with the patch programs refused right after the
// subcommand (after "show" for "reflog show").
std::vector<std::string> git_command_line(const std::vector<std::string>& args, std::vector<std::string> overrides) {
  std::vector<std::string> line = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                                   "-c", "log.showSignature=false", "-c", "gpg.program=false",
                                   "-c", "gpg.ssh.program=false", "-c", "gpg.x509.program=false"};
  line.insert(line.end(), overrides.begin(), overrides.end());
  std::size_t head = 1;
  if (args[0] == "reflog" && args.size() > 1 && args[1] == "show") head = 2;
  line.insert(line.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(head));
  if (shows_patches(args[0])) {
    if (args[0] != "grep") line.push_back("--no-ext-diff");
    line.push_back("--no-textconv");
  }
  // Looking into a submodule starts a git there, under the submodule's own
  // configuration; a submodule's .gitmodules entry cannot undo this option.
  if (compares_trees(args[0])) line.push_back("--ignore-submodules=all");
  line.insert(line.end(), args.begin() + static_cast<std::ptrdiff_t>(head), args.end());
  return line;
}

}  // namespace

JsonRpcResponse repo_git(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  const auto* args_value = call.arg("args");
  if (args_value == nullptr) return call.error(kInvalidParams, "Missing `args` argument");
  if (!args_value->is_array()) return call.error(kInvalidParams, "`args` must be an array of strings");
  std::vector<std::string> args;
  for (const auto& element : args_value->as_array()) {
    if (!element.is_string()) return call.error(kInvalidParams, "All elements of `args` must be strings");
    args.push_back(element.as_string());
  }
  if (args.empty()) {
    return call.error(kInvalidParams, "`args` must include at least the git subcommand (e.g. [\"log\", \"-20\"])");
  }
  auto refused = [&](const std::string& reason) {
    return call.failure("Refused: " + reason +
                        ".\nrepo_git only runs read-only inspection commands against the project's bare repo. To "
                        "merge or push, use `prepare_merge` / `push` / `prepare_pull_request`.");
  };
  if (auto refusal = check_repo_git_args(args)) return refused(*refusal);
  auto session = call.resolve_session(*directory);
  if (!session) return call.no_session();
  auto path = project_path(call.state, session->project_id);
  if (!path) return call.failure("Could not resolve project path.");
  auto repo = session_repository(call, *session, *path);
  if (!repo) return call.failure("Could not resolve the session's worktree.");
  if (auto refusal = check_repo_git_paths(args, repo->worktree)) return refused(*refusal);
  // Never the shim the agents see.
  auto git = environment::find_real_git();
  if (!git) return call.failure("Failed to run git: git was not found on PATH");

  auto view = RepoGitView::make(repo->git_dir, repo->common_dir, substrate::short_sid_for(session->session_id));
  if (!view) return call.failure("Failed to run git: the session's view of the repository could not be made");
  auto overrides = driver_overrides(*git, *repo, *view);
  if (!overrides) return call.failure("Failed to run git: the repository's configuration could not be read");
  const auto run_in_view = [&](std::vector<std::string> check) -> std::optional<platform::ProcessOutput> {
    auto spec = git_spec(*git, *repo, *view);
    spec.args = git_command_line(check, *overrides);
    spec.timeout = std::chrono::seconds(30);
    spec.output_limit = 64 * 1024 * 1024;
    auto out = platform::run_process(spec);
    if (!out) return std::nullopt;
    return std::move(*out);
  };
  if (auto refusal = foreign_object_refusal(args, run_in_view)) {
    if (refusal->kind == ObjectRefusal::Kind::unchecked) return call.failure("Failed to run git: " + refusal->text);
    return refused(refusal->text);
  }
  auto spec = git_spec(*git, *repo, *view);
  spec.args = git_command_line(args, std::move(*overrides));
  spec.timeout = std::chrono::seconds(30);
  // Keep a little more than the cap so a cut can be told from an exact fit,
  // and stop a command that would print without end.
  spec.output_limit = 8 * 1024 * 1024;
  auto out = platform::run_process(spec);
  if (!out) return call.failure("Failed to run git: " + out.error().display());
  if (out->timed_out) {
    return call.failure("git command timed out after 30s. Narrow the query with -n / --max-count / a pathspec.");
  }
  std::string text = lossy_utf8(out->stdout_text);
  if (text.size() > kToolOutputCap || out->output_truncated) {
    text.resize(text::utf8_prefix(text, kToolOutputCap).size());
    text += fmt::format("\n\n[output truncated at {} bytes \xE2\x80\x94 narrow with -n, --max-count, or a pathspec]",
                        kToolOutputCap);
  }
  std::string err = lossy_utf8(out->stderr_text);
  err = trim_unicode_space("x" + err).substr(1);  // the end only
  if (!err.empty()) {
    if (!text.empty()) text += "\n\n";
    text += "--- stderr ---\n" + err;
  }
  if (out->exit_code == 0 && !out->output_truncated) return call.text(std::move(text));
  return call.failure(std::move(text));
}

}  // namespace quaverlin::mcp
