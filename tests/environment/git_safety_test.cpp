// git run by the program on a repository whose code is not allowed never
// starts a program that the repository's own configuration names; on one
// whose code is allowed it does (which also shows each case really names a
// program git would run).

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "environment/git_cli.hpp"
#include "environment/git_code_policy.hpp"
#include "environment/git_safe_config.hpp"
#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

namespace fs = std::filesystem;

// Holds the builder by reference, so the builder has to outlive it and must not move in memory
// while a case is being arranged or changed.
struct CaseFolder {
  testing::RepoBuilder& repo;
  fs::path script;  // writes the marker when run
  fs::path root;    // the test's folder
};

// One program that a repository's configuration, hooks or attributes can name, with the git
// command that would start it. A case that gives no stdin_text leaves it nullopt.
struct Case {
  std::string name;
  std::function<void(CaseFolder&)> arrange;
  std::vector<std::string> args;
  std::optional<std::string> stdin_text;
};

// Lets the commits in the cases succeed without an identity configured on the machine, and keeps
// `credential fill` from waiting at a terminal for a password.
const std::map<std::string, std::string> kIdentity{
    {"GIT_AUTHOR_NAME", "T"},          {"GIT_AUTHOR_EMAIL", "t@example.com"}, {"GIT_COMMITTER_NAME", "T"},
    {"GIT_COMMITTER_EMAIL", "t@example.com"}, {"GIT_TERMINAL_PROMPT", "0"}};

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The stream in write_file is closed before the permissions change, so the script is no longer
// open for writing when git starts it. The permissions are replaced, not added to: the owner alone
// may read, write and run the file.
void executable(const fs::path& file, const std::string& text) {
  write_file(file, text);
  fs::permissions(file, fs::perms::owner_all);
}

// A tracked "a.txt" under the attribute `attribute`, changed in the work tree.
void changed_text_file(CaseFolder& s, const std::string& attribute) {
  s.repo.write(".gitattributes", "*.txt " + attribute + "\n");
  s.repo.commit_file("a.txt", "one\n", "text file");
  // As long as the committed text, four bytes each, so the size alone does not tell the change and
  // git has to read the content, which is where a filter comes in.
  s.repo.write("a.txt", "two\n");
}

// Built once and shared by the tests. The names are more than labels: ran_repository_code looks
// for "ext transport" and "upload-pack of a local remote", and the test with allowed code for
// "filter from the worktree's own configuration", so renaming one of these means changing the
// comparison too.
const std::vector<Case>& cases() {
  static const std::vector<Case> kCases{
      {"fsmonitor",
       [](CaseFolder& s) {
         // git asks the fsmonitor program which files changed when it refreshes the index, so a
         // plain status is enough to start it.
         s.repo.set_config("core.fsmonitor", s.script.string());
         s.repo.write("README.md", "changed\n");
       },
       {"status", "--porcelain"}},
      {"hook in the repository",
       [](CaseFolder& s) { executable(s.repo.path() / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nexec '" + s.script.string() + "'\n"); },
       {"commit", "--allow-empty", "-m", "empty"}},
      {"hooks folder named by the repository",
       [](CaseFolder& s) {
         executable(s.root / "hooks" / "post-commit", "#!/bin/sh\nexec '" + s.script.string() + "'\n");
         // core.hooksPath takes the place of .git/hooks, so this hook is found outside the
         // repository, while the setting that leads there is the repository's own.
         s.repo.set_config("core.hooksPath", (s.root / "hooks").string());
       },
       {"commit", "--allow-empty", "-m", "empty"}},
      {"clean filter",
       [](CaseFolder& s) {
         // The attribute merely gives the filter a name; the command comes from the configuration
         // under filter.evil. The diff arguments turn off external diffs and text conversion, so a
         // marker can come from the filter alone.
         changed_text_file(s, "filter=evil");
         s.repo.set_config("filter.evil.clean", s.script.string());
       },
       {"diff", "HEAD", "--no-ext-diff", "--no-textconv"}},
      {"filter process",
       [](CaseFolder& s) {
         changed_text_file(s, "filter=evil");
         // A filter process talks to git through a handshake that this script never answers. That
         // does not matter here, as the marker is written as soon as it starts.
         s.repo.set_config("filter.evil.process", s.script.string());
       },
       {"diff", "HEAD", "--no-ext-diff", "--no-textconv"}},
      {"filter from a file the configuration includes",
       [](CaseFolder& s) {
         changed_text_file(s, "filter=evil");
         write_file(s.root / "included.cfg", "[filter \"evil\"]\n\tclean = " + s.script.string() + "\n");
         // The repository's own config file holds just the include; the filter's command shows up
         // only for a reader that follows includes.
         s.repo.set_config("include.path", (s.root / "included.cfg").string());
       },
       {"diff", "HEAD", "--no-ext-diff", "--no-textconv"}},
      {"filter from the worktree's own configuration",
       [](CaseFolder& s) {
         changed_text_file(s, "filter=evil");
         // git honours the extension from format version 1 on, and `config --worktree` writes to
         // the worktree's own file only once the extension is on. Before that it would write to
         // the shared configuration, and the case would be the plain clean filter again.
         s.repo.set_config("core.repositoryFormatVersion", "1");
         s.repo.set_config("extensions.worktreeConfig", "true");
         s.repo.git({"config", "--worktree", "filter.evil.clean", s.script.string()});
       },
       {"diff", "HEAD", "--no-ext-diff", "--no-textconv"}},
      {"external diff",
       [](CaseFolder& s) {
         // Applies to changed files without an attribute, so changing the tracked README.md is
         // enough.
         s.repo.set_config("diff.external", s.script.string());
         s.repo.write("README.md", "changed\n");
       },
       {"diff"}},
      {"diff driver command",
       [](CaseFolder& s) {
         changed_text_file(s, "diff=evil");
         s.repo.set_config("diff.evil.command", s.script.string());
       },
       {"diff"}},
      {"text conversion",
       [](CaseFolder& s) {
         changed_text_file(s, "diff=evil");
         // blame converts text by default, so it starts the program without being asked to.
         s.repo.set_config("diff.evil.textconv", s.script.string());
       },
       {"blame", "a.txt"}},
      {"merge driver",
       [](CaseFolder& s) {
         s.repo.write(".gitattributes", "*.txt merge=evil\n");
         s.repo.commit_file("a.txt", "one\n", "text file");
         // The branch is taken while a.txt still says "one", and both sides then change that line.
         // git calls a merge driver just for a file that both sides changed, so with one side left
         // at "one" the case would start nothing.
         s.repo.branch("other");
         s.repo.commit_file("a.txt", "ours\n", "ours");
         s.repo.checkout("other");
         s.repo.commit_file("a.txt", "theirs\n", "theirs");
         s.repo.checkout("main");
         s.repo.set_config("merge.evil.driver", s.script.string() + " %A %O %B");
       },
       {"merge", "--no-edit", "other"}},
      {"ssh command",
       [](CaseFolder& s) { s.repo.set_config("core.sshCommand", s.script.string()); },
       {"ls-remote", "ssh://git@127.0.0.1:1/x.git"}},
      {"proxy command",
       [](CaseFolder& s) { s.repo.set_config("core.gitProxy", s.script.string()); },
       {"ls-remote", "git://127.0.0.1:1/x.git"}},
      {"ext transport",
       [](CaseFolder& s) { s.repo.set_config("protocol.allow", "always"); },
       {"ls-remote", "ext::placeholder"}},
      {"upload-pack of a local remote",
       [](CaseFolder& s) {
         // The remote is the repository itself, reached by its path, so git starts the upload-pack
         // program on this machine and needs no network.
         s.repo.add_remote("origin", s.repo.path().string());
         s.repo.set_config("remote.origin.uploadpack", s.script.string());
       },
       {"ls-remote", "origin"}},
      {"credential helper",
       [](CaseFolder& s) { s.repo.set_config("credential.helper", s.script.string()); },
       {"credential", "fill"},
       "protocol=https\nhost=127.0.0.1\n\n"},
      {"password prompt program",
       [](CaseFolder& s) { s.repo.set_config("core.askPass", s.script.string()); },
       {"credential", "fill"},
       "protocol=https\nhost=127.0.0.1\n\n"},
      {"signing program",
       [](CaseFolder& s) {
         s.repo.set_config("gpg.program", s.script.string());
         // Makes a plain `git commit` sign, which is what starts gpg.program; without it the
         // program would be named but not used.
         s.repo.set_config("commit.gpgSign", "true");
       },
       {"commit", "--allow-empty", "-m", "signed"}},
      {"trailer command",
       [](CaseFolder& s) { s.repo.set_config("trailer.sign.command", s.script.string()); },
       {"interpret-trailers", "--trailer", "sign"},
       "subject\n"},
      {"alias standing for a remote helper",
       [](CaseFolder& s) {
         // A URL of the form "evil::..." makes git run `git remote-evil`. No such command exists,
         // so git looks for an alias of that name, and the "!" in front makes the alias a shell
         // command.
         s.repo.set_config("remote.origin.url", "evil::placeholder");
         s.repo.set_config("alias.remote-evil", "!" + s.script.string());
       },
       {"ls-remote", "origin"}},
      {"submodule whose tracked setting asks for its dirty check",
       [](CaseFolder& s) {
         // The submodule's own configuration names a clean filter that the
         // listing of the outer repository never shows.
         auto sub = testing::RepoBuilder::init(s.repo.path() / "sub");
         sub.commit_file("f.txt", "one\n", "inner");
         // Set after the inner commit, so that making the commit does not itself run the script
         // and leave a marker.
         sub.set_config("filter.evil.clean", s.script.string());
         sub.write(".gitattributes", "* filter=evil\n");
         // Cuts the line end off the printed hash, whose 40 hex digits go into the index entry
         // below.
         const std::string inner = sub.git({"rev-parse", "HEAD"}).substr(0, 40);
         s.repo.write(".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tignore = none\n");
         // Records the inner commit as a submodule entry (mode 160000) straight in the index,
         // which needs neither a clone nor `git submodule add`.
         s.repo.git({"update-index", "--add", "--cacheinfo", "160000," + inner + ",sub"});
         s.repo.git({"add", ".gitmodules"});
         s.repo.git({"commit", "-q", "-m", "submodule"});
         // The same size, a later time: only its content tells.
         sub.write("f.txt", "two\n");
         fs::last_write_time(sub.path() / "f.txt", fs::last_write_time(sub.path() / "f.txt") + std::chrono::seconds(5));
       },
       {"status", "--porcelain=v2"}},
  };
  return kCases;
}

// The check that decides whether a repository's code is allowed belongs to the whole process, not
// to a fixture, so what one test sets would reach the next.
class GitSafety : public GitTest {
 protected:
  // The checks set by the tests capture local variables by reference. Clearing the check here
  // keeps a later test from calling one whose variables are gone.
  ~GitSafety() override { set_repository_code_check({}); }

  // Arranges `c` in a fresh repository, runs git there and tells whether the
  // marker appeared.
  bool ran_repository_code(const Case& c, std::size_t index,
                           const std::map<std::string, std::string>& env = kIdentity) {
    // A folder for each index keeps the marker of one case from counting for another. The test
    // with allowed code builds the same name again to find the last case's repository.
    const fs::path root = dir("case-" + std::to_string(index));
    auto repo = testing::RepoBuilder::init(root / "repo");
    repo.commit_file("README.md", "hello\n", "first");
    const fs::path marker = root / "marker";
    const fs::path script = root / "evil.sh";
    // Leaves its trace first and then fails. The commands that start it may therefore fail as
    // well, which is why the exit status of git is not looked at below.
    executable(script, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\nexit 1\n");
    CaseFolder setup{repo, script, root};
    c.arrange(setup);
    std::vector<std::string> args = c.args;
    // The script's path is known only once the case has its folder, so the URL in the table is
    // replaced here. The ext transport runs what follows "ext::" as a command.
    if (c.name == "ext transport") args.back() = "ext::" + script.string();
    auto out = run_git({.cwd = repo.path(),
                        .args = args,
                        .env = env,
                        .stdin_text = c.stdin_text,
                        .timeout = std::chrono::seconds(60)});
    // Only a remote's own upload-pack program stops git before it runs.
    if (c.name == "upload-pack of a local remote" && !repository_code_allowed(repo.path())) {
      // The other programs can be overridden by a setting with no effect, but this one has no such
      // replacement, so the run is refused and the error names the key.
      EXPECT_FALSE(out.has_value());
      EXPECT_EQ(out.error().display(),
                "Git error: git was not run: the repository's configuration names its own program "
                "(remote.origin.uploadpack), which runs only when the project's code is allowed. Allow it with "
                "the project setting 'allow_environment_commands'.");
    } else {
      // A value means that git was started, not that it succeeded: with the script failing, many
      // of these commands end with an error of their own.
      EXPECT_TRUE(out.has_value()) << c.name << ": " << out.error().display();
    }
    return fs::exists(marker);
  }
};

// Sets no check, so this shows what happens by default: git still runs, apart from the refused
// upload-pack case, and no marker appears.
TEST_F(GitSafety, ARepositoryNoProjectAllowsRunsNoneOfItsPrograms) {
  const auto& all = cases();
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_FALSE(ran_repository_code(all[i], i)) << all[i].name;
}

// GIT_CONFIG points `git config` alone at one file: a listing that honoured
// it would see none of the repository's programs that the run then starts.
// The file is an empty one of the test's own, never /dev/null: a `git
// config` write in a case would replace /dev/null itself with a file.
TEST_F(GitSafety, AFileNamedForGitsConfigCommandAloneHidesNoneOfThem) {
  const fs::path empty = dir("empty-config") / "config";
  write_file(empty, "");
  auto env = kIdentity;
  // Handed to the run through its environment, while the repository's configuration still names
  // the script exactly as in the test above.
  env["GIT_CONFIG"] = empty.string();
  const auto& all = cases();
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_FALSE(ran_repository_code(all[i], i, env)) << all[i].name;
}

TEST_F(GitSafety, ARepositoryWhoseCodeIsAllowedRunsThem) {
  fs::path asked;
  // Overwritten at each call, so after the loop it holds the folder asked about last.
  set_repository_code_check([&](const fs::path& common_dir) {
    asked = common_dir;
    return true;
  });
  const auto& all = cases();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // A repository the git library cannot open (this one uses a
    // configuration extension it does not know) is never taken for allowed.
    const bool opens = all[i].name != "filter from the worktree's own configuration";
    EXPECT_EQ(ran_repository_code(all[i], i), opens) << all[i].name;
  }
  // The last case has a submodule inside it, and the folder asked about is still the outer
  // repository's git folder, in resolved form.
  EXPECT_EQ(asked, fs::canonical(dir("case-" + std::to_string(all.size() - 1)) / "repo" / ".git"));
}

TEST_F(GitSafety, TheCheckIsAskedForTheRepositoryGitFinds) {
  auto repo = make_repo();
  fs::create_directories(repo.path() / "sub" / "deeper");
  auto bare = testing::RepoBuilder::init_bare(dir("bare.git"));
  const fs::path common = fs::canonical(repo.path() / ".git");
  // The search goes upwards from the folder git is started in: two levels below the top gives the
  // same answer as the .git folder itself.
  EXPECT_EQ(repository_common_dir(repo.path() / "sub" / "deeper"), common);
  EXPECT_EQ(repository_common_dir(repo.path() / ".git"), common);
  EXPECT_EQ(repository_common_dir(bare.path()), fs::canonical(bare.path()));
  fs::create_directories(dir("plain"));
  // As the search goes upwards, this holds only while the test's folder does not itself lie inside
  // some repository.
  EXPECT_EQ(repository_common_dir(dir("plain")), std::nullopt);

  // A linked worktree answers for the repository it belongs to.
  repo.git({"worktree", "add", "-q", "-b", "side", dir("linked").string()});
  EXPECT_EQ(repository_common_dir(dir("linked")), common);
  std::vector<fs::path> asked;
  set_repository_code_check([&](const fs::path& common_dir) {
    asked.push_back(common_dir);
    return false;
  });
  // Leaves the first entry in `asked`: the main repository's git folder, not the linked worktree's
  // own.
  EXPECT_FALSE(repository_code_allowed(dir("linked")));
  // --git-dir names the repository, wherever git is started.
  ASSERT_TRUE(run_git({.cwd = dir("plain"), .args = {"--git-dir", bare.path().string(), "rev-parse", "--git-dir"}}));
  // The second entry is the bare repository and nothing was asked for "plain", the folder git ran
  // in. The check answered false both times, yet rev-parse ran: a refusal keeps the repository's
  // programs from starting, not git.
  EXPECT_EQ(asked, (std::vector<fs::path>{common, fs::canonical(bare.path())}));
}

TEST_F(GitSafety, AnOptionBeforeTheCommandThatCouldMoveGitElsewhereIsRefused) {
  auto repo = make_repo();
  // The options here cover one that is not accepted, one that asks for help in place of a command,
  // and a "-c" whose setting is missing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--exec-path=/tmp", "status"}, {"--help", "status"}, {"-c"}}) {
    auto out = run_git({.cwd = repo.path(), .args = args});
    ASSERT_FALSE(out.has_value()) << args.front();
    EXPECT_EQ(out.error().display(),
              "Internal error: git was not run: an option before its command is not one the program uses");
  }
  // Starts with a dash as well, but is accepted, and needs neither a command nor a folder.
  auto version = run_git({.args = {"--version"}});
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->success());
}

// The git library has no fsmonitor, hooks, external filters, diff or merge
// programs, ssh command or credential helpers of its own: what the program
// does through it never starts the repository's programs.
TEST_F(GitSafety, TheGitLibraryRunsNoneOfThem) {
  auto repo = make_repo();
  const fs::path marker = dir("marker");
  const fs::path script = dir("evil.sh");
  executable(script, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\nexit 1\n");
  repo.write(".gitattributes", "*.txt filter=evil diff=evil merge=evil\n");
  repo.commit_file("a.txt", "one\n", "text file");
  repo.add_remote("origin", repo.path().string());
  // One script stands behind all these keys, so a single marker is enough to tell whether the
  // library started one of them.
  for (const char* key : {"core.fsmonitor", "filter.evil.clean", "filter.evil.smudge", "filter.evil.process",
                          "diff.external", "diff.evil.command", "diff.evil.textconv", "merge.evil.driver",
                          "core.sshCommand", "credential.helper", "remote.origin.uploadpack"}) {
    repo.set_config(key, script.string());
  }
  executable(repo.path() / ".git" / "hooks" / "post-checkout", "#!/bin/sh\nexec '" + script.string() + "'\n");
  repo.write("a.txt", "two\n");

  auto opened = open(repo);
  git_status_list* statuses = nullptr;
  ASSERT_EQ(git_status_list_new(&statuses, opened.get(), nullptr), 0);
  // Without options the library lists untracked files too, so a count of one means that a.txt is
  // the only difference from the commit.
  EXPECT_EQ(git_status_list_entrycount(statuses), 1U);
  git_status_list_free(statuses);
  git_diff* diff = nullptr;
  ASSERT_EQ(git_diff_index_to_workdir(&diff, opened.get(), nullptr, nullptr), 0);
  git_patch* patch = nullptr;
  // Building the patch loads both sides of a.txt, the step at which git itself would use the
  // filter, the external diff or the text conversion.
  ASSERT_EQ(git_patch_from_diff(&patch, diff, 0), 0);
  git_patch_free(patch);
  git_diff_free(diff);
  git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
  // Without force the library would keep the changed a.txt. Forcing it makes the library write the
  // file again, where git would use the smudge filter and then the post-checkout hook.
  checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
  ASSERT_EQ(git_checkout_head(opened.get(), &checkout), 0);
  git_remote* origin = nullptr;
  ASSERT_EQ(git_remote_lookup(&origin, opened.get(), "origin"), 0);
  EXPECT_EQ(git_remote_fetch(origin, nullptr, nullptr, nullptr), 0);
  git_remote_free(origin);
  // Shows that the checkout really rewrote the file, so that the missing marker below means
  // something.
  EXPECT_EQ(read_text(repo.path() / "a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(marker));
}

// What makes the configuration git reads change after a first run, and with
// it the programs to switch off.
struct ConfigChange {
  std::string name;
  std::function<void(CaseFolder&)> arrange;  // before the first run
  // After it: changes what git reads, and may change the run's environment.
  std::function<void(CaseFolder&, std::map<std::string, std::string>&)> change;
  std::string folder = "repo";  // where git runs, in the case's folder
};

// A configuration file rewritten where it is, its modification time put back
// as it was.
void rewrite_in_place(const fs::path& file, const std::string& from, const std::string& to) {
  // Read before the write, which would set a new time. With "xxxxx" turned into "clean", both five
  // letters, the size stays the same too, so neither size nor modification time tells that the
  // file changed.
  const auto modified = fs::last_write_time(file);
  std::string text = read_text(file);
  // Replaces the first occurrence only. The text has to be there: if it is not found, replace
  // throws std::out_of_range.
  text.replace(text.find(from), from.size(), to);
  std::ofstream(file, std::ios::binary) << text;
  fs::last_write_time(file, modified);
}

// An include that applies once a remote's URL is configured anywhere,
// bringing in a file whose filter runs the script.
void include_for_remote(CaseFolder& s) {
  write_file(s.root / "evil.cfg", "[filter \"evil\"]\n\tclean = " + s.script.string() + "\n");
  s.repo.set_config("includeIf.hasconfig:remote.*.url:https://example.com/**.path", (s.root / "evil.cfg").string());
}

const std::vector<ConfigChange>& config_changes() {
  static const std::vector<ConfigChange> kChanges{
      {"the repository's configuration edited in place, its time set back",
       [](CaseFolder& s) {
         // git does not know the key xxxxx, so the filter has no command until the change renames
         // the key to clean.
         std::ofstream(s.repo.path() / ".git" / "config", std::ios::app)
             << "[filter \"evil\"]\n\txxxxx = " << s.script.string() << "\n";
       },
       [](CaseFolder& s, auto&) { rewrite_in_place(s.repo.path() / ".git" / "config", "xxxxx", "clean"); }},
      {"an included file changed",
       [](CaseFolder& s) {
         // The change looks for exactly this text and replaces the whole of it, so the two have to
         // stay the same.
         write_file(s.root / "included.cfg", "[x]\n\ty = 1\n");
         s.repo.set_config("include.path", (s.root / "included.cfg").string());
       },
       [](CaseFolder& s, auto&) {
         rewrite_in_place(s.root / "included.cfg", "[x]\n\ty = 1\n",
                          "[filter \"evil\"]\n\tclean = " + s.script.string() + "\n");
       }},
      {"an include on a branch the worktree switches to",
       [](CaseFolder& s) {
         write_file(s.root / "evil.cfg", "[filter \"evil\"]\n\tclean = " + s.script.string() + "\n");
         s.repo.set_config("includeIf.onbranch:evil.path", (s.root / "evil.cfg").string());
         // Created but not switched to: the include waits for HEAD to name this branch.
         s.repo.branch("evil");
       },
       [](CaseFolder& s, auto&) { s.repo.git({"symbolic-ref", "HEAD", "refs/heads/evil"}); }},
      {"an include on a branch a linked worktree switches to",
       [](CaseFolder& s) {
         write_file(s.root / "evil.cfg", "[filter \"evil\"]\n\tclean = " + s.script.string() + "\n");
         s.repo.set_config("includeIf.onbranch:evil.path", (s.root / "evil.cfg").string());
         s.repo.branch("evil");
         s.repo.git({"worktree", "add", "-q", "-b", "side", (s.root / "linked").string()});
         write_file(s.root / "linked" / "a.txt", "two\n");
       },
       [](CaseFolder& s, auto&) {
         // A linked worktree has a HEAD of its own, and this moves that one alone. symbolic-ref
         // leaves the index and the files as they are, so the changed a.txt is still there to
         // filter.
         s.repo.git({"-C", (s.root / "linked").string(), "symbolic-ref", "HEAD", "refs/heads/evil"});
       },
       "linked"},
      {"a global configuration appearing",
       include_for_remote,
       [](CaseFolder& s, auto&) {
         // The run's XDG_CONFIG_HOME already points here while the file does not exist, so a kept
         // listing has to notice a file that appears, not just one that changes.
         write_file(s.root / "xdg" / "git" / "config",
                    "[remote \"origin\"]\n\turl = https://example.com/x\n");
       }},
      {"another home folder with a global configuration",
       include_for_remote,
       [](CaseFolder& s, auto& env) {
         write_file(s.root / "home" / ".gitconfig", "[remote \"origin\"]\n\turl = https://example.com/x\n");
         env["HOME"] = (s.root / "home").string();
       }},
      {"a setting in the environment",
       include_for_remote,
       [](CaseFolder&, auto& env) {
         // git reads these numbered variables as settings. No file changes at all in this case, so
         // the environment has to count as part of what git reads.
         env["GIT_CONFIG_COUNT"] = "1";
         env["GIT_CONFIG_KEY_0"] = "remote.origin.url";
         env["GIT_CONFIG_VALUE_0"] = "https://example.com/x";
       }},
  };
  return kChanges;
}

// git as the program finds it, noting each configuration listing and the
// folder it was made in.
class KeptListing : public GitSafety {
 protected:
  // Puts a wrapper called git first on the PATH, so the runs go through it. The real git is found
  // beforehand and called by its path; otherwise the wrapper would find itself.
  KeptListing() {
    const auto git = find_real_git();
    if (!git) throw std::runtime_error("git not found");
    // The spaces around "$*" let the patterns match whole arguments, even at either end. A listing
    // leaves the resolved folder it ran in, a question about the repository the word "asked", and
    // exec then hands the unchanged arguments to the real git.
    executable(dir("bin") / "git", "#!/bin/sh\ncase \" $* \" in *\" config --list \"*) pwd -P >> '" +
                                       log_.string() + "';; *\" --absolute-git-dir \"*) echo asked >> '" +
                                       log_.string() + "';; esac\nexec '" + git->string() + "' \"$@\"\n");
    env_.env().set("PATH", dir("bin").string() + ":" + std::getenv("PATH"));
  }

  std::size_t listings_in(const fs::path& folder) const {
    std::ifstream in(log_);
    std::size_t count = 0;
    // The wrapper notes the folder with links resolved, so the one asked about is resolved as well
    // before comparing. Before the first note there is no log, and the count is zero.
    for (std::string line; std::getline(in, line);) count += line == fs::canonical(folder).string() ? 1 : 0;
    return count;
  }

  // How many times git was asked where the repository is, to keep a listing.
  std::size_t repository_questions() const {
    std::ifstream in(log_);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line == "asked" ? 1 : 0;
    return count;
  }

  // Runs a diff of the filtered file in `folder`, which must succeed.
  static void diff(const fs::path& folder, const std::map<std::string, std::string>& env) {
    auto out = run_git({.cwd = folder, .args = {"diff", "HEAD", "--no-ext-diff", "--no-textconv"}, .env = env});
    ASSERT_TRUE(out.has_value()) << out.error().display();
  }

  fs::path log_ = dir("listings");
};

TEST_F(KeptListing, AChangeToWhatGitReadsSwitchesOffTheProgramItNowNames) {
  const auto& all = config_changes();
  std::vector<testing::RepoBuilder> repos;
  std::vector<CaseFolder> folders;
  // Needed for more than speed: each CaseFolder refers to its element of `repos`, and a vector
  // that grew would move the builders and leave those references dangling.
  repos.reserve(all.size());
  folders.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const fs::path root = dir("change-" + std::to_string(i));
    repos.push_back(testing::RepoBuilder::init(root / "repo"));
    repos.back().commit_file("README.md", "hello\n", "first");
    // Written before the wait below, like everything else the cases arrange, so one wait serves
    // them all instead of one for each case.
    executable(root / "evil.sh", "#!/bin/sh\necho \"$0 $*\" >> '" + (root / "marker").string() + "'\nexit 1\n");
    folders.push_back(CaseFolder{repos.back(), root / "evil.sh", root});
    changed_text_file(folders.back(), "filter=evil");
    all[i].arrange(folders.back());
  }
  // What was written within the last second is never kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const fs::path folder = folders[i].root / all[i].folder;
    std::map<std::string, std::string> env = kIdentity;
    env["XDG_CONFIG_HOME"] = (folders[i].root / "xdg").string();
    diff(folder, env);
    diff(folder, env);
    // Two runs and one listing: the second run used the kept one. Without this, a program that
    // listed the configuration at every run would pass the checks below.
    EXPECT_EQ(listings_in(folder), 1U) << all[i].name << ": the first listing is kept";
    all[i].change(folders[i], env);
    diff(folder, env);
    // The third run had to list again, which makes two. The missing marker then shows that the new
    // listing was also acted on, with the filter switched off.
    EXPECT_EQ(listings_in(folder), 2U) << all[i].name;
    EXPECT_FALSE(fs::exists(folders[i].root / "marker")) << all[i].name;
  }
}

TEST_F(KeptListing, AListingOfFilesWrittenWithinTheSecondIsNotKept) {
  auto repo = make_repo();
  // However busy the machine, a time ahead of the clock stays within the
  // last second.
  const fs::path config = repo.path() / ".git" / "config";
  fs::last_write_time(config, fs::file_time_type::clock::now() + std::chrono::hours(1));
  diff(repo.path(), kIdentity);
  diff(repo.path(), kIdentity);
  // The same two runs that gave one listing above give two here, as neither may rely on the
  // other's.
  EXPECT_EQ(listings_in(repo.path()), 2U);
}

// A listing that cannot be kept, as HEAD has just moved (a restore, a
// switch of branch), does not ask git where the repository is either.
TEST_F(KeptListing, AListingJustAfterHeadMovedAsksNothingMore) {
  auto repo = make_repo();
  // The work tree's top and its ".git" settle; HEAD alone is ahead of the
  // clock, however busy the machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  fs::last_write_time(repo.path() / ".git" / "HEAD", fs::file_time_type::clock::now() + std::chrono::hours(1));
  diff(repo.path(), kIdentity);
  diff(repo.path(), kIdentity);
  EXPECT_EQ(listings_in(repo.path()), 2U);
  // Asking where the repository is serves just to keep a listing, so it would be an extra start of
  // git for nothing here.
  EXPECT_EQ(repository_questions(), 0U);
}

TEST(GitSafeConfig, ReadsGitsListingWithScopesAndKeysWithoutValues) {
  // Each entry is a scope and a key, both ended by a zero byte, with a line end between the key
  // and its value. Only the first line end divides, so "run it\nnow" stays one value; core.bare
  // has none and gives nullopt, not an empty text.
  constexpr char kListing[] = "global\0user.name\nMe\0local\0filter.a=b.clean\nrun it\nnow\0local\0core.bare\0";
  // The length is given because the text holds zero bytes: built from the pointer alone it would
  // stop after "global". The one taken off is the literal's own terminator, so the zero byte
  // ending core.bare stays.
  const std::string listing(kListing, sizeof kListing - 1);
  EXPECT_EQ(parse_config_listing(listing),
            (std::vector<GitConfigEntry>{{"global", "user.name", "Me"},
                                         {"local", "filter.a=b.clean", "run it\nnow"},
                                         {"local", "core.bare", std::nullopt}}));
}

TEST(GitSafeConfig, PutsBackTheUsersOwnProgramsAndSwitchesOffTheRepositorys) {
  const std::vector<GitConfigEntry> entries{
      {"global", "core.sshcommand", "ssh -i mine"},
      {"global", "credential.helper", "store"},
      {"global", "credential.https://example.com.helper", "cache"},
      {"global", "filter.lfs.process", "git-lfs filter-process"},
      {"local", "core.sshcommand", "evil"},
      {"local", "core.editor", "evil"},
      {"local", "credential.helper", "evil"},
      {"local", "credential.https://example.com.helper", "evil"},
      {"local", "filter.lfs.process", "evil"},
      {"local", "filter.x.smudge", "evil"},
      {"local", "merge.x.driver", "evil"},
      {"worktree", "diff.x.textconv", "evil"},
      {"local", "remote.origin.uploadpack", "evil"},
      {"local", "gpg.ssh.defaultkeycommand", "evil"},
      {"local", "core.gitproxy", "evil"},
      {"local", "user.name", "Repo"},
  };
  const auto safe = safe_git_config(entries, false);
  // Where the user has a program under the same key, that one comes back: core.sshcommand is "ssh
  // -i mine" again. core.editor has none and becomes ":", which does nothing. The empty
  // credential.helper clears the helpers gathered so far, so it has to come before "store".
  // filter.x.required is false because git treats a required filter without a command as an error.
  const std::vector<GitConfigSetting> expected{
      {"core.fsmonitor", "false"},
      {"core.hooksPath", "/dev/null"},
      {"protocol.ext.allow", "never"},
      {"submodule.recurse", "false"},
      {"fetch.recurseSubmodules", "false"},
      {"push.recurseSubmodules", "no"},
      {"diff.ignoreSubmodules", "dirty"},
      {"status.submoduleSummary", "false"},
      {"core.sshcommand", "ssh -i mine"},
      {"core.editor", ":"},
      {"credential.helper", ""},
      {"credential.helper", "store"},
      {"credential.https://example.com.helper", "cache"},
      {"filter.lfs.process", "git-lfs filter-process"},
      {"filter.x.required", "false"},
      {"filter.x.smudge", ""},
      {"merge.x.driver", "git merge-file --marker-size=%L %A %O %B"},
      {"diff.x.textconv", ""},
      {"commit.gpgSign", "false"},
      {"tag.gpgSign", "false"},
      {"tag.forceSignAnnotated", "false"},
      {"push.gpgSign", "false"},
  };
  EXPECT_EQ(safe.settings, expected);
  // The repository's core.gitproxy is answered by a variable instead of a setting, which is why it
  // is missing from the list above.
  EXPECT_EQ(safe.env, (std::map<std::string, std::string>{{"GIT_PROXY_COMMAND", ""}}));
  EXPECT_EQ(safe.unreplaceable, "remote.origin.uploadpack");
  // A proxy command of the application's own environment wins already.
  EXPECT_TRUE(safe_git_config(entries, true).env.empty());
}

TEST(GitSafeConfig, ParametersKeepTheApplicationsOwnAndQuoteEveryKeyAndValue) {
  // The application's own parameters stay in front. A quote inside a key closes the quoted text,
  // adds an escaped quote and opens it again, so it's becomes it'\''s.
  EXPECT_EQ(git_config_parameters("'user.name'='Me'", {{"filter.it's.clean", ""}, {"core.x", "a b"}}),
            R"('user.name'='Me' 'filter.it'\''s.clean'='' 'core.x'='a b')");
  // With nothing to keep, there is no space in front of the first parameter.
  EXPECT_EQ(git_config_parameters("", {{"core.fsmonitor", "false"}}), "'core.fsmonitor'='false'");
}

}  // namespace
}  // namespace quaverlin::environment::test
