/*
 * Builds test repositories by running git itself. Each git call goes through run_git, which
 * isolates the configuration, sets a fixed identity and the next date of a shared clock, and turns
 * a failed start or exit into an exception. The builder's methods are thin calls of it in their
 * own folder, while long histories are written as one text stream for a single fast-import run.
 * The clock is shared by the whole process, so commit ids depend on the git calls made before.
 */
#include "support/repo_builder.hpp"

#include <git2.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace quaverlin::testing {
namespace {

namespace fs = std::filesystem;

// Every commit of the test program gets its own minute.
std::atomic<long long> next_commit_time{1'700'000'000};

std::string trim_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Returns the clock's value before the step: "@1700000000 +0000" first, then "@1700000060 +0000".
// Each run_git call takes one, even if it commits nothing, so commit(), with its add, commit and
// rev-parse, moves the clock by 180 seconds.
std::string git_date() { return fmt::format("@{} +0000", next_commit_time.fetch_add(60)); }

// The empty home folder this test program made, once it made one.
fs::path& isolated_home() {
  static fs::path home;
  return home;
}

}  // namespace

void remove_isolated_git_home() {
  if (isolated_home().empty()) return;
  // The error_code overload keeps remove_all from throwing on a file system error, since an
  // exception leaving an exit handler would terminate the program.
  std::error_code ec;
  fs::remove_all(isolated_home(), ec);
}

void isolate_git_configuration() {
  static std::once_flag once;
  // If the body throws, call_once leaves the flag unset and the next caller tries again.
  std::call_once(once, [] {
    std::string pattern = (fs::temp_directory_path() / "quaverlin-git-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    isolated_home() = pattern;
    const fs::path& home = isolated_home();
    // Registered after isolated_home() has built its static path, so at exit the handler runs
    // before that path is destroyed.
    std::atexit(remove_isolated_git_home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_WORK_TREE");
    ::unsetenv("GIT_CONFIG_GLOBAL");
    ::unsetenv("GIT_ASKPASS");
    ::unsetenv("SSH_ASKPASS");
    // libgit2 has to be initialised before its options are set. No shutdown is paired with this
    // call, so the search paths stay in force.
    git_libgit2_init();
    for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                      GIT_CONFIG_LEVEL_PROGRAMDATA}) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, home.c_str());
    }
  });
}

std::string run_git(const fs::path& cwd, const std::vector<std::string>& args, std::optional<std::string> stdin_text) {
  isolate_git_configuration();
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.cwd = cwd;
  std::string date = git_date();
  spec.env = {
      {"GIT_AUTHOR_NAME", std::string(kTestAuthorName)},   {"GIT_AUTHOR_EMAIL", std::string(kTestAuthorEmail)},
      {"GIT_COMMITTER_NAME", std::string(kTestAuthorName)}, {"GIT_COMMITTER_EMAIL", std::string(kTestAuthorEmail)},
      {"GIT_AUTHOR_DATE", date},                            {"GIT_COMMITTER_DATE", date},
      {"QUAVERLIN_GIT_SHIM_INVOKED", "1"},
  };
  spec.stdin_text = std::move(stdin_text);
  auto output = platform::run_process(spec);
  if (!output) throw std::runtime_error("git could not be started: " + output.error().text());
  if (!output->success()) {
    std::string command = "git";
    for (const auto& a : args) command += " " + a;
    throw std::runtime_error(fmt::format("{} failed in {} ({}): {}", command, cwd.string(), output->status_text(),
                                         output->stderr_text));
  }
  return output->stdout_text;
}

RepoBuilder RepoBuilder::init(const fs::path& dir, std::string_view branch) {
  fs::create_directories(dir);
  run_git(dir, {"init", "-q", "-b", std::string(branch)});
  return RepoBuilder(dir);
}

RepoBuilder RepoBuilder::init_bare(const fs::path& dir, std::string_view branch) {
  fs::create_directories(dir);
  run_git(dir, {"init", "-q", "--bare", "-b", std::string(branch)});
  return RepoBuilder(dir);
}

RepoBuilder RepoBuilder::clone(const std::string& url, const fs::path& dir) {
  fs::create_directories(dir.parent_path());
  // git runs in the parent because `dir` need not exist yet. Pass an absolute `dir`: git would
  // resolve a relative one from that parent.
  run_git(dir.parent_path(), {"clone", "-q", url, dir.string()});
  return RepoBuilder(dir);
}

RepoBuilder RepoBuilder::open(const fs::path& dir) { return RepoBuilder(dir); }

RepoBuilder& RepoBuilder::write(std::string_view relative, std::string_view content) {
  fs::path file = path_ / relative;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return *this;
}

RepoBuilder& RepoBuilder::remove(std::string_view relative) {
  fs::remove_all(path_ / relative);
  return *this;
}

std::string RepoBuilder::commit(std::string_view message) {
  git({"add", "-A"});
  // With --allow-empty a commit is made even when nothing changed, so HEAD moves on each call.
  git({"commit", "-q", "--allow-empty", "-m", std::string(message)});
  return rev("HEAD");
}

std::string RepoBuilder::commit_file(std::string_view relative, std::string_view content, std::string_view message) {
  write(relative, content);
  return commit(message);
}

void RepoBuilder::branch(std::string_view name, std::string_view start) {
  // -f moves a branch that already exists, but git refuses to move the one checked out.
  git({"branch", "-f", std::string(name), std::string(start)});
}

void RepoBuilder::checkout(std::string_view name) { git({"checkout", "-q", std::string(name)}); }

void RepoBuilder::tag(std::string_view name, std::string_view target) {
  git({"tag", std::string(name), std::string(target)});
}

void RepoBuilder::annotated_tag(std::string_view name, std::string_view message, std::string_view target) {
  git({"tag", "-a", std::string(name), "-m", std::string(message), std::string(target)});
}

void RepoBuilder::set_config(std::string_view key, std::string_view value) {
  git({"config", std::string(key), std::string(value)});
}

void RepoBuilder::add_remote(std::string_view name, std::string_view url) {
  git({"remote", "add", std::string(name), std::string(url)});
}

std::string RepoBuilder::git(const std::vector<std::string>& args, std::optional<std::string> stdin_text) {
  return run_git(path_, args, std::move(stdin_text));
}

// Throws through run_git when the revision does not exist. For an annotated tag this is the id of
// the tag object; add "^{commit}" to the revision to get the commit.
std::string RepoBuilder::rev(std::string_view revision) {
  return trim_newline(git({"rev-parse", "--verify", "-q", std::string(revision)}));
}

namespace {

// Text for git fast-import. Its grammar fixes the order: commit_header, then any from and merge
// lines, then the file changes.
struct ImportStream {
  std::string text;
  std::string author_line(long long time) {
    return fmt::format("{} <{}> {} +0000", kTestAuthorName, kTestAuthorEmail, time);
  }
  void data(std::string_view payload) {
    // The size counts bytes, so the payload may hold newlines or NULs without being escaped.
    text += fmt::format("data {}\n", payload.size());
    text += payload;
    text += '\n';
  }
  void commit_header(std::string_view ref, std::size_t mark, long long time, std::string_view message) {
    text += fmt::format("commit {}\nmark :{}\n", ref, mark);
    text += "author " + author_line(time) + "\n";
    text += "committer " + author_line(time) + "\n";
    data(message);
  }
  void modify(std::string_view path, std::string_view content) {
    text += fmt::format("M 100644 inline {}\n", path);
    data(content);
  }
};

std::string file_content(std::size_t file, std::size_t version) {
  std::string content = fmt::format("file {}\n", file);
  for (std::size_t line = 0; line < 6; ++line) {
    // Each version changes one line, and every third one adds a line.
    content += fmt::format("line {} rev {}\n", line, line == version % 6 ? version : line);
  }
  if (version % 3 == 0) content += fmt::format("extra {}\n", version);
  return content;
}

}  // namespace

std::string fast_import_history(const fs::path& repo, std::string_view branch, std::size_t commits, std::size_t files,
                                std::size_t merge_every) {
  std::string ref = fmt::format("refs/heads/{}", branch);
  std::string existing;
  // A branch that does not exist makes run_git throw; `existing` then stays empty and the first
  // imported commit becomes a root.
  try {
    existing = trim_newline(run_git(repo, {"rev-parse", "--verify", "-q", ref}));
  } catch (const std::runtime_error&) {
  }
  ImportStream s;
  std::vector<std::size_t> versions(files, 0);
  // Reserves the minutes for the whole import at once, so later commits are dated after it. For
  // 1000 commits with a merge every 500 that is 1000 + 2 * 3 + 10 = 1016 minutes, of which the
  // loop uses 1004.
  long long time = next_commit_time.fetch_add(static_cast<long long>(commits + commits / merge_every * 3 + 10) * 60);
  std::size_t mark = 0;
  std::size_t main_mark = 0;
  auto path_of = [](std::size_t f) { return fmt::format("src/dir{:02}/file{:04}.txt", f % 20, f); };
  for (std::size_t i = 1; i <= commits; ++i) {
    // A merge needs a mainline commit from this stream as its first parent, so the first commit is
    // an ordinary one even when merge_every is 1.
    if (merge_every > 0 && i % merge_every == 0 && main_mark != 0) {
      std::size_t side_mark = 0;
      for (std::size_t k = 0; k < 2; ++k) {
        s.commit_header("refs/heads/quaverlin-import-side", ++mark, time += 60, fmt::format("Side work {} {}", i, k));
        // Only the first side commit names its parent; the second continues from the side ref's
        // tip in the stream.
        if (k == 0) s.text += fmt::format("from :{}\n", main_mark);
        std::size_t f = (i * 7 + k + 1) % files;
        s.modify(path_of(f), file_content(f, ++versions[f]));
        side_mark = mark;
      }
      s.commit_header(ref, ++mark, time += 60, fmt::format("Merge side work {}", i));
      // With the defaults, step 500 writes side commits 500 and 501 and merge 502, from :499 and
      // merge :501. fast-import takes the tree from the `from` parent and `merge` only adds a
      // parent, so the side commits' file edits are not in the merged tree.
      s.text += fmt::format("from :{}\nmerge :{}\n", main_mark, side_mark);
      std::size_t f = (i * 13) % files;
      s.modify(path_of(f), file_content(f, ++versions[f]));
      main_mark = mark;
      continue;
    }
    s.commit_header(ref, ++mark, time += 60, fmt::format("Change {} of the history\n\nBody of change {}.", i, i));
    if (main_mark != 0) {
      s.text += fmt::format("from :{}\n", main_mark);
    } else if (!existing.empty()) {
      // Marks exist only within this stream, so the branch's earlier tip is named by its id.
      s.text += fmt::format("from {}\n", existing);
    }
    std::size_t f = (i * 31) % files;
    s.modify(path_of(f), file_content(f, ++versions[f]));
    if (i % 97 == 0) {
      // The explicit length keeps the NUL inside the literal; git takes content with an early NUL
      // for binary.
      std::string binary("bin\0", 4);
      binary += std::to_string(i);
      binary.push_back('\0');
      s.text += fmt::format("M 100644 inline assets/blob{}.bin\n", i % 10);
      s.data(binary);
    }
    main_mark = mark;
  }
  // With --done, fast-import fails on a stream that ends without this line, so a cut-off import is
  // not taken for a complete one.
  s.text += "done\n";
  // fast-import writes objects and refs but leaves the index and work tree alone, so a checked-out
  // branch needs a reset or checkout afterwards.
  run_git(repo, {"fast-import", "--quiet", "--done"}, std::move(s.text));
  // The side commits stay reachable through the merges once this helper branch is gone.
  run_git(repo, {"update-ref", "-d", "refs/heads/quaverlin-import-side"});
  return trim_newline(run_git(repo, {"rev-parse", ref}));
}

void reject_pushes(const fs::path& bare, std::string_view message) {
  fs::path hook = bare / "hooks" / "pre-receive";
  fs::create_directories(hook.parent_path());
  {
    std::ofstream out(hook, std::ios::trunc);
    // The message stands between single quotes in the shell script, so it must not contain one.
    // git passes the hook's standard error on to the pusher, and the non-zero exit rejects the
    // whole push.
    out << "#!/bin/sh\necho '" << message << "' >&2\nexit 1\n";
  }
  // git skips a hook that is not executable.
  fs::permissions(hook, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace quaverlin::testing
