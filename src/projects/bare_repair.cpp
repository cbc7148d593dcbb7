#include "projects/bare_repair.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <string_view>
#include <utility>

#include "environment/bare_git_cli.hpp"
#include "environment/credentials.hpp"
#include "environment/git_cli.hpp"
#include "environment/git_no_prompt.hpp"
#include "environment/remote_deadline.hpp"
#include "logging/logger.hpp"
#include "projects/deletion_safety.hpp"
#include "projects/initial_commit.hpp"
#include "text/utf8.hpp"

namespace quaverlin::projects {

namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger(kProjectLogTarget); }

constexpr std::string_view kRepairTempPrefix = "refs/quaverlin/local/repair/";

// Refs that are copies or scratch space, never work of their own.
bool carried(std::string_view name) {
  return !name.starts_with("refs/remotes/") && !name.starts_with("refs/quaverlin/incoming/") &&
         !name.starts_with("refs/quaverlin/local/push-source/") && !name.starts_with(kRepairTempPrefix);
}

Result<platform::ProcessOutput> git_at(const fs::path& git_dir, std::vector<std::string> args,
                                       std::optional<std::string> stdin_text = std::nullopt) {
  environment::GitRun run;
  run.args = {"--git-dir", fs::absolute(git_dir).string()};
  run.args.insert(run.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  run.stdin_text = std::move(stdin_text);
  run.env = environment::no_prompt_git_env();
  run.timeout = std::chrono::minutes(30);
  return environment::run_git(run);
}

std::string failure_text(const Result<platform::ProcessOutput>& out) {
  if (!out) return out.error().display();
  const std::string said = environment::git_output_text(out->stderr_text);
  return said.empty() ? out->status_text() : said;
}

// Ref name to object id.
Result<std::map<std::string, std::string>> list_refs(const fs::path& git_dir) {
  auto out = git_at(git_dir, {"for-each-ref", "--format=%(objectname) %(refname)"});
  if (!out || !out->success()) return fail(AppError::git("Failed to list refs: " + failure_text(out)));
  std::map<std::string, std::string> refs;
  std::string_view rest = out->stdout_text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    refs.emplace(std::string(line.substr(space + 1)), std::string(line.substr(0, space)));
  }
  return refs;
}

bool is_bare_repository(const fs::path& git_dir) {
  auto out = git_at(git_dir, {"rev-parse", "--is-bare-repository"});
  return out && out->success() && environment::git_output_text(out->stdout_text) == "true";
}

// A name beside `target` that nothing holds yet.
fs::path free_sibling(const fs::path& target, const std::string& stem) {
  std::error_code ec;
  fs::path candidate = target.parent_path() / stem;
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = target.parent_path() / (stem + "-" + std::to_string(n));
  }
  return candidate;
}

struct Carry {
  std::vector<std::string> kept;
  std::vector<std::string> not_carried;
};

bool fetch_into(const fs::path& bare, const fs::path& old, const std::vector<std::string>& refspecs) {
  std::vector<std::string> args = {"fetch", "--quiet", "--no-tags", "--no-write-fetch-head", "--end-of-options",
                                   fs::absolute(old).string()};
  args.insert(args.end(), refspecs.begin(), refspecs.end());
  auto out = git_at(bare, std::move(args));
  return out && out->success();
}

// Brings the old repository's own refs into the new clone: those the clone
// lacks, and those it holds at a commit that does not contain the old one
// (the old commit wins: it is the state this machine worked on).
Carry carry_refs(const fs::path& bare, const fs::path& old) {
  Carry carry;
  auto old_refs = list_refs(old);
  if (!old_refs) {
    carry.not_carried.push_back("The old repository's refs could not be listed: " + old_refs.error().text());
    return carry;
  }
  auto new_refs = list_refs(bare);
  if (!new_refs) {
    carry.not_carried.push_back("The new clone's refs could not be listed: " + new_refs.error().text());
    return carry;
  }
  std::vector<std::pair<std::string, std::string>> wanted;  // ref, old id
  for (const auto& [name, id] : *old_refs) {
    if (!carried(name)) continue;
    auto it = new_refs->find(name);
    if (it != new_refs->end() && it->second == id) continue;
    wanted.emplace_back(name, id);
  }
  if (wanted.empty()) return carry;
  auto temp = [](std::size_t i) { return std::string(kRepairTempPrefix) + std::to_string(i); };
  std::vector<std::string> all;
  for (std::size_t i = 0; i < wanted.size(); ++i) all.push_back("+" + wanted[i].first + ":" + temp(i));
  std::vector<bool> fetched(wanted.size(), true);
  if (!fetch_into(bare, old, all)) {
    // One unreadable history fails the whole fetch: find which.
    for (std::size_t i = 0; i < wanted.size(); ++i) fetched[i] = fetch_into(bare, old, {all[i]});
  }
  std::string transaction;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto& [name, id] = wanted[i];
    if (!fetched[i]) {
      carry.not_carried.push_back(name);
      continue;
    }
    transaction += "delete " + temp(i) + "\n";
    auto it = new_refs->find(name);
    if (it != new_refs->end()) {
      auto contained = git_at(bare, {"merge-base", "--is-ancestor", id, it->second});
      if (contained && contained->exit_code == 0) continue;
    }
    transaction += "update " + name + " " + id + "\n";
    carry.kept.push_back(name);
  }
  if (transaction.empty()) return carry;
  auto updated = git_at(bare, {"update-ref", "--stdin"}, transaction);
  if (!updated || !updated->success()) {
    carry.not_carried.push_back("The carried refs could not be written: " + failure_text(updated));
    carry.kept.clear();
  }
  return carry;
}

// The work tree a worktree record names, from its "gitdir" file.
std::optional<fs::path> worktree_folder(const fs::path& record) {
  std::error_code ec;
  const fs::path gitdir_file = record / "gitdir";
  if (!fs::is_regular_file(gitdir_file, ec)) return std::nullopt;
  std::string text;
  {
    std::FILE* file = std::fopen(gitdir_file.c_str(), "rb");
    if (!file) return std::nullopt;
    char buffer[4096];
    const std::size_t read = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    text.assign(buffer, read);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return fs::path(text).parent_path();
}

// Whether a moved worktree record works against the new clone: its commit
// and every object its index stages are there.
std::optional<std::string> worktree_problem(const fs::path& record, const std::string& id) {
  auto head = git_at(record, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  if (!head || !head->success()) return "worktree " + id + ": its commit is missing";
  auto folder = worktree_folder(record);
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return std::nullopt;  // gone: nothing staged to lose
  environment::GitRun run;
  run.cwd = *folder;
  run.args = {"ls-files", "--stage", "-z"};
  auto staged = environment::run_git(run);
  if (!staged || !staged->success()) return "worktree " + id + ": its index could not be read";
  std::string oids;
  std::string_view rest = staged->stdout_text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto first = entry.find(' ');
    if (first == std::string_view::npos) continue;
    const auto second = entry.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    if (entry.substr(0, first) == "160000") continue;  // a submodule's commit lives elsewhere
    oids += std::string(entry.substr(first + 1, second - first - 1)) + "\n";
  }
  if (oids.empty()) return std::nullopt;
  auto checked = git_at(record, {"cat-file", "--batch-check=%(objectname)"}, oids);
  if (!checked || !checked->success() || checked->stdout_text.find(" missing") != std::string::npos) {
    return "worktree " + id + ": staged files are missing from the new clone";
  }
  return std::nullopt;
}

// Moves the old repository's worktree records into the new clone, so the
// session worktrees keep working.
std::vector<std::string> carry_worktrees(const fs::path& bare, const fs::path& old) {
  std::vector<std::string> problems;
  std::error_code ec;
  const fs::path from = old / "worktrees";
  if (!fs::is_directory(from, ec)) return problems;
  const fs::path to = bare / "worktrees";
  if (fs::create_directories(to, ec); ec) {
    problems.push_back("The worktree records could not be moved: " + ec.message());
    return problems;
  }
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = text::lossy_utf8(it->path().filename().string());
    const fs::path target = to / it->path().filename();
    std::error_code moved;
    if (fs::exists(fs::symlink_status(target, moved))) {
      problems.push_back("worktree " + id + ": the new clone already has a record of that name");
      continue;
    }
    fs::rename(it->path(), target, moved);
    if (moved) {
      problems.push_back("worktree " + id + ": " + moved.message());
      continue;
    }
    if (auto problem = worktree_problem(target, id)) problems.push_back(std::move(*problem));
  }
  if (ec) problems.push_back("The worktree records could not be listed: " + ec.message());
  return problems;
}

// A whole repository may take long: only a silent remote or the stop ends
// the clone before its own limit.
Result<void> clone_within_limits(const fs::path& bare, const std::string& clone_url, std::stop_token stop) {
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, std::move(stop));
  return environment::clone_bare_with_git_cli(bare, clone_url);
}

Result<void> reclone(const fs::path& bare, const std::string& clone_url, RepairedFolder made_by,
                     std::stop_token stop, SubstrateBareRepairResult& result) {
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(bare, ec));
  if (existed && fs::exists(fs::symlink_status(bare / ".git", ec))) {
    return fail(AppError::invalid_operation("The project folder " + bare.string() +
                                            " has a work tree; it is not replaced by a bare clone"));
  }
  const std::string stamp = current_archive_timestamp();
  const std::string name = bare.filename().string();
  fs::path aside;
  if (existed) {
    aside = free_sibling(bare, "." + name + ".repair-" + stamp);
    if (fs::rename(bare, aside, ec); ec) {
      return fail(AppError::io("Failed to move " + bare.string() + " aside: " + ec.message()));
    }
  }
  if (auto cloned = clone_within_limits(bare, clone_url, std::move(stop)); !cloned) {
    std::error_code cleanup;
    fs::remove_all(bare, cleanup);
    if (existed) {
      std::error_code back;
      fs::rename(aside, bare, back);
      if (back) {
        return fail(AppError::io(cloned.error().text() + "; the old repository is kept at " + aside.string()));
      }
    }
    return fail(cloned.error());
  }
  result.recloned = true;
  if (auto longpaths = git_at(bare, {"config", "core.longpaths", "true"}); !longpaths || !longpaths->success()) {
    log()->warn("Could not set core.longpaths in {}: {}", bare.string(), failure_text(longpaths));
  }
  if (!existed) return {};

  const bool recognised = is_bare_repository(aside);
  if (recognised) {
    Carry carry = carry_refs(bare, aside);
    result.kept_local_refs = std::move(carry.kept);
    result.not_carried = std::move(carry.not_carried);
    for (auto& problem : carry_worktrees(bare, aside)) result.not_carried.push_back(std::move(problem));
  } else {
    result.not_carried.push_back("The old folder was not a bare repository; nothing was carried from it");
  }
  for (const auto& ref : result.kept_local_refs) log()->info("Repair of {} kept the local ref {}", bare.string(), ref);
  // The user's repository holds more than refs (hooks, configuration, logs):
  // it is kept even when every ref was carried.
  if (made_by == RepairedFolder::made_by_program && recognised && result.not_carried.empty()) {
    if (fs::remove_all(aside, ec); !ec) return {};
    log()->warn("Could not remove the old repository {}: {}", aside.string(), ec.message());
  }
  const fs::path backup = free_sibling(bare, name + ".before-repair-" + stamp);
  if (fs::rename(aside, backup, ec); ec) {
    result.backup_path = text::lossy_utf8(aside.string());
  } else {
    result.backup_path = text::lossy_utf8(backup.string());
  }
  log()->warn("Repair of {}: the old repository is kept at {}", bare.string(), *result.backup_path);
  return {};
}

}  // namespace

Result<SubstrateBareRepairResult> repair_substrate_bare(const fs::path& bare, const std::string& clone_url,
                                                        bool confirm_reclone, RepairedFolder made_by,
                                                        std::stop_token stop) {
  auto fsck = environment::fsck_bare_repository(bare);
  if (!fsck) return fail(AppError::internal("fsck I/O error: " + fsck.error().text()));
  SubstrateBareRepairResult result;
  result.fsck_clean = fsck->clean;
  result.fsck_exit_code = fsck->exit_code;
  result.fsck_stderr = std::move(fsck->stderr_text);
  if (result.fsck_clean || !confirm_reclone) return result;
  log()->info("Re-cloning the bare repository {} from {}", bare.string(), environment::redact_url_credentials(clone_url));
  if (auto done = reclone(bare, clone_url, made_by, std::move(stop), result); !done) {
    if (done.error().code() == error::ErrorCode::invalid_operation) return fail(done.error());
    return fail(AppError::internal("re-clone failed: " + done.error().text()));
  }
  return result;
}

}  // namespace quaverlin::projects
