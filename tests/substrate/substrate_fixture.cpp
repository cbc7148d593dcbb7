/*
 * Builds real git repositories in a temporary folder and puts them into the states that tests need
 * by running git itself. The constructor pushes a seed repository to a bare origin and clones that
 * into the home folder; the project's other methods work on this bare clone and on the worktrees
 * registered in it. Checkpoints, teammate imports and re-registered worktrees take the short id
 * that create_session returns, so a session comes first. The free functions stand in for other
 * devices, read and write files byte for byte, and stop an operation in the middle of a write.
 */
#include "substrate/substrate_fixture.hpp"

#include <atomic>

#include <fstream>
#include <sstream>

#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/session_create.hpp"
#include "substrate/worktree/materialize.hpp"
#include "support/git_fsck.hpp"

namespace quaverlin::substrate::testing {

namespace fs = std::filesystem;

SubstrateProject::SubstrateProject(const std::string& origin_url) {
  quaverlin::testing::isolate_git_configuration();
  // Our own git runs in these repositories are the application's, as the
  // shim would mark them.
  ::setenv("QUAVERLIN_GIT_SHIM_INVOKED", "1", 1);
  origin = temp / "origin" / "project.git";
  home = temp / "home";
  bare = home / "repos" / "project.git";
  auto seed = RepoBuilder::init(temp / "seed");
  seed.commit_file("README.md", "hello\n", "initial");
  seed.commit_file("src/main.c", "int main() { return 0; }\n", "code");
  RepoBuilder::init_bare(origin);
  seed.add_remote("origin", origin.string());
  seed.git({"push", "origin", "main"});
  fs::create_directories(bare.parent_path());
  // The clone copies what origin holds at this moment, so the seed is pushed before it. The "--"
  // keeps a URL that begins with a dash from being read as an option.
  run_git(temp.path(), {"clone", "--bare", "--", origin_url.empty() ? origin.string() : origin_url, bare.string()});
  // A bare clone gets no fetch refspec by itself. With this one, the fetch below creates
  // refs/remotes/origin/main and leaves the clone's own refs/heads alone.
  run_git(bare, {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
  run_git(bare, {"fetch", "origin"});
}

std::string SubstrateProject::git(const std::vector<std::string>& args) const { return run_git(bare, args); }

void SubstrateProject::expect_fsck_clean() const { expect_fsck_clean_at(bare); }

std::vector<std::string> fsck_problems(const fs::path& repository) {
  return quaverlin::testing::git_fsck_problems(repository);
}

void expect_fsck_clean_at(const fs::path& repository) {
  for (const auto& problem : fsck_problems(repository)) ADD_FAILURE() << "git fsck --strict: " << problem;
}

std::string SubstrateProject::save_checkpoint(const std::string& sid, const std::string& text) const {
  write_file(worktree(sid) / "a.txt", text);
  checkpoint::CheckpointRequest request;
  request.worktree = worktree(sid);
  request.session_id = sid;
  request.title = text;
  return checkpoint::substrate_create_checkpoint(request).value().id;
}

std::pair<std::string, std::string> SubstrateProject::import_teammate_commit(const std::string& sid,
                                                                             const std::string& file,
                                                                             const std::string& text) const {
  const auto line = [&] {
    // The full ref name the worktree's HEAD points at, without the newline git prints after it.
    auto name = run_git(worktree(sid), {"symbolic-ref", "HEAD"});
    return name.substr(0, name.find('\n'));
  }();
  const auto hex = [](std::string out) { return out.substr(0, 40); };
  const std::string tip = hex(git({"rev-parse", line}));
  const std::string blob = hex(run_git(bare, {"hash-object", "-w", "--stdin"}, text));
  // The new tree is the tip's top-level listing plus one entry, so subfolders carry over as they
  // are. `file` has to be a plain name without a slash, as mktree takes one level at a time.
  const std::string tree =
      hex(run_git(bare, {"mktree"}, git({"ls-tree", tip}) + "100644 blob " + blob + "\t" + file + "\n"));
  const std::string commit = hex(git({"commit-tree", tree, "-p", tip, "-m", "teammate adds " + file}));
  const std::string imported =
      hex(git({"commit-tree", tree, "-p", tip, "-p", commit, "-m",
               "teammate adds " + file + "\n\nQuaverlin-Kind: external\nQuaverlin-Imported-From-Oid: " + commit}));
  // Passing `tip` as the old value makes git refuse the move if the line has changed since it was
  // read. Only the ref moves: the worktree's files and index stay as they were.
  git({"update-ref", line, imported, tip});
  return {commit, imported};
}

void SubstrateProject::register_worktree_at(const std::string& sid, const std::string& other) const {
  // Git finds a linked worktree through this file, which holds the path of the .git file inside
  // it.
  write_file(bare / "worktrees" / sid / "gitdir", (worktree(other) / ".git").string() + "\n");
  write_file(bare / "worktrees" / other / "HEAD", read_file(bare / "worktrees" / sid / "HEAD"));
}

// Failures are recorded without ending the test. The result is empty if the session could not be
// created, but the short id still comes back when only its worktree failed.
std::string SubstrateProject::create_session(const std::string& session_id) const {
  SubstrateCreateRequest request;
  request.session_id = session_id;
  request.branch_name = "main";
  request.title = "A session";
  auto created = create_substrate_session(bare, request);
  EXPECT_TRUE(created) << (created ? "" : created.error().message);
  if (!created) return {};
  auto wt = worktree::ensure_session_worktree(bare, home, created->short_sid);
  EXPECT_TRUE(wt) << (wt ? "" : wt.error().message);
  return created->short_sid;
}

Device clone_device(const fs::path& home, const std::string& url) {
  Device device{home, home / "repos" / "project.git"};
  // This also creates `home`, which the clone below runs in.
  fs::create_directories(device.bare.parent_path());
  run_git(home, {"clone", "--bare", "--", url, device.bare.string()});
  run_git(device.bare, {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
  run_git(device.bare, {"fetch", "origin"});
  return device;
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A missing file reads as an empty string, so a test that must tell the two apart checks for
// existence as well.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path recording_file(const std::filesystem::path& folder, std::string_view text) {
  static std::atomic<int> counter{0};
  const auto file = folder / ("captured-" + std::to_string(++counter) + ".cast");
  write_file(file, text);
  return file;
}

std::optional<std::string> ref_tip(const std::filesystem::path& repo, const std::string& ref) {
  // A ref that isn't there gives empty output here rather than a failed command, which the length
  // check turns into nullopt.
  const std::string listed = run_git(repo, {"for-each-ref", "--format=%(objectname)", ref});
  if (listed.size() < 40) return std::nullopt;
  return listed.substr(0, 40);
}

std::string commit_onto_ref(const std::filesystem::path& origin, const std::string& ref, const std::string& tip) {
  const std::string tree = run_git(origin, {"rev-parse", tip + "^{tree}"}).substr(0, 40);
  const std::string commit = run_git(origin, {"commit-tree", tree, "-p", tip, "-m", "from another device"}).substr(0, 40);
  // No old value is given, so the ref moves to the new commit even if it was not at `tip`.
  run_git(origin, {"update-ref", ref, commit});
  return commit;
}

std::string push_onto_main(const std::string& origin, const std::filesystem::path& clone_dir,
                           const std::map<std::string, std::string>& files, const std::string& message) {
  auto upstream = RepoBuilder::clone(origin, clone_dir);
  for (const auto& [path, text] : files) upstream.write(path, text);
  const std::string commit = upstream.commit(message);
  upstream.git({"push", "--quiet", "origin", "main"});
  return commit;
}

bool killed_while_writing(const fs::path& path, const std::function<void()>& operation) {
  fs::create_directories(path.parent_path());
  // Fails if something already stands at `path`, and the result is then false without running the
  // operation.
  if (::mkfifo(path.c_str(), 0644) != 0) return false;
  // Opened for reading first: the writer's open does not wait, its writes do.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) return false;
  (void)::fcntl(reader, F_SETPIPE_SZ, 4096);
  // The kernel may grant another size than the one asked for, so the real capacity is read back.
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
  const pid_t child = ::fork();
  // The child leaves through _exit, so it runs none of the exit handlers inherited from the test
  // process.
  if (child == 0) {
    operation();
    ::_exit(0);
  }
  bool reached = false;
  int status = 0;
  while (child > 0) {
    int queued = 0;
    // Nothing is ever read from the pipe, so queued bytes only grow. At a capacity of 4096, a
    // write of 10000 bytes stops with 4096 queued, and the child is killed there.
    if (::ioctl(reader, FIONREAD, &queued) == 0 && queued >= capacity) {
      reached = true;
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    if (::waitpid(child, &status, WNOHANG) == child) break;
    ::usleep(1000);
  }
  ::close(reader);
  return reached;
}

}  // namespace quaverlin::substrate::testing
