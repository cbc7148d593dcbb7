// What a session's agent can reach through the tools, over HTTP with its own
// token: its session and that session's folders, never another session's
// folder or a file elsewhere on the machine.
#include <gtest/gtest.h>

#include "db/handle.hpp"
#include "json/write.hpp"
#include "mcp/session_context.hpp"
#include "support/repo_builder.hpp"
#include "mcp_fixture.hpp"

namespace quaverlin::mcp::testing {
namespace {

namespace fs = std::filesystem;
using substrate::testing::write_file;

constexpr const char* kOtherSessionId = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
constexpr const char* kSecret = "PLANTED-PRIVATE-KEY";
constexpr const char* kDraft = "the other session's unsaved draft";

json::Object directory_args(const fs::path& directory) {
  json::Object o;
  o.insert_or_assign("directory", directory.string());
  return o;
}

json::Object repo_git_args(const fs::path& directory, const std::vector<std::string>& args) {
  json::Array list;
  for (const auto& a : args) list.emplace_back(a);
  auto o = directory_args(directory);
  o.insert_or_assign("args", std::move(list));
  return o;
}

// A key outside every worktree, and a link to its folder inside the caller's
// worktree.
fs::path plant_key(McpFixture& f) {
  const auto key = f.env_.root() / "dot-ssh" / "id_ed25519";
  write_file(key, std::string(kSecret) + "\n");
  fs::create_directory_symlink(key.parent_path(), f.worktree() / "keys");
  return key;
}

TEST(CallerConfinement, RepoGitNeverReadsAFileOutsideTheWorktree) {
  McpFixture f;
  const auto key = plant_key(f);
  write_file(f.worktree() / "notes.md", "notes\n");
  const auto up = fs::relative(key, f.worktree()).string();  // "../../..", then down to the key
  const std::vector<std::vector<std::string>> escapes = {
      {"diff", key.string(), "/dev/null"},
      {"diff", "--stat", key.string(), "/dev/null"},
      {"diff", up, "notes.md"},
      {"diff", "keys/id_ed25519", "notes.md"},
      {"diff", (f.worktree() / "keys" / "id_ed25519").string(), (f.worktree() / "notes.md").string()},
      {"diff", "--no-index", key.string(), "notes.md"},
      {"diff", "--no-inde", key.string(), "notes.md"},
      {"diff", "--end-of-options", "--no-index", key.string(), "notes.md"},
      {"diff", "HEAD", "--", key.string()},
      {"grep", "-e", "PLANTED", "--", up},
  };
  for (const auto& args : escapes) {
    auto answer = call_tool(f, f.token, "repo_git", repo_git_args(f.worktree(), args));
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(answer.text.find(kSecret), std::string::npos) << shown << "\n" << answer.raw;
    EXPECT_TRUE(answer.is_error) << shown << "\n" << answer.raw;
    EXPECT_TRUE(answer.text.starts_with("Refused: ")) << shown << "\n" << answer.raw;
  }
}

TEST(CallerConfinement, RepoGitStillInspectsTheRepositoryAndTheWorktree) {
  McpFixture f;
  auto log = call_tool(f, f.token, "repo_git", repo_git_args(f.worktree(), {"log", "--format=%s", "main"}));
  EXPECT_FALSE(log.is_error) << log.raw;
  EXPECT_EQ(log.text, "code\ninitial\n");
  // Two paths inside the worktree compare the worktree with the index, as
  // plain git in the worktree does.
  write_file(f.worktree() / "README.md", "changed\n");
  auto diff = call_tool(f, f.token, "repo_git",
                        repo_git_args(f.worktree(), {"diff", "--stat", "README.md", "src/main.c"}));
  EXPECT_FALSE(diff.is_error) << diff.raw;
  EXPECT_NE(diff.text.find("README.md | 2 +-"), std::string::npos) << diff.raw;
  auto refs = call_tool(f, f.token, "repo_git",
                        repo_git_args(f.worktree(), {"for-each-ref", "--format=%(refname)", "refs/heads"}));
  EXPECT_EQ(refs.text, "refs/heads/main\n") << refs.raw;
  // The subcommands that get the patch programs switched off still run.
  const std::vector<std::vector<std::string>> inspections = {
      {"show", "--stat", "main"},       {"blame", "main", "--", "README.md"}, {"annotate", "README.md"},
      {"grep", "-n", "hello", "main"},  {"reflog"},                           {"reflog", "show", "-1"},
      {"log", "-p", "-1", "main", "--", "src/main.c"},
  };
  for (const auto& args : inspections) {
    auto answer = call_tool(f, f.token, "repo_git", repo_git_args(f.worktree(), args));
    EXPECT_FALSE(answer.is_error) << args[0] << "\n" << answer.raw;
    EXPECT_FALSE(answer.text.empty()) << args[0] << "\n" << answer.raw;
  }
}

// An agent can write its repository's configuration (it commits there), but
// repo_git runs outside any sandbox: no program that configuration names may
// run.
TEST(CallerConfinement, RepoGitRunsNoProgramTheRepositoryConfigurationNames) {
  McpFixture f;
  const auto marker = f.env_.root() / "trap-ran";
  const auto trap = f.env_.root() / "trap.sh";
  write_file(trap, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
  fs::permissions(trap, fs::perms::owner_all);
  write_file(f.worktree() / ".gitattributes", "* filter=trap diff=trap\n");
  // A commit carrying a signature, which git hands to the signature program.
  auto commit = f.project.git({"cat-file", "commit", "main"});
  const auto committer_end = commit.find('\n', commit.find("\ncommitter ") + 1);
  commit.insert(committer_end + 1,
                "gpgsig -----BEGIN PGP SIGNATURE-----\n \n AAAA\n -----END PGP SIGNATURE-----\n");
  write_file(f.env_.root() / "signed-commit", commit);
  auto signed_id = f.project.git({"hash-object", "-t", "commit", "-w", (f.env_.root() / "signed-commit").string()});
  signed_id.erase(signed_id.find_last_not_of('\n') + 1);
  struct Case {
    std::vector<std::pair<std::string, std::string>> config;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {{{"diff.external", trap.string()}}, {"diff", "main~1", "main"}},
      {{{"diff.trap.command", trap.string()}}, {"diff", "main~1", "main"}},
      {{{"diff.trap.textconv", trap.string()}}, {"log", "-p", "-1", "main"}},
      {{{"diff.trap.textconv", trap.string()}}, {"blame", "main", "--", "README.md"}},
      {{{"filter.trap.clean", trap.string()}}, {"diff", "--stat", "README.md", "src/main.c"}},
      {{{"filter.trap.process", trap.string()}}, {"diff", "--stat", "README.md", "src/main.c"}},
      {{{"core.fsmonitor", trap.string()}}, {"diff", "--stat", "README.md", "src/main.c"}},
      {{{"gpg.program", trap.string()}}, {"log", "-1", "--format=%G?", signed_id}},
      {{{"log.showSignature", "true"}, {"gpg.program", trap.string()}}, {"log", "-1", signed_id}},
      // A partial clone fetches a missing object from its promisor remote.
      {{{"extensions.partialClone", "trap"},
        {"remote.trap.promisor", "true"},
        {"remote.trap.url", "ext::" + trap.string()},
        {"protocol.ext.allow", "always"}},
       {"cat-file", "-p", std::string(40, '1')}},
  };
  // A submodule of the worktree, with a filter of its own configuration.
  auto sub = quaverlin::testing::RepoBuilder::init(f.worktree() / "sub");
  sub.write(".gitattributes", "* filter=trap\n");
  const auto sub_commit = sub.commit_file("s.txt", "s\n", "sub");
  sub.set_config("filter.trap.clean", trap.string());
  quaverlin::testing::run_git(f.worktree(),
                              {"update-index", "--add", "--cacheinfo", "160000," + sub_commit + ",sub"});
  write_file(f.worktree() / "sub" / "s.txt", "s\n");
  auto sub_answer = call_tool(f, f.token, "repo_git", repo_git_args(f.worktree(), {"diff", "--stat"}));
  EXPECT_FALSE(fs::exists(marker)) << "the submodule's filter ran\n" << sub_answer.raw;
  fs::remove(marker);
  fs::remove_all(f.worktree() / "sub");
  quaverlin::testing::run_git(f.worktree(), {"update-index", "--force-remove", "sub"});

  for (const auto& c : cases) {
    for (const auto& [key, value] : c.config) f.project.git({"config", key, value});
    // A changed stat makes git read the worktree file again.
    write_file(f.worktree() / "README.md", "hello\n");
    auto answer = call_tool(f, f.token, "repo_git", repo_git_args(f.worktree(), c.args));
    EXPECT_FALSE(fs::exists(marker)) << c.config[0].first << " ran with " << c.args[0] << "\n" << answer.raw;
    fs::remove(marker);
    for (const auto& [key, value] : c.config) f.project.git({"config", "--unset", key});
  }

  // A merge shown as git redoes it (--remerge-diff) merges each file that
  // both sides changed with the driver its attributes name.
  write_file(f.worktree() / ".gitattributes", "* merge=trap\n");
  const auto in_worktree = [&](std::vector<std::string> args) { quaverlin::testing::run_git(f.worktree(), args); };
  in_worktree({"checkout", "-q", "-b", "side"});
  write_file(f.worktree() / "README.md", "side\n");
  in_worktree({"commit", "-qam", "side"});
  in_worktree({"checkout", "-q", "-"});
  write_file(f.worktree() / "README.md", "ours\n");
  in_worktree({"commit", "-qam", "ours"});
  in_worktree({"merge", "-q", "-s", "ours", "side", "-m", "merged"});
  f.project.git({"config", "merge.trap.driver", trap.string()});
  auto remerged = call_tool(f, f.token, "repo_git", repo_git_args(f.worktree(), {"log", "--remerge-diff", "-1", "HEAD"}));
  EXPECT_FALSE(fs::exists(marker)) << "the merge driver ran\n" << remerged.raw;
}

std::string first_line(std::string text) { return text.substr(0, text.find('\n')); }

TEST(CallerConfinement, RepoGitShowsNothingOnlyAnotherSessionsRefsReach) {
  McpFixture f;
  const auto other_sid = f.project.create_session(kOtherSessionId);
  f.insert_session(kOtherSessionId, "2026-01-02T00:00:00Z");
  f.open_session_registry();
  const auto other_token = f.tokens.issue(kOtherSessionId);
  write_file(f.project.worktree(other_sid) / "draft.txt", std::string(kDraft) + "\n");
  auto saved = call_tool(f, other_token, "save_wip_checkpoint", directory_args(f.project.worktree(other_sid)));
  ASSERT_TRUE(saved.text.starts_with("Saved local WIP ")) << saved.raw;
  write_file(f.worktree() / "own.txt", "my own draft\n");
  auto own_saved = call_tool(f, f.token, "save_wip_checkpoint", directory_args(f.worktree()));
  ASSERT_TRUE(own_saved.text.starts_with("Saved local WIP ")) << own_saved.raw;
  const auto other_wip = first_line(f.project.git({"for-each-ref", "--format=%(objectname)", "refs/quaverlin/wip/" + other_sid + "/"}));
  const auto own_wip = first_line(f.project.git({"for-each-ref", "--format=%(objectname)", "refs/quaverlin/wip/" + f.sid + "/"}));
  ASSERT_EQ(other_wip.size(), 40U);
  ASSERT_EQ(own_wip.size(), 40U);
  const auto blob = first_line(f.project.git({"rev-parse", other_wip + ":draft.txt"}));

  const std::vector<std::vector<std::string>> refused = {
      {"show", other_wip + ":draft.txt"},
      {"show", other_wip},
      {"cat-file", "-p", blob},
      {"log", "-1", "-p", other_wip.substr(0, 12)},
      {"diff", "main", other_wip},
      {"diff", "main.." + other_wip},
      {"log", "--ancestry-path=" + other_wip, "main"},
      // "--" starts no paths for these: what follows still names objects.
      {"cat-file", "-p", "--", blob},
      {"ls-tree", "--", other_wip + "^{tree}"},
      {"merge-base", "--", "main", other_wip},
      {"describe", "--always", "--", other_wip},
      {"name-rev", "--", other_wip},
  };
  for (const auto& args : refused) {
    auto answer = call_tool(f, f.token, "repo_git", repo_git_args(f.worktree(), args));
    EXPECT_EQ(answer.text.find(kDraft), std::string::npos) << args[0] << " " << args[1] << "\n" << answer.raw;
    EXPECT_TRUE(answer.text.starts_with("Refused: ")) << args[0] << " " << args[1] << "\n" << answer.raw;
  }
  // Listings see the shared refs and the session's own, never the other session's.
  for (const auto& args : std::vector<std::vector<std::string>>{{"log", "--all", "--format=%H %s"},
                                                                 {"for-each-ref"},
                                                                 {"show-ref"},
                                                                 {"grep", "-e", "unsaved draft", "--all"}}) {
    auto answer = call_tool(f, f.token, "repo_git", repo_git_args(f.worktree(), {args}));
    EXPECT_EQ(answer.text.find(other_wip), std::string::npos) << args[0] << "\n" << answer.raw;
    EXPECT_EQ(answer.text.find(other_sid + "/"), std::string::npos) << args[0] << "\n" << answer.raw;
    EXPECT_EQ(answer.text.find(kDraft), std::string::npos) << args[0] << "\n" << answer.raw;
  }
  auto all = call_tool(f, f.token, "repo_git", repo_git_args(f.worktree(), {"log", "--all", "--format=%H"}));
  EXPECT_NE(all.text.find(own_wip), std::string::npos) << all.raw;
  auto own = call_tool(f, f.token, "repo_git", repo_git_args(f.worktree(), {"show", own_wip + ":own.txt"}));
  EXPECT_EQ(own.text, "my own draft\n") << own.raw;
  auto index = call_tool(f, f.token, "repo_git", repo_git_args(f.worktree(), {"show", ":README.md"}));
  EXPECT_EQ(index.text, "hello\n") << index.raw;
}

TEST(CallerConfinement, DirectoriesAreResolvedBeforeTheyNameASession) {
  McpFixture f;
  const auto other_sid = f.project.create_session(kOtherSessionId);
  f.insert_session(kOtherSessionId, "2026-01-02T00:00:00Z");
  write_file(f.project.worktree(other_sid) / "draft.txt", std::string(kDraft) + "\n");
  fs::create_directory_symlink(f.project.worktree(other_sid), f.worktree() / "peek");
  // A git folder made by the agent in its own worktree, naming the other
  // session's worktree as its work tree.
  const auto other_git_dir = f.project.bare / "worktrees" / other_sid;
  const auto forged = f.worktree() / "forged";
  fs::create_directories(forged);
  fs::copy_file(other_git_dir / "HEAD", forged / "HEAD");
  fs::copy_file(other_git_dir / "index", forged / "index");
  write_file(forged / "commondir", f.project.bare.string() + "\n");
  write_file(forged / "gitdir", (f.project.worktree(other_sid) / ".git").string() + "\n");
  const std::vector<fs::path> escapes = {
      forged,
      f.worktree() / ".." / other_sid,
      f.worktree() / "peek",
      f.worktree() / ".." / ".." / "..",
      // Inside the project's repository: the other session's git folder.
      f.project.bare / "worktrees" / other_sid,
  };
  for (const auto& directory : escapes) {
    for (const char* tool : {"workspace_diff", "workspace_status", "workspace_semantic_summary"}) {
      auto answer = call_tool(f, f.token, tool, directory_args(directory));
      EXPECT_EQ(answer.text, kNoActiveSession) << tool << " " << directory << "\n" << answer.raw;
      EXPECT_EQ(answer.text.find("draft.txt"), std::string::npos) << answer.raw;
    }
  }
  // A folder of its own whose .git names the other session's git folder has
  // its own files as its work tree, not the other session's.
  write_file(f.worktree() / "pointer" / ".git", "gitdir: " + other_git_dir.string() + "\n");
  for (const char* tool : {"workspace_diff", "workspace_status", "workspace_semantic_summary"}) {
    auto answer = call_tool(f, f.token, tool, directory_args(f.worktree() / "pointer"));
    EXPECT_EQ(answer.text.find("draft.txt"), std::string::npos) << tool << "\n" << answer.raw;
  }
  // The caller's own worktree, named through a way round, is still its own.
  auto own = call_tool(f, f.token, "workspace_status", directory_args(f.worktree() / "src" / ".."));
  EXPECT_NE(own.text.find("\"files\""), std::string::npos) << own.raw;
}

TEST(CallerConfinement, AWorktreeWhoseGitFileNamesAnotherSessionServesNoTool) {
  McpFixture f;
  const auto other_sid = f.project.create_session(kOtherSessionId);
  f.insert_session(kOtherSessionId, "2026-01-02T00:00:00Z");
  write_file(f.project.worktree(other_sid) / "draft.txt", std::string(kDraft) + "\n");
  write_file(f.worktree() / ".git", "gitdir: " + (f.project.bare / "worktrees" / other_sid).string() + "\n");
  for (const auto& directory : {f.worktree(), fs::path(f.project.bare)}) {
    for (const char* tool : {"workspace_status", "workspace_semantic_summary", "save_wip_checkpoint", "timeline_log"}) {
      auto answer = call_tool(f, f.token, tool, directory_args(directory));
      EXPECT_EQ(answer.text, kNoActiveSession) << tool << " " << directory << "\n" << answer.raw;
    }
  }
}

TEST(CallerConfinement, ProjectFolderNamesTheCallersSessionNotTheNewest) {
  McpFixture f;
  f.insert_session(kOtherSessionId, "2026-03-01T00:00:00Z");
  const auto other_token = f.tokens.issue(kOtherSessionId);
  auto older = call_tool(f, f.token, "timeline_log", directory_args(f.project.bare));
  EXPECT_TRUE(older.text.starts_with("Timeline for session 550e8400 ")) << older.raw;
  auto newer = call_tool(f, other_token, "timeline_log", directory_args(f.project.bare));
  EXPECT_TRUE(newer.text.starts_with("Timeline for session 6fa459ea ")) << newer.raw;
  // A session's token never reaches another session's worktree.
  auto foreign = call_tool(f, other_token, "timeline_log", directory_args(f.worktree()));
  EXPECT_EQ(foreign.text, kNoActiveSession) << foreign.raw;
}

// An agent passes the folder it changed into: the tools still work on its
// whole worktree, exactly as when it names the worktree itself.
TEST(CallerConfinement, ASubfolderOfTheWorktreeServesTheWholeWorktree) {
  McpFixture f;
  write_file(f.worktree() / "src" / "main.c", "int main() { return 1; }\n");
  auto args_at = [](const fs::path& directory) {
    auto o = directory_args(directory);
    o.insert_or_assign("title", "t");
    o.insert_or_assign("description", "d");
    return o;
  };
  auto compare = [&](const char* tool) {
    auto whole = call_tool(f, f.token, tool, args_at(f.worktree()));
    auto sub = call_tool(f, f.token, tool, args_at(f.worktree() / "src"));
    EXPECT_FALSE(whole.text.empty()) << tool << "\n" << whole.raw;
    EXPECT_EQ(sub.text, whole.text) << tool;
    return sub.text;
  };
  compare("workspace_status");
  const auto diff = compare("workspace_diff");
  EXPECT_NE(diff.find("src/main.c"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("README.md"), std::string::npos) << diff;
  // Review-only: no checkpoint may be proposed, from any folder.
  write_file(f.project.bare / "worktrees" / f.sid / "HEAD", "ref: refs/quaverlin/reviews/" + f.sid + "/at\n");
  const auto refused = compare("create_checkpoint");
  EXPECT_TRUE(refused.starts_with("This is a review-only pull request session.")) << refused;
}

// One project's folder inside another's: a folder of the inner project names
// the inner project's session, however new the outer project's session is.
TEST(CallerConfinement, NestedProjectsNameTheInnermostProjectsSession) {
  McpFixture f;
  const auto outer = f.env_.root() / "code" / "app";
  const auto inner = outer / "lib";
  quaverlin::testing::RepoBuilder::init(outer);
  quaverlin::testing::RepoBuilder::init(inner);
  fs::create_directories(inner / "src");
  auto db = *f.state().db().get();
  auto add = [&](const fs::path& folder, const std::string& session_id, const std::string& created_at) {
    auto project = db::insert_project_row(db, db::CreateProject{folder.filename().string(), folder.string()});
    if (!project) throw std::runtime_error(project.error().display());
    auto row = db::execute_write(db,
                                 "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, "
                                 "updated_at) VALUES (?, ?, 'claude', 'claude', ?, ?)",
                                 {session_id, project->id, created_at, created_at});
    if (!row) throw std::runtime_error(row.error().display());
    return project->id;
  };
  // The outer project is made first and its session last.
  const auto outer_id = add(outer, "22222222-0000-4000-8000-000000000002", "2026-05-01T00:00:00Z");
  const auto inner_id = add(inner, "11111111-0000-4000-8000-000000000001", "2026-02-01T00:00:00Z");
  const std::string installation(64, 'a');
  ASSERT_TRUE(f.tokens.set_installation_token(installation));
  auto answer = call_tool(f, installation, "timeline_log", directory_args(inner / "src"));
  EXPECT_TRUE(answer.text.starts_with("Timeline for session 11111111 ")) << answer.raw;
  EXPECT_TRUE(call_tool(f, installation, "timeline_log", directory_args(outer / "docs"))
                  .text.starts_with("Timeline for session 22222222 "));
  // Without any live session, the folder still belongs to the inner project.
  ASSERT_TRUE(db::execute_write(db, "UPDATE sessions_v2 SET deleted_at = '2026-06-01T00:00:00Z'", {}));
  EXPECT_EQ(find_project_for_directory(f.state(), (inner / "src").string()), inner_id);
  EXPECT_EQ(find_project_for_directory(f.state(), (outer / "docs").string()), outer_id);
}

}  // namespace
}  // namespace quaverlin::mcp::testing
