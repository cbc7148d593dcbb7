// Checkpoints and restores over the web remote give back exactly the files a
// developer had: bytes (line endings too), kinds, modes and link targets;
// ignored files are never deleted, the user's staging is never touched, and
// what the project keeps under `.zorv` stays as it is on disk.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "substrate/user_git_config.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

namespace fs = std::filesystem;
using project_commands::text;
using web_remote::json_string;

// Every entry of a folder (`.git` left out): its kind, permission bits and
// bytes or link target, keyed by its path.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot_of(const fs::path& root) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (relative == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (it->is_symlink()) {
      out[relative] = "link " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      out[relative] = "dir " + mode;
    } else {
      out[relative] = "file " + mode + " " + testing::read_file(it->path());
    }
  }
  return out;
}

// What the two snapshots disagree on, one line per path.
std::string differences(const Snapshot& expected, const Snapshot& actual) {
  std::string out;
  for (const auto& [path, value] : expected) {
    auto found = actual.find(path);
    if (found == actual.end()) out += "missing " + path + "\n";
    else if (found->second != value) out += "changed " + path + "\n";
  }
  for (const auto& [path, value] : actual) {
    if (!expected.contains(path)) out += "extra " + path + "\n";
  }
  return out;
}

// `event`, when asked for, gets the payload of the restore's
// "session:restore_complete".
std::string restore_to(CheckpointRemote& fx, const std::string& id, json::Value* reply = nullptr,
                       json::Value* event = nullptr) {
  std::vector<std::string> steps{
      CheckpointRemote::request("restore_session_checkpoint", R"("checkpoint_id":)" + json_string(id))};
  if (event != nullptr) steps.emplace_back(R"({"op":"drain_events","conn":"a","until":"session:restore_complete"})");
  auto restored = fx.steps(steps);
  if (reply != nullptr) *reply = result_of(restored[0]);
  if (event != nullptr) *event = *restored[1].as_array().back().find("payload");
  return result_of(restored[0]).find("status")->as_string();
}

std::string git(CheckpointRemote& fx, const std::vector<std::string>& args) { return testing::run_git(fx.worktree, args); }

// The Changes pane's files outside `.zorv` (which no checkpoint holds), one
// "<status> <path>" a line.
std::string changes_outside_zorv(CheckpointRemote& fx) {
  auto status = fx.steps({CheckpointRemote::request("get_workspace_status")});
  std::string out;
  for (const auto& file : result_of(status[0]).find("changedFiles")->as_array()) {
    const std::string path = file.find("path")->as_string();
    if (!path.starts_with(".zorv/")) out += file.find("status")->as_string() + " " + path + "\n";
  }
  return out;
}

void seed_project(testing::RepoBuilder& repo) {
  repo.write(".gitattributes", "* text=auto\n");
  repo.write(".gitignore", "*.log\n.env\nnode_modules/\n");
  repo.write(".zorv/notes.md", "the project's own notes\n");
  repo.write("report", "a report file\n");
  repo.commit("project files");
}

TEST(WorktreeFidelity, CheckpointAndRestoreGiveBackEveryEntryExactly) {
  CheckpointRemote fx(seed_project);
  const fs::path& wt = fx.worktree;
  fx.write("crlf.txt", "alpha\r\nbeta\r\n");
  fx.write("mixed.txt", "one\r\ntwo\nthree\r\n");
  fx.write("data.bin", std::string("\0\x01\r\n\xff", 5));
  fx.write("tool.sh", "#!/bin/sh\r\necho hi\r\n");
  fs::permissions(wt / "tool.sh", fs::perms(0755));
  fx.write("sub/inner.txt", "inner\n");
  fx.write("report", "a report file\r\n");  // tracked; only its line ending changes
  fs::create_symlink("crlf.txt", wt / "link");
  fs::create_symlink("nowhere/at/all", wt / "dangling");
  fs::create_symlink("sub", wt / "folder-link");
  fx.write(".env", "SECRET=1\n");
  fx.write("node_modules/pkg/index.js", "module.exports = 1;\n");
  fx.write("caf\xc3\xa9.txt", "composed name\n");     // NFC
  fx.write("cafe\xcc\x81.txt", "decomposed name\n");  // NFD
  fx.write("Readme.txt", "case\n");
  std::string deep;
  for (int level = 0; level < 40; ++level) deep += "d" + std::to_string(level) + "/";
  fx.write(deep + "bottom.txt", "forty folders down\r\n");
  std::string large(5 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761U) >> 13);
  fx.write("assets/large.bin", large);
  for (int i = 0; i < 500; ++i) fx.write("many/f" + std::to_string(i) + ".txt", std::to_string(i) + "\r\n");
  const std::string first = save_checkpoint(fx, "first");
  const Snapshot at_first = snapshot_of(wt);

  fx.write("crlf.txt", "alpha\r\nbeta\r\ngamma\r\n");
  fs::remove(wt / "mixed.txt");
  fs::permissions(wt / "tool.sh", fs::perms(0644));
  fs::remove(wt / "link");
  fs::create_symlink("mixed.txt", wt / "link");
  fs::remove(wt / "report");
  fx.write("report/summary.txt", "now a folder\r\n");
  fx.write("report/run.log", "ignored output\n");
  fs::rename(wt / "Readme.txt", wt / "README.TXT");
  fx.write("many/f7.txt", "seven\n");
  fx.write("sub/inner.txt", "inner\r\n");  // only its line ending changes
  fs::remove(wt / "cafe\xcc\x81.txt");
  const std::string second = save_checkpoint(fx, "second");
  Snapshot at_second = snapshot_of(wt);

  json::Value reply;
  json::Value event;
  ASSERT_EQ(restore_to(fx, first, &reply, &event), "restored") << text(reply);
  // The ignored log stood where the checkpoint has the file `report`: it was
  // moved to the session's recovery folder, which the answer names, and so
  // does the event (an agent's restore is answered before it runs).
  const auto* recovery = reply.find("recoveryFolder");
  EXPECT_NE(recovery, nullptr) << text(reply);
  if (recovery != nullptr) {
    EXPECT_EQ(testing::read_file(fs::path(recovery->as_string()) / "report" / "run.log"), "ignored output\n");
    const auto* told = event.find("recoveryFolder");
    EXPECT_TRUE(told != nullptr && *told == *recovery) << text(event);
  }
  EXPECT_EQ(differences(at_first, snapshot_of(wt)), "");

  ASSERT_EQ(restore_to(fx, second), "restored");
  at_second.erase("report/run.log");
  EXPECT_EQ(differences(at_second, snapshot_of(wt)), "");
  EXPECT_EQ(testing::read_file(wt / "crlf.txt"), "alpha\r\nbeta\r\ngamma\r\n");
}

// A checkpoint holds a file's bytes as they were on disk, so a restore
// writes them back as they are: the project's line-ending and keyword
// attributes, and the user's own line-ending setting, convert nothing.
TEST(WorktreeFidelity, RestoresWriteBytesBackWithoutConvertingThem) {
  struct Case {
    const char* name;
    const char* attributes;
    const char* autocrlf;  // the repository's core.autocrlf, or null
    const char* file;
    const char* bytes;
  };
  const Case cases[] = {
      {"line endings by attribute", "*.txt text eol=crlf\n", nullptr, "lf.txt", "alpha\nbeta\n"},
      {"keyword expansion", "* ident\n", nullptr, "id.c", "/* $Id$ */\n"},
      {"line endings by the user's setting", "", "true", "notes.md", "one\ntwo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointRemote fx([&](testing::RepoBuilder& repo) {
      if (*c.attributes != '\0') repo.write(".gitattributes", c.attributes);
      repo.write("base.txt", "base\n");
      repo.commit("attributes");
    });
    if (c.autocrlf != nullptr) git(fx, {"config", "core.autocrlf", c.autocrlf});
    fx.write(c.file, c.bytes);
    fx.write("other.txt", "other\n");
    const std::string first = save_checkpoint(fx, "first");
    fx.write(c.file, "changed\n");
    fs::remove(fx.worktree / "other.txt");
    save_checkpoint(fx, "second");
    ASSERT_EQ(restore_to(fx, first), "restored");
    EXPECT_EQ(testing::read_file(fx.worktree / c.file), c.bytes);
    EXPECT_EQ(testing::read_file(fx.worktree / "other.txt"), "other\n") << "a file the restore creates anew";
  }
}

// A session's worktree is written with the bytes its commits hold: the
// project's line-ending and keyword attributes, and the user's own
// line-ending setting, convert nothing on the way out. A checkpoint of one
// edit then holds that edit alone, and one of no edit is refused.
TEST(WorktreeFidelity, TheSessionsWorktreeHoldsItsCommitsBytes) {
  struct Case {
    const char* name;
    const char* attributes;   // the project's .gitattributes, or empty
    const char* user_config;  // the user's ~/.gitconfig
    const char* file;
    const char* bytes;
  };
  const Case cases[] = {
      {"line endings by attribute", "*.txt text eol=crlf\n", "", "a.txt", "alpha\nbeta\n"},
      {"keyword expansion", "* ident\n", "", "id.c", "/* $Id$ */\n"},
      {"line endings by the user's setting", "", "[core]\n\tautocrlf = true\n", "notes.md", "one\ntwo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::UserGitConfig user(c.user_config);
    CheckpointRemote fx([&](testing::RepoBuilder& repo) {
      if (*c.attributes != '\0') repo.write(".gitattributes", c.attributes);
      repo.write(c.file, c.bytes);
      repo.commit("attributes");
    });
    EXPECT_EQ(testing::read_file(fx.worktree / c.file), c.bytes);
    EXPECT_EQ(testing::read_file(fx.worktree / "README.md"), "hello\n");
    EXPECT_EQ(changes_outside_zorv(fx), "");
    std::string base = git(fx, {"rev-parse", "HEAD"});
    base.pop_back();
    auto unchanged = fx.steps({CheckpointRemote::request("create_session_checkpoint", R"("title":"nothing")")});
    EXPECT_NE(error_of(unchanged[0]).find("No changes to capture"), std::string::npos) << text(unchanged[0]);

    fx.write("other.txt", "other\n");
    const std::string saved = save_checkpoint(fx, "one edit");
    auto summary = fx.steps({CheckpointRemote::request("get_checkpoint_diff_summary",
                                                       R"("checkpoint_id":)" + json_string(saved))});
    EXPECT_EQ(text(*result_of(summary[0]).find("changedFiles")), R"([{"path":"other.txt","status":"added"}])");
    EXPECT_EQ(git(fx, {"diff-tree", "-r", "--name-only", base, saved}), "other.txt\n") << "from the session's start";
    EXPECT_EQ(git(fx, {"show", saved + ":" + c.file}), c.bytes);
  }
}

// A merge stopped in the worktree keeps its conflicts and the commit it
// would make in git's own files, which no checkpoint holds: a restore is
// refused until the merge is completed or aborted, and nothing is touched.
TEST(WorktreeFidelity, ARestoreWaitsForAMergeInProgress) {
  CheckpointRemote fx(seed_project);
  fx.write("notes.txt", "first\n");
  const std::string first = save_checkpoint(fx, "first");
  fx.write("notes.txt", "merging\n");
  std::string git_dir_text = git(fx, {"rev-parse", "--absolute-git-dir"});
  git_dir_text.pop_back();
  const fs::path git_dir = git_dir_text;
  std::ofstream(git_dir / "MERGE_HEAD") << git(fx, {"rev-parse", "HEAD"});
  auto restored = fx.steps({CheckpointRemote::request("restore_session_checkpoint", R"("checkpoint_id":)" + json_string(first))});
  EXPECT_NE(error_of(restored[0]).find("A merge is in progress in the session's worktree"), std::string::npos)
      << error_of(restored[0]);
  EXPECT_EQ(testing::read_file(fx.worktree / "notes.txt"), "merging\n");
  EXPECT_TRUE(fs::exists(git_dir / "MERGE_HEAD"));
}

// A file a process keeps writing while a checkpoint reads it is read again
// until it holds still; when it never does, the checkpoint keeps one
// complete read and its answer names the file. The next checkpoint reads
// it afresh, exactly as it then is.
TEST(WorktreeFidelity, AFileStillBeingWrittenIsNamedInTheCheckpointsAnswer) {
  CheckpointRemote fx(seed_project);
  const std::string base(4 << 20, 'a');
  fx.write("growing.bin", base);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    const int fd = ::open((fx.worktree / "growing.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (fd >= 0 && !stop.load()) {
      if (::write(fd, "b", 1) != 1) break;
    }
    if (fd >= 0) ::close(fd);
  });
  bool named = false;
  for (int attempt = 0; attempt < 3 && !named; ++attempt) {
    auto saved = fx.steps({CheckpointRemote::request(
        "create_session_checkpoint", R"("title":)" + json_string("while writing " + std::to_string(attempt)))});
    const json::Value reply = result_of(saved[0]);
    ASSERT_NE(reply.find("id"), nullptr) << text(saved[0]);
    if (const auto* still = reply.find("still_changing")) {
      for (const auto& path : still->as_array()) named = named || path.as_string() == "growing.bin";
    }
    // Whatever was kept is one read of the file: its start, then appended bytes only.
    const std::string stored = git(fx, {"cat-file", "blob", reply.find("id")->as_string() + ":growing.bin"});
    ASSERT_GE(stored.size(), base.size());
    EXPECT_EQ(stored.compare(0, base.size(), base), 0);
    EXPECT_EQ(stored.find_first_not_of('b', base.size()), std::string::npos);
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(named) << "no checkpoint said that growing.bin was still being written";

  auto after = fx.steps({CheckpointRemote::request("create_session_checkpoint", R"("title":"after")")});
  const json::Value reply = result_of(after[0]);
  ASSERT_NE(reply.find("id"), nullptr) << text(after[0]);
  EXPECT_EQ(reply.find("still_changing"), nullptr) << text(reply);
  EXPECT_EQ(git(fx, {"cat-file", "blob", reply.find("id")->as_string() + ":growing.bin"}),
            testing::read_file(fx.worktree / "growing.bin"));
}

// A restore captures the worktree before it replaces its files: a file a
// process (one the restore does not stop) keeps writing is kept as one
// complete read, and the restore's answer and its event name it. A restore
// once the writer has stopped names nothing.
TEST(WorktreeFidelity, AFileStillBeingWrittenIsNamedInTheRestoresAnswer) {
  CheckpointRemote fx(seed_project);
  fx.write("growing.bin", std::string(4 << 20, 'a'));
  const std::string first = save_checkpoint(fx, "first");
  std::atomic<bool> stop = false;
  // Opened by its name again and again: each restore writes the file anew.
  std::thread writer([&] {
    const fs::path path = fx.worktree / "growing.bin";
    while (!stop.load()) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      for (int i = 0; fd >= 0 && i < 4096 && !stop.load(); ++i) {
        if (::write(fd, "b", 1) != 1) break;
      }
      if (fd >= 0) ::close(fd);
    }
  });
  auto restore = [&] {
    return fx.steps({CheckpointRemote::request("restore_session_checkpoint", R"("checkpoint_id":)" + json_string(first)),
                     R"({"op":"drain_events","conn":"a","until":"session:restore_complete"})"});
  };
  auto names_growing = [](const json::Value* list) {
    return list != nullptr && std::ranges::any_of(list->as_array(), [](const json::Value& path) {
             return path.as_string() == "growing.bin";
           });
  };
  bool named = false;
  for (int attempt = 0; attempt < 3 && !named; ++attempt) {
    auto restored = restore();
    const json::Value reply = result_of(restored[0]);
    ASSERT_EQ(reply.find("status")->as_string(), "restored") << text(restored[0]);
    named = names_growing(reply.find("stillChanging"));
    if (named) {
      EXPECT_TRUE(names_growing(restored[1].as_array().back().find("payload")->find("stillChanging")))
          << text(restored[1]);
    }
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(named) << "no restore said that growing.bin was still being written";

  auto after = restore();
  EXPECT_EQ(result_of(after[0]).find("stillChanging"), nullptr) << text(after[0]);
  EXPECT_EQ(after[1].as_array().back().find("payload")->find("stillChanging"), nullptr) << text(after[1]);
}

// A tracked file that a process keeps rewriting in place (truncated, then
// written again) never makes a checkpoint fail: the files that change while
// they are hashed are read again through the checkpoint's own re-read.
TEST(WorktreeFidelity, AFileRewrittenInPlaceNeverFailsACheckpoint) {
  CheckpointRemote fx(seed_project);
  const std::string body(1 << 20, 'r');
  fx.write("rewritten.log", body);
  fx.write("other.txt", "0\n");
  save_checkpoint(fx, "tracked");
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    while (!stop.load()) {
      // Bursts of rewrites, then a pause long enough for a read to settle,
      // so the file keeps file times and the next capture finds them moved.
      for (int burst = 0; burst < 20 && !stop.load(); ++burst) {
        const int fd = ::open((fx.worktree / "rewritten.log").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return;
        if (::write(fd, body.data(), body.size()) < 0) stop = true;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  for (int round = 0; round < 16; ++round) {
    fx.write("other.txt", std::to_string(round + 1) + "\n");
    auto saved = fx.steps({CheckpointRemote::request(
        "create_session_checkpoint", R"("title":)" + json_string("while rewriting " + std::to_string(round)))});
    EXPECT_NE(saved[0].find("result"), nullptr) << text(saved[0]);
  }
  stop = true;
  writer.join();
}

// A process appends a line to a.txt and then to z.txt, again and again, so
// that z.txt never has more lines than a.txt. A checkpoint that reads a.txt,
// then a large file, then z.txt must not keep a z.txt longer than its
// a.txt: files are checked again once all are read, and the changed ones
// read again, unless the answer says they were still changing.
TEST(WorktreeFidelity, ACheckpointHoldsFilesAsTheyWereTogether) {
  CheckpointRemote fx(seed_project);
  fx.write("a.txt", "");
  fx.write("z.txt", "");
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    const int a = ::open((fx.worktree / "a.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const int z = ::open((fx.worktree / "z.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (a >= 0 && z >= 0 && !stop.load()) {
      if (::write(a, "x\n", 2) != 2 || ::write(z, "x\n", 2) != 2) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (a >= 0) ::close(a);
    if (z >= 0) ::close(z);
  });
  for (int round = 0; round < 3; ++round) {
    // Read between the two, and long enough for the writer to go on meanwhile.
    fx.write("m.bin", std::string(4 << 20, static_cast<char>('0' + round)));
    auto saved = fx.steps({CheckpointRemote::request(
        "create_session_checkpoint", R"("title":)" + json_string("together " + std::to_string(round)))});
    const json::Value reply = result_of(saved[0]);
    ASSERT_NE(reply.find("id"), nullptr) << text(saved[0]);
    bool reported = false;
    if (const auto* still = reply.find("still_changing")) {
      for (const auto& path : still->as_array()) {
        reported = reported || path.as_string() == "a.txt" || path.as_string() == "z.txt";
      }
    }
    const std::string id = reply.find("id")->as_string();
    const std::size_t a_lines = git(fx, {"cat-file", "blob", id + ":a.txt"}).size() / 2;
    const std::size_t z_lines = git(fx, {"cat-file", "blob", id + ":z.txt"}).size() / 2;
    EXPECT_TRUE(reported || z_lines == a_lines || z_lines + 1 == a_lines)
        << "a.txt had " << a_lines << " lines and z.txt " << z_lines << ", which never were on disk together";
  }
  stop = true;
  writer.join();
  // A push of the refs that the end of the test cuts short leaves a few bytes
  // inside the git library behind; the pushes end on their own first.
  fx.settle_pushes();
}

TEST(WorktreeFidelity, RestoresLeaveTrackedZorvFilesAsTheyAreAndStatusShowsThem) {
  CheckpointRemote fx(seed_project);
  fx.write("a.txt", "one\n");
  const std::string first = save_checkpoint(fx, "one");
  fx.write("a.txt", "two\n");
  const std::string second = save_checkpoint(fx, "two");
  fx.write(".zorv/notes.md", "edited notes\n");
  auto status = fx.steps({CheckpointRemote::request("get_workspace_status")});
  EXPECT_NE(text(result_of(status[0])).find(R"("path":".zorv/notes.md")"), std::string::npos) << text(status[0]);

  ASSERT_EQ(restore_to(fx, first), "restored");
  EXPECT_EQ(testing::read_file(fx.worktree / ".zorv" / "notes.md"), "edited notes\n");
  ASSERT_EQ(restore_to(fx, second), "restored");
  EXPECT_EQ(testing::read_file(fx.worktree / ".zorv" / "notes.md"), "edited notes\n");
  EXPECT_EQ(testing::read_file(fx.worktree / "a.txt"), "two\n");
}

TEST(WorktreeFidelity, CheckpointsLeaveTheStagingAloneAndAWipRestoreGivesItBack) {
  CheckpointRemote fx(seed_project);
  fx.write("a.txt", "one\n");
  fx.write("b.txt", "bee\n");
  git(fx, {"add", "--", "a.txt", "b.txt"});
  fx.write("a.txt", "one, edited after staging\n");
  fx.write("report", "an edit never staged\n");
  fx.write("u.txt", "never staged\n");
  const std::string index_before = git(fx, {"ls-files", "--stage"});
  const std::string first = save_checkpoint(fx, "one");
  // Every entry stays as the user left it, as a stash pushed and applied
  // with its index keeps them; what is uncommitted is judged against the
  // checkpoint, so nothing is.
  EXPECT_EQ(git(fx, {"ls-files", "--stage"}), index_before);
  EXPECT_EQ(changes_outside_zorv(fx), "");
  const std::string index_at_first = git(fx, {"ls-files", "--stage"});

  fx.write("c.txt", "staged new\n");
  git(fx, {"add", "--", "c.txt"});
  fx.write("c.txt", "staged new, edited\n");
  fx.write("d.txt", "untracked new\n");
  const std::string staging = git(fx, {"ls-files", "--stage"});
  const Snapshot before = snapshot_of(fx.worktree);

  ASSERT_EQ(restore_to(fx, first), "restored");
  EXPECT_FALSE(fs::exists(fx.worktree / "c.txt"));
  // The capture of the work the restore replaced: on `first`, with files of its own.
  const std::string first_tree = project_commands::git_out(fx.bare, {"rev-parse", first + "^{tree}"});
  std::string capture;
  std::istringstream wips(project_commands::git_out(
      fx.bare, {"for-each-ref", "--format=%(objectname)", "refs/quaverlin/wip/" + fx.sid + "/"}));
  for (std::string id; std::getline(wips, id);) {
    if (project_commands::git_out(fx.bare, {"rev-parse", id + "^"}) == first &&
        project_commands::git_out(fx.bare, {"rev-parse", id + "^{tree}"}) != first_tree) {
      capture = id;
    }
  }
  ASSERT_EQ(capture.size(), 40U);
  ASSERT_EQ(restore_to(fx, capture), "restored");
  EXPECT_EQ(differences(before, snapshot_of(fx.worktree)), "");
  EXPECT_EQ(git(fx, {"ls-files", "--stage"}), staging) << "the staging comes back staged";

  // Restoring a checkpoint gives back the entries its capture saw, as a
  // stash applied with its index does.
  ASSERT_EQ(restore_to(fx, first), "restored");
  EXPECT_EQ(git(fx, {"ls-files", "--stage"}), index_at_first);
  EXPECT_EQ(changes_outside_zorv(fx), "");

  // The same work, taken again with nothing staged: its earlier staging
  // does not come back with it.
  ASSERT_EQ(restore_to(fx, capture), "restored");
  git(fx, {"reset", "-q"});
  // The project's own `.zorv` entries are put back by every restore.
  const auto staged_outside_zorv = [&] { return git(fx, {"ls-files", "--stage", "--", ".", ":!.zorv"}); };
  const std::string unstaged = staged_outside_zorv();
  ASSERT_EQ(restore_to(fx, first), "restored");
  ASSERT_EQ(restore_to(fx, capture), "restored");
  EXPECT_EQ(staged_outside_zorv(), unstaged) << "the user had unstaged it";
}

// The program's own attribute rules live in the repository's
// info/attributes: the project's .gitattributes keeps its bytes, endings
// and kind, no checkpoint (so no published branch) holds a line the program
// added, and the rules still hold in the worktree. A block an older version
// wrote into the file is taken out by the next checkpoint.
TEST(WorktreeFidelity, TheProgramsAttributeRulesStayOutOfTheProjectsFiles) {
  const std::string own = "# caf\xe9 (Latin-1)\r\n*.bin binary\r\n";
  CheckpointRemote fx([&](testing::RepoBuilder& repo) {
    repo.write(".gitattributes", own);
    repo.commit("attributes");
  });
  fx.write("a.txt", "one\n");
  const std::string first = save_checkpoint(fx, "one");
  EXPECT_EQ(testing::read_file(fx.worktree / ".gitattributes"), own);
  EXPECT_EQ(git(fx, {"show", first + ":.gitattributes"}), own);
  EXPECT_EQ(git(fx, {"check-attr", "merge", "--", ".zorv/notes"}), ".zorv/notes: merge: ours\n");

  const std::string older = own + "\r\n" + "# === Quaverlin: do not edit ===\r\n.zorv/* -diff\r\n" +
                            ".zorv/* linguist-vendored=true\r\n.zorv/* merge=ours\r\n# === end Quaverlin ===\r\n";
  fx.write(".gitattributes", older);
  fx.write("a.txt", "two\n");
  const std::string second = save_checkpoint(fx, "two");
  EXPECT_EQ(git(fx, {"show", second + ":.gitattributes"}), own);

  // A link into the worktree stays a link, its target as the project wrote it.
  fs::remove(fx.worktree / ".gitattributes");
  fx.write("config/attributes", "*.bin binary\n");
  fs::create_symlink("config/attributes", fx.worktree / ".gitattributes");
  save_checkpoint(fx, "linked");
  EXPECT_TRUE(fs::is_symlink(fx.worktree / ".gitattributes"));
  EXPECT_EQ(testing::read_file(fx.worktree / "config" / "attributes"), "*.bin binary\n");
}

// What `git checkout` of a commit gives in a fresh clone of the project.
Snapshot git_checkout_of(CheckpointRemote& fx, const std::string& commit, const fs::path& into) {
  testing::run_git(into.parent_path(), {"clone", "--quiet", "--shared", "--no-checkout", fx.bare.string(), into.string()});
  testing::run_git(into, {"checkout", "--quiet", "--detach", commit});
  Snapshot out = snapshot_of(into);
  return out;
}

// A path whose kind changes between two checkpoints (a link that must
// become a file again, a `.gitattributes` replaced by a link, a file that
// must become a link) is replaced, never written through: the restore gives
// what `git checkout` gives, and the session's line moves.
TEST(WorktreeFidelity, ARestoreReplacesPathsWhoseKindChanged) {
  struct Case {
    const char* name;
    std::function<void(CheckpointRemote&)> at_first;
    std::function<void(CheckpointRemote&)> at_second;
  };
  auto link = [](const char* target, const char* path) {
    return [=](CheckpointRemote& fx) {
      fs::remove(fx.worktree / path);
      fs::create_symlink(target, fx.worktree / path);
    };
  };
  auto file = [](const char* path, const char* bytes) {
    return [=](CheckpointRemote& fx) {
      fs::remove(fx.worktree / path);
      fx.write(path, bytes);
    };
  };
  const std::vector<Case> cases = {
      {"a link becomes a file", file("L", "file bytes\n"), link("a.txt", "L")},
      {"a linked .gitattributes becomes a file", file("config/attributes", "*.bin binary\n"),
       link("config/attributes", ".gitattributes")},
      {"a file becomes a link", link("a.txt", "L"), file("L", "now a file\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir scratch;
    CheckpointRemote fx(seed_project);
    fx.write("a.txt", "one\n");
    c.at_first(fx);
    const std::string first = save_checkpoint(fx, "first");
    c.at_second(fx);
    fx.write("a.txt", "two\n");
    const std::string second = save_checkpoint(fx, "second");
    json::Value reply;
    ASSERT_EQ(restore_to(fx, first, &reply), "restored") << text(reply);
    Snapshot restored = snapshot_of(fx.worktree);
    Snapshot reference = git_checkout_of(fx, first, scratch.path() / "clone");
    restored.erase(".zorv");
    for (auto it = restored.begin(); it != restored.end();) it = it->first.starts_with(".zorv/") ? restored.erase(it) : std::next(it);
    EXPECT_EQ(differences(reference, restored), "");
    EXPECT_EQ(git(fx, {"rev-parse", "HEAD"}), first + "\n");
    ASSERT_EQ(restore_to(fx, second), "restored");
    EXPECT_EQ(git(fx, {"rev-parse", "HEAD"}), second + "\n");
  }
}

// A git repository cloned inside the worktree (not ignored) is recorded as
// git records it: a 160000 entry naming the commit it stands on, said once
// in the answer; restores leave its files as `git checkout` does.
TEST(WorktreeFidelity, ANestedRepositoryIsRecordedByItsCommit) {
  CheckpointRemote fx(seed_project);
  fx.write("a.txt", "one\n");
  const std::string before = save_checkpoint(fx, "before the tool");
  const fs::path tool = fx.worktree / "vendor" / "tool";
  fs::create_directories(tool);
  testing::run_git(tool, {"init", "--quiet"});
  std::ofstream(tool / "tool.c") << "int main(void) { return 0; }\n";
  testing::run_git(tool, {"add", "tool.c"});
  testing::run_git(tool, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "--quiet", "-m", "tool"});
  std::string tool_head = testing::run_git(tool, {"rev-parse", "HEAD"});
  tool_head.pop_back();
  fx.write("b.txt", "bee\n");

  auto saved = fx.steps({CheckpointRemote::request("create_session_checkpoint", R"("title":"with the tool")")});
  const json::Value& reply = result_of(saved[0]);
  ASSERT_NE(reply.find("id"), nullptr) << text(saved[0]);
  const std::string with_tool = reply.find("id")->as_string();
  ASSERT_NE(reply.find("nested_repositories"), nullptr) << text(reply);
  EXPECT_EQ(text(*reply.find("nested_repositories")), R"(["vendor/tool"])");
  // What `git add -A` records for it.
  EXPECT_EQ(git(fx, {"ls-tree", with_tool, "--", "vendor/tool"}), "160000 commit " + tool_head + "\tvendor/tool\n");
  EXPECT_EQ(git(fx, {"ls-tree", "-r", "--name-only", with_tool, "--", "vendor"}), "vendor/tool\n");

  fx.write("b.txt", "bee two\n");
  auto again = fx.steps({CheckpointRemote::request("create_session_checkpoint", R"("title":"later")")});
  ASSERT_NE(result_of(again[0]).find("id"), nullptr) << text(again[0]);
  EXPECT_EQ(result_of(again[0]).find("nested_repositories"), nullptr) << text(again[0]);

  // The repository waits aside during a restore in the worktree's git
  // folder, which the agent can write: a link planted there under a name
  // it could guess takes it nowhere, and clears nothing where it points.
  testing::TempDir outside;
  fs::create_directories(outside.path() / "0");
  std::ofstream(outside.path() / "0" / "keep.txt") << "keep\n";
  std::string git_folder = testing::run_git(fx.worktree, {"rev-parse", "--absolute-git-dir"});
  git_folder.pop_back();
  fs::create_symlink(outside.path(), fs::path(git_folder) / "quaverlin-nested");

  ASSERT_EQ(restore_to(fx, before), "restored");
  EXPECT_EQ(testing::read_file(tool / "tool.c"), "int main(void) { return 0; }\n");
  ASSERT_EQ(restore_to(fx, with_tool), "restored");
  EXPECT_EQ(testing::run_git(tool, {"rev-parse", "HEAD"}), tool_head + "\n");
  EXPECT_EQ(testing::read_file(fx.worktree / "b.txt"), "bee\n");
  EXPECT_EQ(testing::read_file(outside.path() / "0" / "keep.txt"), "keep\n");
  for (const auto& entry : fs::directory_iterator(git_folder)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("quaverlin-nested-")) << "left behind: " << entry.path();
  }
}

// The work a restore set aside (its "wip" capture) is one of the session's
// checkpoints: it merges, forks, and once restored the timeline marks it.
TEST(WorktreeFidelity, TheWorkARestoreSetAsideMergesForksAndIsMarkedWhenRestored) {
  CheckpointRemote fx(seed_project);
  fx.write("a.txt", "one\n");
  const std::string first = save_checkpoint(fx, "one");
  fx.write("b.txt", "bee\n");
  save_checkpoint(fx, "two");
  fx.write("c.txt", "unsaved\n");
  ASSERT_EQ(restore_to(fx, first), "restored");
  const std::string wip =
      project_commands::git_out(fx.bare, {"for-each-ref", "--format=%(objectname)", "refs/quaverlin/wip/" + fx.sid + "/"});
  ASSERT_EQ(wip.size(), 40U) << wip;
  fx.write("a.txt", "one, edited on the new line\n");
  const std::string tip = save_checkpoint(fx, "three");

  const std::string source = R"("source_checkpoint_id":)" + json_string(wip);
  auto merged = fx.steps({
      CheckpointRemote::request("prepare_session_merge", source),
      CheckpointRemote::request("create_session_merge_checkpoint",
                                source + R"(,"expected_target_checkpoint_id":)" + json_string(tip) +
                                    R"(,"title":"bring the set-aside work back")"),
      R"({"op":"request","conn":"a","command":"fork_session_from_checkpoint","params":{"session_id":)" +
          json_string(kSessionId) + R"(,"checkpoint_id":)" + json_string(wip) + "}}",
  });
  const auto& prepared = result_of(merged[0]);
  EXPECT_EQ(text(*prepared.find("conflictPaths")), "[]") << text(prepared);
  const std::string merge = result_of(merged[1]).find("id")->as_string();
  EXPECT_EQ(git(fx, {"show", merge + ":c.txt"}), "unsaved\n");
  EXPECT_EQ(git(fx, {"show", merge + ":b.txt"}), "bee\n");
  EXPECT_EQ(git(fx, {"show", merge + ":a.txt"}), "one, edited on the new line\n");
  const auto* forked = result_of(merged[2]).find("id");
  ASSERT_NE(forked, nullptr) << text(merged[2]);

  ASSERT_EQ(restore_to(fx, wip), "restored");
  EXPECT_EQ(testing::read_file(fx.worktree / "c.txt"), "unsaved\n");
  auto after = fx.steps({CheckpointRemote::request("get_session_transactional_state"),
                         CheckpointRemote::request("list_session_checkpoints")});
  EXPECT_EQ(result_of(after[0]).find("current_checkpoint_id")->as_string(), wip)
      << "first " << first << " tip " << tip << " merge " << merge << " list " << text(result_of(after[1]));
  EXPECT_NE(text(result_of(after[1])).find(wip), std::string::npos) << "the restored capture is still listed";
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
