// A capture records what `git add -A` would record under the repository's
// own settings, and a restore gives back the staging git would have.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "environment/repository.hpp"
#include "substrate/stage_worktree.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/restore.hpp"
#include "substrate/worktree/wip.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;

// The mode the captured tree holds `path` with.
unsigned captured_mode(const fs::path& worktree, const char* path) {
  auto repo = environment::open_repository(worktree);
  EXPECT_TRUE(repo);
  if (!repo) return 0;
  auto captured = capture_worktree_tree(repo->get());
  EXPECT_TRUE(captured) << captured.error();
  if (!captured) return 0;
  git_tree* raw_tree = nullptr;
  if (git_tree_lookup(&raw_tree, repo->get(), &captured->tree) != 0) return 0;
  environment::GitPtr<git_tree> tree(raw_tree);
  git_tree_entry* raw_entry = nullptr;
  if (git_tree_entry_bypath(&raw_entry, tree.get(), path) != 0) return 0;
  environment::GitPtr<git_tree_entry> entry(raw_entry);
  return static_cast<unsigned>(git_tree_entry_filemode(entry.get()));
}

void add_permission(const fs::path& file, fs::perms perms, bool add) {
  fs::permissions(file, perms, add ? fs::perm_options::add : fs::perm_options::remove);
}

// With core.fileMode false the executable bit on disk says nothing: an
// entry keeps the mode it has, and a new file is recorded 100644.
TEST(CaptureFollowsGitSettings, ModesFollowCoreFileMode) {
  struct Case {
    const char* name;
    const char* file_mode;  // core.fileMode
    const char* path;
    bool executable_in_head;
    bool tracked;  // HEAD holds the file
    bool executable_on_disk;
    bool edited;
    unsigned expected;
  };
  const Case cases[] = {
      {"made executable and edited", "false", "t.sh", false, true, true, true, GIT_FILEMODE_BLOB},
      {"made executable only", "false", "t.sh", false, true, true, false, GIT_FILEMODE_BLOB},
      {"made plain and edited", "false", "t.sh", true, true, false, true, GIT_FILEMODE_BLOB_EXECUTABLE},
      {"a new executable file", "false", "new.sh", false, false, true, true, GIT_FILEMODE_BLOB},
      {"made executable and edited, modes trusted", "true", "t.sh", false, true, true, true,
       GIT_FILEMODE_BLOB_EXECUTABLE},
  };
  for (const auto& c : cases) {
    // Changed before the first capture (which reads every file), and after
    // one (which reads only what changed).
    for (const bool captured_before : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (captured_before ? ", after a capture" : ", first capture"));
      TempDir temp;
      auto builder = RepoBuilder::init(temp.path() / "w");
      builder.write("keep.txt", "keep\n");
      if (c.tracked) {
        builder.write(c.path, "one\n");
        add_permission(builder.path() / c.path, fs::perms::owner_exec, c.executable_in_head);
      }
      builder.commit("files");
      builder.set_config("core.fileMode", c.file_mode);
      if (captured_before) {
        ASSERT_NE(captured_mode(builder.path(), "keep.txt"), 0U);
      }
      if (!c.tracked || c.edited) builder.write(c.path, "two\n");
      add_permission(builder.path() / c.path, fs::perms::owner_exec, c.executable_on_disk);
      EXPECT_EQ(captured_mode(builder.path(), c.path), c.expected);
    }
  }
}

// What a restore brings back: a checkpoint or a WIP capture of the worktree.
enum class Taken { checkpoint, wip };

// Takes the worktree as `taken`, lets `change` alter it, and restores what
// was taken; the taken commit.
std::string take_change_restore(const SubstrateProject& project, const std::string& sid, Taken taken,
                                const std::function<void()>& change) {
  const fs::path wt = project.worktree(sid);
  if (taken == Taken::checkpoint) {
    const std::string saved = project.save_checkpoint(sid, "one\n");
    change();
    project.save_checkpoint(sid, "two\n");
    EXPECT_TRUE(worktree::restore_worktree_to_checkpoint(project.bare, project.home, sid, saved));
    return saved;
  }
  write_file(wt / "a.txt", "wip\n");
  auto wip = worktree::capture_session_wip(project.home, sid, std::nullopt, std::nullopt);
  EXPECT_TRUE(wip && *wip);
  if (!wip || !*wip) return {};
  change();
  write_file(wt / "a.txt", "after\n");
  EXPECT_TRUE(worktree::restore_wip_as_uncommitted(project.bare, project.home, sid, (*wip)->commit_hex));
  return (*wip)->commit_hex;
}

// The record `git status --porcelain=v2` has for `path`; empty for none.
std::string status_of(const fs::path& wt, const std::string& path) {
  const std::string out = run_git(wt, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = std::min(out.find('\0', at), out.size());
    const std::string record = out.substr(at, end - at);
    if (record.size() > path.size() && record.ends_with(" " + path)) return record;
    at = end + 1;
  }
  return {};
}

constexpr std::string_view kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

// A file marked intent-to-add (`git add -N`) has nothing staged yet: a
// restore stages no empty file in its place, and gives the mark back (mode
// and all), so that git shows the file as it did when the worktree was taken.
TEST(CaptureFollowsGitSettings, ARestoreGivesBackIntentToAdd) {
  const std::string odd = "odd\nname.sh";  // a name the record has to keep whole
  for (const Taken taken : {Taken::checkpoint, Taken::wip}) {
    SCOPED_TRACE(taken == Taken::checkpoint ? "a checkpoint" : "a WIP capture");
    SubstrateProject project;
    const std::string sid = project.create_session("00000000-aaaa-bbbb-cccc-00000000000a");
    const fs::path wt = project.worktree(sid);
    write_file(wt / "n.txt", "new\n");
    write_file(wt / odd, "#!/bin/sh\n");
    add_permission(wt / odd, fs::perms::owner_exec, true);
    run_git(wt, {"add", "-N", "--", "n.txt", odd});
    std::string seen_n, seen_odd;
    take_change_restore(project, sid, taken, [&] {
      seen_n = status_of(wt, "n.txt");
      seen_odd = status_of(wt, odd);
      run_git(wt, {"rm", "-q", "--cached", "--", "n.txt", odd});
      write_file(wt / "n.txt", "changed\n");
    });
    ASSERT_GT(seen_n.size(), 3U);
    EXPECT_EQ(seen_n[3], 'A') << seen_n;  // added in the worktree
    EXPECT_EQ(read_file(wt / "n.txt"), "new\n");
    EXPECT_EQ(run_git(wt, {"ls-files", "--stage", "-z", "--", "n.txt", odd}),
              fmt::format("100644 {0} 0\tn.txt{1}100755 {0} 0\t{2}{1}", kEmptyBlob, '\0', odd));
    EXPECT_EQ(status_of(wt, "n.txt"), seen_n);
    EXPECT_EQ(status_of(wt, odd), seen_odd);
  }
}

// A path git keeps out of the worktree (skip-worktree, as a sparse checkout
// marks what lies outside it) is what the index holds there, whatever the
// disk has: a capture records neither a deletion for a missing file nor a
// local change, and a restore neither writes nor deletes its file, even
// where the restored tree holds other content, and keeps the mark.
TEST(CaptureFollowsGitSettings, ASkipWorktreePathIsLeftToTheIndex) {
  struct Case {
    const char* name;
    bool kept_out_when_taken;  // else marked afterwards, the taken tree holding other content
    std::optional<std::string> on_disk;  // none: missing
  };
  const Case cases[] = {
      {"missing", true, std::nullopt},
      {"changed locally", true, "local\n"},
      {"missing, other content taken", false, std::nullopt},
      {"changed locally, other content taken", false, "local\n"},
  };
  const std::string path = "src/main.c";
  for (const auto& c : cases) {
    for (const Taken taken : {Taken::checkpoint, Taken::wip}) {
      SCOPED_TRACE(std::string(c.name) + (taken == Taken::checkpoint ? ", a checkpoint" : ", a WIP capture"));
      SubstrateProject project;
      const std::string sid = project.create_session("00000000-aaaa-bbbb-cccc-00000000000b");
      const fs::path wt = project.worktree(sid);
      const std::string original = read_file(wt / path);
      const std::string indexed = run_git(wt, {"ls-tree", "HEAD", "--", path});
      auto keep_out = [&] {
        run_git(wt, {"update-index", "--skip-worktree", "--", path});
        if (c.on_disk) {
          write_file(wt / path, *c.on_disk);
        } else {
          fs::remove(wt / path);
        }
      };
      if (c.kept_out_when_taken) {
        keep_out();
      } else {
        write_file(wt / path, "other\n");
      }
      const std::string commit = take_change_restore(project, sid, taken, [&] {
        if (!c.kept_out_when_taken) {
          write_file(wt / path, original);
          keep_out();
        }
      });
      if (c.kept_out_when_taken) {
        EXPECT_EQ(project.git({"ls-tree", commit, "--", path}), indexed);
        EXPECT_EQ(status_of(wt, path), "");
      }
      EXPECT_EQ(run_git(wt, {"ls-files", "-v", "--", path}), "S " + path + "\n");
      if (c.on_disk) {
        EXPECT_EQ(read_file(wt / path), *c.on_disk);
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(wt / path)));
      }
    }
  }
}

// What the user's index tracks is tracked, ignored or not, as `git add -A`
// takes it: a file added with `git add -f` is in the checkpoint and its
// changes follow; one let go with `git rm --cached` leaves it, whether HEAD
// is the project's commit or a checkpoint. A file of the session's that an
// ignore rule covers later (which the user's index, behind the
// checkpoints, never held) stays.
TEST(CaptureFollowsGitSettings, WhatTheUsersIndexTracksIsTrackedThoughIgnored) {
  SubstrateProject project;
  const std::string sid = project.create_session("00000000-aaaa-bbbb-cccc-00000000000c");
  const fs::path wt = project.worktree(sid);
  auto files = [&](const std::string& commit) { return project.git({"ls-tree", "-r", "--name-only", commit}); };
  auto holds = [&](const std::string& commit, const std::string& path) {
    return files(commit).find(path + "\n") != std::string::npos;
  };

  write_file(wt / ".gitignore", "*.log\nREADME.md\n");
  write_file(wt / "keep.log", "kept\n");
  write_file(wt / "other.log", "ignored\n");
  run_git(wt, {"add", "-f", "--", "keep.log"});
  run_git(wt, {"rm", "-q", "--cached", "--", "README.md"});
  const std::string first = project.save_checkpoint(sid, "one\n");
  EXPECT_TRUE(holds(first, "keep.log")) << files(first);
  EXPECT_FALSE(holds(first, "other.log")) << files(first);
  EXPECT_FALSE(holds(first, "README.md")) << files(first);
  EXPECT_TRUE(fs::exists(wt / "README.md"));

  write_file(wt / "keep.log", "changed\n");
  write_file(wt / "out.txt", "the session's\n");
  const std::string second = project.save_checkpoint(sid, "two\n");
  EXPECT_EQ(project.git({"show", second + ":keep.log"}), "changed\n");
  EXPECT_TRUE(holds(second, "out.txt")) << files(second);

  run_git(wt, {"rm", "-q", "-f", "--cached", "--", "keep.log"});
  write_file(wt / ".gitignore", "*.log\nREADME.md\nout.txt\n");
  const std::string third = project.save_checkpoint(sid, "three\n");
  EXPECT_FALSE(holds(third, "keep.log")) << files(third);
  EXPECT_EQ(read_file(wt / "keep.log"), "changed\n");
  EXPECT_TRUE(holds(third, "out.txt")) << files(third);
}

// A file the user stops tracking and commits as deleted under an ignore
// rule (`git rm --cached`, or one never staged) is untracked, as git has it:
// the next checkpoint leaves it out, though an earlier one took it. One
// forced in with `git add -f` stays, committed or only staged; and while
// HEAD still holds it, an ignore rule alone lets go of nothing.
TEST(CaptureFollowsGitSettings, AFileTheUserUntracksAndCommitsStaysOut) {
  struct Case {
    const char* name;
    bool staged_first;  // `git add .env` before the first checkpoint
    bool untracked;     // `git rm --cached .env` with the ignore rule
    bool forced;        // `git add -f .env` with the ignore rule
    bool committed;     // the user's `git commit` follows
    bool kept;          // the next checkpoint holds .env
  };
  const Case cases[] = {
      {"untracked with git rm --cached, committed", true, true, false, true, false},
      {"never staged, committed as deleted", false, false, false, true, false},
      {"never staged, ignored, nothing committed", false, false, false, false, true},
      {"forced in and committed", false, false, true, true, true},
      {"forced in, staged only", false, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubstrateProject project;
    const std::string sid = project.create_session("00000000-aaaa-bbbb-cccc-00000000000d");
    const fs::path wt = project.worktree(sid);
    auto files = [&](const std::string& commit) { return project.git({"ls-tree", "-r", "--name-only", commit}); };
    auto holds = [&](const std::string& commit) { return ("\n" + files(commit)).find("\n.env\n") != std::string::npos; };

    write_file(wt / ".env", "SECRET\n");
    if (c.staged_first) run_git(wt, {"add", "--", ".env"});
    const std::string first = project.save_checkpoint(sid, "one\n");
    ASSERT_TRUE(holds(first)) << files(first);

    write_file(wt / ".gitignore", ".env\n");
    run_git(wt, {"add", "--", ".gitignore"});
    if (c.untracked) run_git(wt, {"rm", "-q", "--cached", "--", ".env"});
    if (c.forced) {
      write_file(wt / ".env", "FORCED\n");
      run_git(wt, {"add", "-f", "--", ".env"});
    }
    if (c.committed) run_git(wt, {"commit", "-q", "-m", "ignore .env"});
    const std::string second = project.save_checkpoint(sid, "two\n");
    EXPECT_EQ(holds(second), c.kept) << files(second);
    if (c.kept) {
      EXPECT_EQ(project.git({"show", second + ":.env"}), c.forced ? "FORCED\n" : "SECRET\n");
    }
    EXPECT_TRUE(fs::exists(wt / ".env"));
  }
}

}  // namespace
}  // namespace quaverlin::substrate::testing
