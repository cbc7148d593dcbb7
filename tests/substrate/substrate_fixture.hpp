#pragma once
// A project as the substrate sees it: an origin repository, the project's
// bare clone in the home folder, and sessions with their worktrees in
// <home>/w/<sid>; all real git, checked with git itself.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::substrate::testing {

using quaverlin::testing::RepoBuilder;
using quaverlin::testing::TempDir;
using quaverlin::testing::run_git;

struct SubstrateProject {
  TempDir temp;
  std::filesystem::path origin;  // bare
  std::filesystem::path home;
  std::filesystem::path bare;

  // An origin with one commit on main, and the project's bare clone of it
  // (`origin_url` overrides where the clone comes from, e.g. over HTTP).
  explicit SubstrateProject(const std::string& origin_url = {});

  // The real git on the project's bare repository, let through the guard hook.
  std::string git(const std::vector<std::string>& args) const;
  // `git fsck --strict` of the bare repository is clean.
  void expect_fsck_clean() const;
  // Creates a session on main and its worktree; returns the short id.
  std::string create_session(const std::string& session_id) const;
  std::filesystem::path worktree(const std::string& sid) const { return home / "w" / sid; }
  // Points the session's git folder at the other session's folder as its
  // work tree, and the other's HEAD at this session's line, as an agent that
  // can write the repository's git folders may: the session's worktree then
  // opens onto the other folder, on this session's line.
  void register_worktree_at(const std::string& sid, const std::string& other) const;
  // A checkpoint of the session with `text` written to a.txt; returns its id.
  std::string save_checkpoint(const std::string& sid, const std::string& text) const;
  // A teammate's commit adding `file` on top of the session line's tip, and
  // the checkpoint an import makes of it (the teammate's commit as its second
  // parent), which becomes the line's tip. Returns both ids, the commit first.
  std::pair<std::string, std::string> import_teammate_commit(const std::string& sid, const std::string& file,
                                                             const std::string& text) const;
};

// Another device of the same user: its own home and bare clone of `url`.
struct Device {
  std::filesystem::path home;
  std::filesystem::path bare;
  std::filesystem::path worktree(const std::string& sid) const { return home / "w" / sid; }
};
Device clone_device(const std::filesystem::path& home, const std::string& url);

// A captured recording holding `text`: a file of its own in `folder`, as a
// terminal's capture leaves it.
std::filesystem::path recording_file(const std::filesystem::path& folder, std::string_view text);

// The problems `git fsck --strict` reports in a repository.
std::vector<std::string> fsck_problems(const std::filesystem::path& repository);
void expect_fsck_clean_at(const std::filesystem::path& repository);
void write_file(const std::filesystem::path& path, std::string_view content);

// What `ref` points at in `repo`, if it is there.
std::optional<std::string> ref_tip(const std::filesystem::path& repo, const std::string& ref);
// A checkpoint another device pushes onto `ref` of the bare `origin`, on
// top of `tip`; answers it.
std::string commit_onto_ref(const std::filesystem::path& origin, const std::string& ref, const std::string& tip);
// Origin's main gets one commit writing `files`, made in a clone of
// `origin` at `clone_dir`; answers it.
std::string push_onto_main(const std::string& origin, const std::filesystem::path& clone_dir,
                           const std::map<std::string, std::string>& files, const std::string& message);
std::string read_file(const std::filesystem::path& path);

// Runs `operation` in a child process that is killed while it writes the
// file `path`: a pipe nobody reads stands there, so a write of more than a
// page waits until the kill. False when the child ended without getting there.
bool killed_while_writing(const std::filesystem::path& path, const std::function<void()>& operation);

}  // namespace quaverlin::substrate::testing
