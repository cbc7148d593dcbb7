#include "environment/commits.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>

#include <gmock/gmock.h>

#include "environment/branch_sync.hpp"
#include "environment/branch_turn.hpp"
#include "environment/commands/release_commands.hpp"
#include "environment/copied_files.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/tags.hpp"
#include "environment/version_files.hpp"
#include "git_test.hpp"
#include "support/git_http_server.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::RepoBuilder;

class CommitTest : public GitTest {
 protected:
  std::string commit_file(const std::string& path, std::string_view content, const std::string& branch,
                          const std::string& message = "Update project config") {
    auto repo = open(repo_);
    auto tip = commit_file_to_branch(repo.get(), path, content, message, branch);
    if (!tip) throw std::runtime_error(tip.error().display());
    return *tip;
  }
  std::string show(const std::string& spec) { return repo_.git({"show", spec}); }

  RepoBuilder repo_ = make_repo();
};

TEST_F(CommitTest, CommitsAFileOntoABranchThatIsNotCheckedOut) {
  repo_.write("src/keep.txt", "keep\n").write("src/a/other.txt", "other\n").commit("Tree");
  repo_.branch("target");
  std::string before = repo_.rev("target");
  std::string tip = commit_file("src/a/b/c.txt", "deep\n", "target");
  EXPECT_EQ(repo_.rev("target"), tip);
  EXPECT_EQ(repo_.rev("target^"), before);
  EXPECT_EQ(show("target:src/a/b/c.txt"), "deep\n");
  EXPECT_EQ(show("target:src/a/other.txt"), "other\n");
  EXPECT_EQ(show("target:src/keep.txt"), "keep\n");
  EXPECT_EQ(repo_.rev("main"), before);
  EXPECT_FALSE(std::filesystem::exists(repo_.path() / "src/a/b/c.txt"));

  // The same content again commits nothing.
  EXPECT_EQ(commit_file("src/a/b/c.txt", "deep\n", "target"), tip);
  EXPECT_EQ(repo_.rev("target"), tip);
}

TEST_F(CommitTest, StartsFromOriginsCopyOrFromNothing) {
  std::string origin_tip = repo_.rev("HEAD");
  repo_.git({"update-ref", "refs/remotes/origin/quaverlin/config", origin_tip});
  // Unchanged content on origin's copy: no local branch is made.
  EXPECT_EQ(commit_file("README.md", "hello\n", "quaverlin/config"), origin_tip);
  EXPECT_THROW(repo_.rev("refs/heads/quaverlin/config"), std::runtime_error);
  std::string tip = commit_file(".zorv/project.yaml", "version: 1\n", "quaverlin/config");
  EXPECT_EQ(repo_.rev("quaverlin/config^"), origin_tip);
  EXPECT_EQ(repo_.rev("quaverlin/config"), tip);

  std::string orphan = commit_file(".zorv/project.yaml", "version: 1\n", "fresh");
  EXPECT_EQ(repo_.git({"rev-list", "--count", orphan}), "1\n");
  EXPECT_EQ(repo_.git({"ls-tree", "-r", "--name-only", orphan}), ".zorv/project.yaml\n");
}

TEST_F(CommitTest, RefusesToWriteThroughAFileOrOverAnUnreadableTip) {
  auto repo = open(repo_);
  EXPECT_THAT(error_text(commit_file_to_branch(repo.get(), "README.md/x", "x", "m", "main")),
              StartsWith("Failed to find subtree 'README.md': "));
  // A branch whose tip commit is missing fails instead of starting over.
  repo_.write(".git/refs/heads/broken", std::string(40, '1') + "\n");
  EXPECT_THAT(error_text(commit_file_to_branch(repo.get(), "a.txt", "a", "m", "broken")),
              StartsWith("Failed to find branch tip commit: "));
}

TEST_F(CommitTest, CommitsSeveralFilesAtOnce) {
  repo_.branch("release");
  auto repo = open(repo_);
  std::string tip = commit_files_to_branch(repo.get(), "release", {{"a.txt", "a\n"}, {"d/b.txt", "b\n"}}, "Both").value();
  EXPECT_EQ(repo_.git({"rev-list", "--count", "main..release"}), "1\n");
  EXPECT_EQ(show("release:d/b.txt"), "b\n");
  EXPECT_EQ(repo_.git({"reflog", "-1", "--format=%gs", "release"}), "commit_files_to_branch: Both\n");
  EXPECT_EQ(commit_files_to_branch(repo.get(), "release", {{"a.txt", "a\n"}}, "Again").value(), tip);
  EXPECT_THAT(error_text(commit_files_to_branch(repo.get(), "absent", {}, "m")), StartsWith("Branch 'absent' not found: "));

  // Contents prepared from an older tip are never written over a newer one.
  git_oid older;
  git_oid_fromstr(&older, repo_.rev("main").c_str());
  EXPECT_EQ(error_text(commit_files_to_branch(repo.get(), "release", {{"a.txt", "stale\n"}}, "Late", older)),
            "Branch 'release' moved while its files were read; nothing was committed");
  EXPECT_EQ(repo_.rev("release"), tip);
}

// A file written over an executable keeps its executable bit; a new file,
// or one written over a plain file or a link, is a plain file.
TEST_F(CommitTest, AFileWrittenOverAnExecutableStaysExecutable) {
  namespace fs = std::filesystem;
  repo_.write("run.sh", "old\n").write("plain.txt", "old\n").write("bin/tool", "old\n");
  for (const char* path : {"run.sh", "bin/tool"}) {
    fs::permissions(repo_.path() / path, fs::perms::owner_exec, fs::perm_options::add);
  }
  fs::create_symlink("plain.txt", repo_.path() / "link");
  repo_.commit("Modes");
  repo_.branch("target");
  auto repo = open(repo_);
  ASSERT_TRUE(commit_files_to_branch(repo.get(), "target",
                                     {{"run.sh", "new\n"},
                                      {"bin/tool", "new\n"},
                                      {"plain.txt", "new\n"},
                                      {"link", "new\n"},
                                      {"d/new.txt", "new\n"}},
                                     "Rewrite"));
  const struct {
    const char* path;
    const char* mode;
  } cases[] = {{"run.sh", "100755"}, {"bin/tool", "100755"}, {"plain.txt", "100644"}, {"link", "100644"},
               {"d/new.txt", "100644"}};
  for (const auto& c : cases) {
    EXPECT_EQ(repo_.git({"ls-tree", "-r", "target", "--", c.path}).substr(0, 6), c.mode) << c.path;
    EXPECT_EQ(repo_.git({"cat-file", "blob", std::string("target:") + c.path}), "new\n") << c.path;
  }
  // One file onto a branch alike.
  commit_file("run.sh", "again\n", "target");
  EXPECT_EQ(repo_.git({"ls-tree", "target", "--", "run.sh"}).substr(0, 6), "100755");
}

TEST_F(CommitTest, CommitsTheIndexOnHeadEvenOnAnUnbornBranch) {
  auto fresh = RepoBuilder::init(dir("fresh"));
  fresh.write("a.txt", "a\n");
  fresh.git({"add", "a.txt"});
  auto repo = open(fresh);
  std::string root = commit_index_on_head(repo.get(), "First").value();
  EXPECT_EQ(fresh.rev("main"), root);
  fresh.write("b.txt", "b\n");
  fresh.git({"add", "b.txt"});
  std::string second = commit_index_on_head(repo.get(), "Second").value();
  EXPECT_EQ(fresh.rev("main^"), root);
  EXPECT_EQ(fresh.rev("main"), second);

  // What the program placed (a stored .env) and its `.zorv` folder stay out
  // of the commit though an agent staged them, and stay staged; a copy's
  // path the commit before holds is the project's own file and goes in.
  fresh.write(".env", "TOKEN=1\n").write(".zorv/state", "x\n").write("c.txt", "c\n");
  ASSERT_TRUE(record_copied_file(fresh.path(), ".env"));
  ASSERT_TRUE(record_copied_file(fresh.path(), "a.txt"));
  fresh.write("a.txt", "a, edited\n");
  fresh.git({"add", "-f", ".env", ".zorv/state", "c.txt", "a.txt"});
  repo = open(fresh);  // as each command opens it: the staging as it is on disk now
  commit_index_on_head(repo.get(), "Third").value();
  EXPECT_EQ(fresh.git({"ls-tree", "-r", "--name-only", "main"}), "a.txt\nb.txt\nc.txt\n");
  EXPECT_EQ(fresh.git({"show", "main:a.txt"}), "a, edited\n");
  EXPECT_EQ(fresh.git({"diff", "--cached", "--name-only", "main"}), ".env\n.zorv/state\n") << "the staging stays";
}

// In a merge, a plain commit would drop the merge's other parent and take
// the staged conflict markers along: it is refused, and HEAD stays.
TEST_F(CommitTest, NoPlainCommitInAMergeInProgress) {
  auto repo_dir = RepoBuilder::init(dir("merging"));
  repo_dir.commit_file("a.txt", "base\n", "base");
  repo_dir.git({"checkout", "-q", "-b", "side"});
  repo_dir.commit_file("a.txt", "side\n", "side");
  repo_dir.git({"checkout", "-q", "main"});
  repo_dir.commit_file("a.txt", "main\n", "main");
  EXPECT_ANY_THROW(repo_dir.git({"merge", "-q", "side"}));
  repo_dir.git({"add", "a.txt"});
  const std::string head = repo_dir.rev("main");
  auto repo = open(repo_dir);
  auto refused = commit_index_on_head(repo.get(), "Merged");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(repo_dir.rev("main"), head);
}

TEST_F(CommitTest, TagCallbacksLabelCommitsAndListTags) {
  std::string head = repo_.rev("HEAD");
  repo_.tag("light");
  repo_.annotated_tag("v1.0", "Release");
  repo_.git({"tag", "tree-tag", repo_.rev("HEAD^{tree}")});
  auto repo = open(repo_);
  RefLabels labels;
  std::vector<RefInfo> refs;
  for_each_tag(repo.get(), [&](std::string_view name, const git_oid& id) {
    collect_tag_decoration(repo.get(), name, id, labels);
    collect_tag_ref(repo.get(), name, id, refs);
  });
  EXPECT_THAT(labels[head], ElementsAre("tag: light", "tag: v1.0"));
  EXPECT_EQ(labels[repo_.rev("HEAD^{tree}")], std::vector<std::string>{"tag: tree-tag"});
  EXPECT_THAT(refs, ElementsAre(RefInfo{"light", RefType::tag, head, false},
                                RefInfo{"tree-tag", RefType::tag, repo_.rev("HEAD^{tree}"), false},
                                RefInfo{"v1.0", RefType::tag, head, false}));
}

class TagPushTest : public GitTest {
 protected:
  TagPushTest()
      : origin_(RepoBuilder::init_bare(dir("served/app.git"))),
        server_({dir("served"), "127.0.0.1", testing::BasicCredentials{"x", "tag-token"}}) {
    work_.set_config("user.name", "Tagger");
    work_.set_config("user.email", "tagger@example.test");
    work_.add_remote("origin", server_.url("app.git"));
    work_.git({"push", "-q", origin_.path().string(), "main"});
  }
  ForgeTokenLookup tokens() { return account_token(GitCredentials{"127.0.0.1", "tag-token"}); }

  RepoBuilder origin_;
  testing::GitHttpServer server_;
  RepoBuilder work_ = make_repo("work");
};

TEST_F(TagPushTest, CreatesAnAnnotatedTagAndPushesIt) {
  work_.branch("release");
  work_.commit_file("x.txt", "x\n", "After the release branch");
  ASSERT_TRUE(create_and_push_tag(work_.path().string(), "v2.0", "Version 2", std::string("release"), tokens()));
  EXPECT_EQ(origin_.rev("v2.0^{commit}"), work_.rev("release"));
  EXPECT_EQ(work_.git({"cat-file", "-t", "v2.0"}), "tag\n");
  EXPECT_THAT(error_text(create_and_push_tag(work_.path().string(), "v2.0", "Again", std::nullopt, tokens())),
              StartsWith("Failed to create tag 'v2.0': "));
}

// A release that only tags checks its tag before its branch goes to origin:
// a name git refuses, or one that marks another commit, is refused; the tag
// a failed push left on the tip goes out again.
TEST_F(TagPushTest, AReleaseThatOnlyTagsChecksItsTagFirst) {
  work_.annotated_tag("v1", "Release", "HEAD");
  work_.commit_file("x.txt", "x\n", "After v1");
  work_.annotated_tag("v2", "Release", "HEAD");
  const std::string path = work_.path().string();
  const std::string old_tip = work_.rev("HEAD^").substr(0, 12);
  const struct {
    std::string tag;
    std::string error;
  } cases[] = {
      {"Release 2.0", "'Release 2.0' is not a name git takes for a tag"},
      {"v2.0..1", "'v2.0..1' is not a name git takes for a tag"},
      {"v1", "The tag 'v1' already marks commit " + old_tip + ": choose another name"},
      {"v2", "<no error>"},
      {"v3", "<no error>"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(error_text(commands::git_check_release_tag(path, c.tag, std::string("main"))), StartsWith(c.error))
        << c.tag;
  }
  EXPECT_EQ(error_text(commands::git_check_release_tag(path, "v1", std::nullopt)),
            "The tag 'v1' already marks commit " + old_tip + ": choose another name");
  EXPECT_EQ(error_text(commands::git_check_release_tag(path, "v3", std::string("nope"))), "Branch 'nope' not found");
}

TEST_F(TagPushTest, KeepsTheTagLocallyWithoutAnAccount) {
  EXPECT_EQ(error_text(create_and_push_tag(work_.path().string(), "v3", "m", std::nullopt, {})),
            "No saved account is available, so the tag could not be pushed to the remote");
  EXPECT_EQ(work_.rev("v3^{commit}"), work_.rev("HEAD"));
  auto other_host = account_token(GitCredentials{"github.com", "tag-token"});
  EXPECT_EQ(error_text(create_and_push_tag(work_.path().string(), "v4", "m", std::nullopt, other_host)),
            "No saved account is available, so the tag could not be pushed to the remote");
}

// A tag that stayed here for want of an account goes out on the next try,
// at the same commit; an origin that asks for no account takes it without.
TEST_F(TagPushTest, ATagLeftByAFailedPushGoesOutOnTheNextTry) {
  ASSERT_FALSE(create_and_push_tag(work_.path().string(), "v8", "m", std::nullopt, {}));
  ASSERT_TRUE(create_and_push_tag(work_.path().string(), "v8", "m", std::nullopt, tokens()));
  EXPECT_EQ(origin_.rev("v8^{commit}"), work_.rev("HEAD"));

  testing::GitHttpServer open({dir("served"), "127.0.0.1"});
  work_.git({"remote", "set-url", "origin", open.url("app.git")});
  ASSERT_TRUE(create_and_push_tag(work_.path().string(), "v9", "m", std::nullopt, {}));
  EXPECT_EQ(origin_.rev("v9^{commit}"), work_.rev("HEAD"));
}

TEST_F(TagPushTest, ReportsATagTheRemoteRefuses) {
  testing::reject_pushes(origin_.path());
  EXPECT_EQ(error_text(create_and_push_tag(work_.path().string(), "v5", "m", std::nullopt, tokens())),
            "Failed to push tag: refs/tags/v5: pre-receive hook declined");
}

// The UI's tag command ends at a silent origin with an error that says so;
// the tag stays here, and origin has none.
TEST_F(TagPushTest, AnOriginThatGoesSilentEndsTheTagCommandsPush) {
  using namespace std::chrono_literals;
  {
    environment::set_default_remote_silence_for_testing(300ms);
    struct Reset {
      ~Reset() { environment::set_default_remote_silence_for_testing(std::nullopt); }
    } reset;
    server_.stall(true);
    auto tagged = std::async(std::launch::async, [&] {
      return commands::git_create_tag(work_.path().string(), "v7", "m", std::nullopt, tokens(), {});
    });
    const bool ended = tagged.wait_for(30s) == std::future_status::ready;
    server_.stall(false);
    ASSERT_TRUE(ended) << "the tag's push went on waiting for a silent origin";
    EXPECT_THAT(error_text(tagged.get()), ::testing::HasSubstr("sent nothing for 0.3 s"));
  }
  EXPECT_EQ(work_.rev("v7^{commit}"), work_.rev("HEAD"));
  EXPECT_EQ(origin_.git({"tag", "--list", "v7"}), "");
}

// Without any configured identity the tag gets the one the release commit
// got, so a release never stops between its commit and its tag.
TEST_F(TagPushTest, TagsTakeTheIdentityCommitsGet) {
  work_.git({"config", "--unset", "user.name"});
  work_.git({"config", "--unset", "user.email"});
  ASSERT_TRUE(create_and_push_tag(work_.path().string(), "v6", "m", std::nullopt, tokens()));
  EXPECT_THAT(work_.git({"cat-file", "-p", "v6"}), ::testing::HasSubstr("tagger Quaverlin User <user@quaverlin.invalid>"));
  EXPECT_THAT(error_text(create_and_push_tag(work_.path().string(), "v6b", "m", std::string("nope"), tokens())),
              StartsWith("Branch 'nope' not found: "));
}

class VersionTest : public GitTest {
 protected:
  VersionTest() {
    repo_.write("package.json", "{\n  \"name\": \"app\",\n  \"version\": \"1.2.3\"\n}\n");
    repo_.write("Cargo.toml", "[package]\nname = \"app\"\nversion = \"1.2.3\"\n\n[dependencies]\nx = \"1\"\n");
    repo_.write("pyproject.toml", "[tool.poetry]\nversion=\"0.9\"\n");
    repo_.write("tauri.conf.json", "{\"version\":\"1.2.3\"}");
    repo_.write("version.txt", " 1.2.3 \n");
    repo_.commit("Versions");
    // The released branch is checked out nowhere, as in a project's repository.
    repo_.git({"checkout", "-q", "-b", "work"});
  }
  Result<void> bump(const std::vector<std::string>& paths, const std::string& from, const std::string& to,
                    std::optional<std::string> branch = std::string("main"),
                    std::optional<std::string> tag = std::nullopt) {
    std::vector<project_config::VersionFilePath> files;
    for (const auto& p : paths) files.push_back({p});
    return bump_version_files(repo_.path().string(), files, from, to, branch, tag);
  }
  // Commits `content` as `path` on main (checked out nowhere).
  void put_on_main(const std::string& path, const std::string& content) {
    repo_.git({"checkout", "-q", "main"});
    repo_.commit_file(path, content, "Set " + path);
    repo_.git({"checkout", "-q", "work"});
  }
  // Commits the top-level entry `path` on main with `mode` and, as its
  // object, a blob of `content` (a link's target for 120000) or, for a
  // submodule (160000), the commit `content` names; no work tree is touched.
  void put_entry_on_main(const std::string& path, const std::string& mode, const std::string& content) {
    auto line = [](std::string out) { return out.substr(0, out.find('\n')); };
    const bool submodule = mode == "160000";
    const std::string id = submodule ? content : line(repo_.git({"hash-object", "-w", "--stdin"}, content));
    std::string listing;
    std::istringstream entries(repo_.git({"ls-tree", "main"}));
    for (std::string entry; std::getline(entries, entry);) {
      if (!entry.ends_with("\t" + path)) listing += entry + "\n";
    }
    listing += mode + (submodule ? " commit " : " blob ") + id + "\t" + path + "\n";
    const std::string tree = line(repo_.git({"mktree"}, listing));
    const std::string commit = line(repo_.git({"commit-tree", tree, "-p", "main", "-m", "Set " + path}));
    repo_.git({"update-ref", "refs/heads/main", commit});
  }
  std::string mode_on_main(const std::string& path) { return repo_.git({"ls-tree", "main", "--", path}).substr(0, 6); }
  RepoBuilder repo_ = make_repo();
};

TEST_F(VersionTest, DetectsTheVersionOfEachKnownFile) {
  auto found = detect_version_files(repo_.path().string(), std::nullopt).value();
  EXPECT_THAT(found, ElementsAre(DetectedVersionFile{"package.json", "1.2.3", "json"},
                                 DetectedVersionFile{"Cargo.toml", "1.2.3", "toml"},
                                 DetectedVersionFile{"pyproject.toml", "0.9", "toml"},
                                 DetectedVersionFile{"tauri.conf.json", "1.2.3", "json"},
                                 DetectedVersionFile{"version.txt", "1.2.3", "text"}));
  EXPECT_THAT(detect_version_files(repo_.path().string(), std::string("absent")).value(), ::testing::IsEmpty());
}

TEST_F(VersionTest, BumpsEveryFileInOneReleaseCommit) {
  std::string before = repo_.rev("main");
  ASSERT_TRUE(bump({"package.json", "Cargo.toml", "tauri.conf.json", "version.txt"}, "1.2.3", "1.3.0"));
  EXPECT_EQ(repo_.rev("main^"), before);
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%s", "main"}), "chore: release v1.3.0\n");
  EXPECT_THAT(repo_.git({"show", "main:package.json"}), ::testing::HasSubstr("\"version\": \"1.3.0\""));
  EXPECT_EQ(repo_.git({"show", "main:tauri.conf.json"}), "{\"version\":\"1.3.0\"}");
  EXPECT_EQ(repo_.git({"show", "main:version.txt"}), "1.3.0\n");
  EXPECT_THAT(repo_.git({"show", "main:Cargo.toml"}), ::testing::HasSubstr("x = \"1\""));
}

TEST_F(VersionTest, AFailingFileLeavesTheBranchUntouched) {
  std::string before = repo_.rev("main");
  EXPECT_EQ(error_text(bump({"package.json", "pyproject.toml"}, "1.2.3", "2.0.0")),
            "Version '1.2.3' not found in 'pyproject.toml' — file may use unexpected formatting");
  EXPECT_EQ(error_text(bump({"missing.json"}, "1", "2")), "File 'missing.json' not found on branch 'main'");
  EXPECT_EQ(error_text(bump({"version.txt"}, "1", "2", std::nullopt)), "expected_branch is required for version bump");
  EXPECT_EQ(error_text(bump({"version.txt"}, "1", "2", std::string("nope"))),
            "Branch 'nope' not found. Aborting version bump.");
  repo_.git({"checkout", "-q", "main"});
  repo_.commit_file("bin.txt", std::string("\xff\xfe", 2), "Binary");
  repo_.git({"checkout", "-q", "work"});
  before = repo_.rev("main");
  EXPECT_THAT(error_text(bump({"bin.txt"}, "1", "2")), StartsWith("File 'bin.txt' is not valid UTF-8: "));
  EXPECT_EQ(repo_.rev("main"), before);
  EXPECT_EQ(error_text(bump({}, "1", "2")), "No version files given. Aborting version bump.");
  EXPECT_EQ(error_text(bump({"version.txt"}, "1.0.0", "1.1.0")),
            "Version '1.0.0' not found in 'version.txt' — file may use unexpected formatting");
  EXPECT_EQ(repo_.rev("main"), before);
}

// A bump changes the version and nothing else: the file keeps its mode and
// the line ending it had (or its lack of one).
TEST_F(VersionTest, ABumpKeepsTheFilesModeAndLineEnding) {
  struct Case {
    std::string path, mode, before, after;
  };
  const std::vector<Case> cases = {
      {"version.txt", "100755", "1.0.0\r\n", "1.0.1\r\n"},
      {"version.txt", "100644", "1.0.0\r\n", "1.0.1\r\n"},
      {"version.txt", "100644", " 1.0.0 \n", "1.0.1\n"},
      {"version.txt", "100755", "1.0.0", "1.0.1"},
      {"package.json", "100755", "{\"version\": \"1.0.0\"}\r\n", "{\"version\": \"1.0.1\"}\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.path + " " + c.before);
    put_entry_on_main(c.path, c.mode, c.before);
    auto bumped = bump({c.path}, "1.0.0", "1.0.1");
    ASSERT_TRUE(bumped) << error_text(bumped);
    EXPECT_EQ(mode_on_main(c.path), c.mode);
    EXPECT_EQ(repo_.git({"cat-file", "blob", "main:" + c.path}), c.after);
  }
}

// A version.txt that is a symbolic link or a submodule is no version file:
// a link would read as the name it points to. Detection passes it over, and
// a bump refuses it before anything is written.
TEST_F(VersionTest, ALinkOrASubmoduleIsNoVersionFile) {
  struct Case {
    std::string mode, content, offered;
  };
  const std::vector<Case> cases = {
      {"120000", "VERSION", "VERSION"},
      {"120000", "1.2.3", "1.2.3"},
      {"160000", repo_.rev("main"), "1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.content);
    put_entry_on_main("version.txt", c.mode, c.content);
    EXPECT_THAT(detect_version_files(repo_.path().string(), std::string("main")).value(),
                ElementsAre(DetectedVersionFile{"package.json", "1.2.3", "json"},
                            DetectedVersionFile{"Cargo.toml", "1.2.3", "toml"},
                            DetectedVersionFile{"pyproject.toml", "0.9", "toml"},
                            DetectedVersionFile{"tauri.conf.json", "1.2.3", "json"}));
    const std::string before = repo_.rev("main");
    EXPECT_EQ(error_text(bump({"package.json", "version.txt"}, "1.2.3", "1.2.4")),
              "'version.txt' is not a regular file");
    EXPECT_EQ(error_text(bump({"version.txt"}, c.offered, "1.2.4")), "'version.txt' is not a regular file");
    EXPECT_EQ(repo_.rev("main"), before);
    EXPECT_EQ(mode_on_main("version.txt"), c.mode);
  }
}

// A version file is small: a larger one (a blob that packs small can
// inflate to gigabytes) is never read whole, and holds no version.
TEST_F(VersionTest, AVersionFileOverTheBoundIsNeitherReadNorBumped) {
  repo_.git({"checkout", "-q", "main"});
  repo_.commit_file("version.txt", "1.2.3" + std::string(3 << 20, ' ') + "\n", "Padded");
  repo_.commit_file("package.json", "{\"version\": \"1.2.3\"}" + std::string(3 << 20, '\n'), "Padded");
  repo_.git({"checkout", "-q", "work"});
  EXPECT_THAT(detect_version_files(repo_.path().string(), std::string("main")).value(),
              ElementsAre(DetectedVersionFile{"Cargo.toml", "1.2.3", "toml"},
                          DetectedVersionFile{"pyproject.toml", "0.9", "toml"},
                          DetectedVersionFile{"tauri.conf.json", "1.2.3", "json"}));
  const std::string before = repo_.rev("main");
  EXPECT_EQ(error_text(bump({"Cargo.toml", "version.txt"}, "1.2.3", "1.2.4")),
            "The file version.txt at " + before + " is larger than 1048576 bytes");
  EXPECT_EQ(repo_.rev("main"), before);
}

// A branch a work tree has checked out is not moved under it: that tree's
// next commit would take the release back.
TEST_F(VersionTest, ABranchCheckedOutInAWorkTreeIsNotBumped) {
  repo_.git({"checkout", "-q", "main"});
  const std::string before = repo_.rev("main");
  EXPECT_THAT(error_text(bump({"version.txt"}, "1.2.3", "1.2.4")),
              StartsWith("Branch 'main' is checked out in the work tree at "));
  EXPECT_EQ(repo_.rev("main"), before);
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
}

// The version rewritten is the one detection reads: the package's own, not
// a dependency of the same value written earlier in the file.
TEST_F(VersionTest, RewritesTheVersionDetectionReads) {
  struct Case {
    std::string path, before, after;
  };
  const std::vector<Case> cases = {
      {"Cargo.toml",
       "[workspace.dependencies]\napp-core = { path = \"core\", version = \"0.3.0\" }\n\n[package]\nname = "
       "\"app\"\nversion = \"0.3.0\"\n",
       "[workspace.dependencies]\napp-core = { path = \"core\", version = \"0.3.0\" }\n\n[package]\nname = "
       "\"app\"\nversion = \"0.3.1\"\n"},
      {"Cargo.toml", "[package]\nversion      = \"0.3.0\"\n[dependencies]\ncore = { version = \"0.3.0\" }\n",
       "[package]\nversion      = \"0.3.1\"\n[dependencies]\ncore = { version = \"0.3.0\" }\n"},
      {"pyproject.toml", "[tool.poetry]\nversion=\"0.3.0\"\n", "[tool.poetry]\nversion=\"0.3.1\"\n"},
      {"package.json", "{\"engines\": {\"version\": \"0.3.0\"}, \"version\": \"0.3.0\"}\n",
       "{\"engines\": {\"version\": \"0.3.0\"}, \"version\": \"0.3.1\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    put_on_main(c.path, c.before);
    ASSERT_TRUE(bump({c.path}, "0.3.0", "0.3.1")) << error_text(bump({c.path}, "0.3.0", "0.3.1"));
    EXPECT_EQ(repo_.git({"show", "main:" + c.path}), c.after);
  }
}

// Input git or the files would refuse stops the release before anything is
// written, and so before the branch goes to origin.
TEST_F(VersionTest, RefusesABadVersionOrTagBeforeWriting) {
  const std::string before = repo_.rev("main");
  for (const std::string version : {"1.2.4\"", "1.2.4\\", "1 2", ""}) {
    EXPECT_THAT(error_text(bump({"package.json"}, "1.2.3", version)),
                StartsWith("Version '" + version + "' may hold only letters, digits and '.', '+', '~', '-'"));
  }
  for (const std::string& tag : std::vector<std::string>{"bad name", "v2.0..1", "v1~", "", {"v1\0x", 4}}) {
    EXPECT_THAT(error_text(bump({"package.json"}, "1.2.3", "1.2.4", std::string("main"), tag)),
                StartsWith("'" + tag + "' is not a name git takes for a tag"));
  }
  // The release commit is still to be made: a tag of the name marks another.
  repo_.tag("v1.2.4", "main");
  EXPECT_EQ(error_text(bump({"package.json"}, "1.2.3", "1.2.4", std::string("main"), std::string("v1.2.4"))),
            "The tag 'v1.2.4' already marks commit " + before.substr(0, 12) + ": choose another name");
  repo_.git({"tag", "-d", "v1.2.4"});
  EXPECT_EQ(repo_.rev("main"), before);
  ASSERT_TRUE(bump({"package.json"}, "1.2.3", "1.2.4+build.1~rc-1", std::string("main"), std::string("v1.2.4")));
  EXPECT_EQ(detect_version_files(repo_.path().string(), std::string("main")).value().front().version,
            "1.2.4+build.1~rc-1");
}

// A release commit on a copy behind origin's would be refused by origin
// and leave the branch diverged.
TEST_F(VersionTest, ABranchBehindOriginsIsNotBumped) {
  const std::string before = repo_.rev("main");
  const std::string ahead = repo_.git({"commit-tree", "main^{tree}", "-p", "main", "-m", "Teammate"});
  repo_.git({"update-ref", "refs/remotes/origin/main", ahead.substr(0, ahead.find('\n'))});
  EXPECT_EQ(error_text(bump({"version.txt"}, "1.2.3", "1.2.4")),
            "Origin's 'main' has 1 commit(s) that the local 'main' lacks: bring it up to origin's first. Aborting "
            "version bump.");
  EXPECT_EQ(repo_.rev("main"), before);
}

// While a promotion into main holds main's turn, a bump waits for it.
TEST_F(VersionTest, ABumpWaitsForTheBranchsTurn) {
  const std::string before = repo_.rev("main");
  auto repo = open(repo_);
  auto turn = wait_for_branch_turn(repo.get(), "main", {});
  ASSERT_TRUE(turn);
  std::atomic<bool> bumped = false;
  auto bumping = std::async(std::launch::async, [&] {
    auto result = bump({"version.txt"}, "1.2.3", "1.2.4");
    bumped = true;
    return result;
  });
  bumping.wait_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(bumped);
  EXPECT_EQ(repo_.rev("main"), before);
  turn.reset();
  ASSERT_TRUE(bumping.get());
  EXPECT_EQ(repo_.rev("main^"), before);
}

// A rollback puts the branch back only from the tip its work wrote: a
// commit made on it since stays.
TEST_F(CommitTest, PuttingABranchBackLeavesACommitMadeSince) {
  repo_.branch("b");
  const std::string before = repo_.rev("b");
  const std::string written = commit_file("a.txt", "a\n", "b", "Merge");
  const std::string later = commit_file("a.txt", "b\n", "b", "Release");
  auto repo = open(repo_);
  git_oid before_id{}, written_id{};
  ASSERT_EQ(git_oid_fromstr(&before_id, before.c_str()), 0);
  ASSERT_EQ(git_oid_fromstr(&written_id, written.c_str()), 0);
  EXPECT_EQ(put_local_branch_back(repo.get(), "b", before_id, "test", written_id), later);
  EXPECT_EQ(repo_.rev("b"), later);
  repo_.git({"update-ref", "refs/heads/b", written});
  EXPECT_EQ(put_local_branch_back(repo.get(), "b", before_id, "test", written_id), std::nullopt);
  EXPECT_EQ(repo_.rev("b"), before);
}

}  // namespace
}  // namespace quaverlin::environment::test
