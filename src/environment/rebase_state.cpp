/*
 * Decides whether a stopped rebase may be continued or aborted from here, by reading the state
 * files git keeps for it, and tells which branch such a rebase belongs to. check_stopped_rebase
 * runs the checks in turn and returns the first refusal, worded for the user with the reason and
 * the way out. The checks look for what git would do beyond this work tree's own branch: run
 * commands, move other branches, or put a branch back to an unrelated commit. Nothing is written
 * here, so an answer holds only for the files as they were when read.
 */
#include "environment/rebase_state.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "environment/git_folders.hpp"
#include "environment/work_tree_branches.hpp"
#include "files/read_regular_file.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kStateFileLimit = std::size_t{64} * 1024;
// The list of steps gets a larger limit than the other files because it grows with the number of
// commits left.
constexpr std::size_t kStepsLimit = std::size_t{16} * 1024 * 1024;

// git's own merge strategies: none runs a program the rebase's files name.
constexpr std::array<std::string_view, 6> kGitStrategies{"ort", "recursive", "resolve", "octopus", "ours", "subtree"};

// The step chooses both verbs, so a caller passes only the reason, as a clause without a closing
// full stop.
AppError refusal(RebaseStep step, std::string_view why) {
  const bool aborting = step == RebaseStep::abort;
  return AppError::git(fmt::format("Cannot {} the rebase here: {}. {} it in a terminal of your own if you started it.",
                                   aborting ? "abort" : "continue", why, aborting ? "Abort" : "Continue"));
}

// A state file's text as a message shows it: its first line, at most 80 bytes.
std::string shown(std::string_view text) {
  // With no line break the search gives npos and the whole text is kept. The cut to 80 bytes can
  // split a character, so the conversion to valid UTF-8 comes after it.
  text = text.substr(0, text.find_first_of("\r\n"));
  return text::lossy_utf8(text.substr(0, 80));
}

// A state file's line as git reads it, without one closing newline (and a
// carriage return before it); none when there is no such file.
Result<std::optional<std::string>> read_state_line(const fs::path& file, std::string_view name) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone counts as a file here and
  // goes on to the read instead of passing for a missing one.
  if (!fs::exists(fs::symlink_status(file, ec))) return std::optional<std::string>{};
  auto text = files::read_regular_file(file, name, kStateFileLimit);
  if (!text) return fail(text.error());
  std::string line = std::move(*text);
  // Only the last line ending goes: "refs/heads/a\r\n" becomes "refs/heads/a", while text of two
  // lines keeps its inner break and so matches no single name in the checks that follow.
  if (line.ends_with('\n')) {
    line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
  }
  return std::optional<std::string>(std::move(line));
}

// Git, started in the work tree, takes the git folder its ".git" names:
// the one whose files are checked here.
Result<void> same_git_folder(git_repository* repo, RebaseStep step) {
  // The repository must have a work tree, since a path cannot be made from a null pointer;
  // check_stopped_rebase returns before this for a bare one.
  const fs::path top(git_repository_workdir(repo));
  std::error_code ec;
  const fs::path own = fs::canonical(git_repository_path(repo), ec);
  const auto found = work_tree_git_dir(top);
  if (!ec && found && *found == own) return {};
  return fail(refusal(step, fmt::format("the .git of {} does not name the git folder {}", top.string(),
                                        git_repository_path(repo))));
}

// The "exec" and "update-ref" steps left in the rebase's list, each
// comma-separated; the commands tell when the list cannot be read.
struct LeftSteps {
  std::string commands;
  std::string ref_moves;
};

// A missing list gives two empty strings, which check_steps takes as nothing left to object to. An
// unreadable list puts its reason in commands, so that it is refused like a list with commands in
// it.
LeftSteps steps_left(const fs::path& todo) {
  LeftSteps left;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(todo, ec))) return left;
  auto text = files::read_regular_file(todo, "the rebase's steps", kStepsLimit);
  if (!text) {
    left.commands = "its list of steps could not be read";
    return left;
  }
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    // The word ends at a blank or a carriage return. From "x  make test\r" this takes "x", and the
    // argument becomes "make test" once the blanks before it and the carriage return after it are
    // dropped.
    const auto end = line.find_first_of(" \t\r", start);
    const std::string_view word = std::string_view(line).substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string_view argument = end == std::string::npos ? std::string_view() : std::string_view(line).substr(end);
    while (!argument.empty() && (argument.front() == ' ' || argument.front() == '\t')) argument.remove_prefix(1);
    if (argument.ends_with('\r')) argument.remove_suffix(1);
    // Git accepts each step by its full name or by one letter, so both spellings have to be
    // matched.
    if (word == "exec" || word == "x") {
      left.commands += (left.commands.empty() ? "" : ", ") + fmt::format("exec {}", argument.substr(0, 80));
    } else if (word == "update-ref" || word == "u") {
      left.ref_moves += (left.ref_moves.empty() ? "" : ", ") + shown(argument);
    }
  }
  return left;
}

// Needed only before continuing, since an abort drops the remaining steps without running them.
Result<void> check_steps(const fs::path& merge_dir) {
  const auto left = steps_left(merge_dir / "git-rebase-todo");
  if (!left.commands.empty()) {
    return fail(AppError::git(fmt::format(
        "Cannot continue the rebase here: its remaining steps run commands ({}). Continue it in a terminal of your "
        "own if you wrote them.",
        left.commands)));
  }
  if (!left.ref_moves.empty()) {
    return fail(refusal(RebaseStep::go_on, fmt::format("its remaining steps move branches ({})", left.ref_moves)));
  }
  // Any other strategy is a program "git-merge-<strategy>", a path too.
  auto strategy = read_state_line(merge_dir / "strategy", "the rebase's merge strategy");
  if (!strategy) return fail(refusal(RebaseStep::go_on, strategy.error().text()));
  // The first star opens the result and the second the optional: a missing file passes, as git
  // then uses its default, but a file that is there must name one of git's own strategies exactly.
  if (*strategy && std::ranges::find(kGitStrategies, **strategy) == kGitStrategies.end()) {
    return fail(refusal(RebaseStep::go_on,
                        fmt::format("it merges with a strategy of its own ({}), which runs a program", shown(**strategy))));
  }
  return {};
}

// Aborting force-moves `ref` to the commit the rebase started from: only
// back along the branch's history.
Result<void> check_start(git_repository* repo, const fs::path& dir, const std::string& ref) {
  auto start_text = read_state_line(dir / "orig-head", "the rebase's starting commit");
  if (!start_text) return fail(refusal(RebaseStep::abort, start_text.error().text()));
  git_oid start;
  // The length is tested before parsing because git_oid_fromstr reads a full id's worth of
  // characters. An abbreviated id is refused as well.
  if (!*start_text || (*start_text)->size() != GIT_OID_HEXSZ || git_oid_fromstr(&start, (*start_text)->c_str()) < 0) {
    git_error_clear();
    return fail(refusal(RebaseStep::abort, fmt::format("its starting commit ({}) is not a commit id",
                                                       shown(start_text->value_or("")))));
  }
  git_oid tip;
  if (git_reference_name_to_id(&tip, repo, ref.c_str()) < 0) {
    git_error_clear();
    return fail(refusal(RebaseStep::abort, fmt::format("it would put back {}, which does not exist", ref)));
  }
  // The usual case, as git moves the branch only when the rebase ends. It needs its own test
  // because libgit2 does not count a commit as its own descendant.
  if (git_oid_equal(&tip, &start)) return {};
  const int descends = git_graph_descendant_of(repo, &tip, &start);
  git_error_clear();
  // With history A, B, C and the branch at C, going back to A passes. Zero means unrelated or
  // newer and a negative value means the lookup failed; both are refused.
  if (descends == 1) return {};
  return fail(refusal(RebaseStep::abort, fmt::format("it would put {} back to {}, which is not in that branch's history",
                                                     ref, oid_hex(start))));
}

// The branch the rebase belongs to, in each of git's two forms of state.
Result<void> check_branch(git_repository* repo, const fs::path& git_dir, RebaseStep step) {
  // Both folders are looked at, and one without a branch name does not end the search, so a second
  // folder cannot go unchecked.
  for (const char* form : {"rebase-apply", "rebase-merge"}) {
    const fs::path dir = git_dir / form;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    auto head_name = read_state_line(dir / "head-name", "the rebase's branch");
    if (!head_name) return fail(refusal(step, head_name.error().text()));
    // A rebase begun on a detached HEAD has no branch to move, so there is nothing to compare.
    if (!*head_name || **head_name == "detached HEAD") continue;
    const std::string& ref = **head_name;
    if (!is_work_tree_branch(repo, ref)) {
      return fail(refusal(step, fmt::format("it would move {}, which is not a branch of this work tree", shown(ref))));
    }
    // Continuing does not put the branch back to its start, so orig-head matters only for an
    // abort.
    if (step == RebaseStep::abort) {
      if (auto started = check_start(repo, dir, ref); !started) return started;
    }
  }
  return {};
}

// Branches git moves as the rebase ends, each listed with its old and new
// commit on the two lines after its name.
Result<void> check_further_branches(const fs::path& merge_dir, RebaseStep step) {
  const fs::path file = merge_dir / "update-refs";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return {};
  auto text = files::read_regular_file(file, "the rebase's further branches", kStateFileLimit);
  if (!text) return fail(refusal(step, text.error().text()));
  // A file with nothing but white space lists no branches and is no reason to refuse.
  if (text::trim_white_space(*text).empty()) return {};
  std::istringstream lines(*text);
  std::string line;
  std::string names;
  for (std::size_t at = 0; std::getline(lines, line); ++at) {
    if (at % 3 != 0) continue;
    if (at / 3 == 5) {
      names += ", ...";
      break;
    }
    names += (names.empty() ? "" : ", ") + shown(line);
  }
  return fail(refusal(step, fmt::format("it would also move {}", names)));
}

}  // namespace

// The git folder is compared first because the later checks read their files from it, and they
// would say nothing about a rebase git keeps elsewhere. A repository without a work tree passes at
// once.
Result<void> check_stopped_rebase(git_repository* repo, RebaseStep step) {
  if (git_repository_workdir(repo) == nullptr) return {};
  if (auto same = same_git_folder(repo, step); !same) return same;
  const fs::path git_dir(git_repository_path(repo));
  if (step == RebaseStep::go_on) {
    if (auto steps = check_steps(git_dir / "rebase-merge"); !steps) return steps;
  }
  if (auto branch = check_branch(repo, git_dir, step); !branch) return branch;
  return check_further_branches(git_dir / "rebase-merge", step);
}

// Works from the folder alone, without an open repository. The first state folder found settles
// the answer, and a branch name that is missing or unreadable gives nothing. The name is returned
// as the file has it, without check_branch's test that it belongs to this work tree.
std::optional<std::string> stopped_rebase_branch(const fs::path& top) {
  const auto git_dir = work_tree_git_dir(top);
  if (!git_dir) return std::nullopt;
  for (const char* form : {"rebase-merge", "rebase-apply"}) {
    std::error_code ec;
    // Here a link in place of the state folder is not followed and does not count as a rebase.
    if (!fs::is_directory(fs::symlink_status(*git_dir / form, ec))) continue;
    auto head_name = read_state_line(*git_dir / form / "head-name", "the rebase's branch");
    if (!head_name || !*head_name || **head_name == "detached HEAD") return std::nullopt;
    return std::move(**head_name);
  }
  return std::nullopt;
}

}  // namespace quaverlin::environment
