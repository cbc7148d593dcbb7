// Import and clone over the web remote: the user's folder is never changed,
// every clone URL form maps to one repository folder (or is refused before
// anything is made), and a clone killed mid-transfer never blocks the next.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "db/startup.hpp"
#include "files/atomic_write.hpp"
#include "files/read_file.hpp"
#include "platform/child_process.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/clone.hpp"
#include "runtime/runtime.hpp"
#include "support/recording_http_server.hpp"

namespace quaverlin::project_commands {
namespace {

namespace fs = std::filesystem;
using web_remote::json_string;

std::string request(const std::string& command, const std::string& params) {
  return R"({"op":"request","conn":"a","command":")" + command + R"(","params":)" + params + "}";
}

std::string import_step(const fs::path& folder) {
  return request("import_project", R"({"request":{"path":)" + json_string(folder.string()) + "}}");
}

std::string clone_step(const std::string& url, const std::string& owner, const std::string& name) {
  return request("clone_repository", R"({"clone_url":)" + json_string(url) + R"(,"owner":)" + json_string(owner) +
                                         R"(,"repo_name":)" + json_string(name) + "}");
}

// Every entry below `folder` (".git" included): its kind, mode and bytes or
// link target. Equal maps mean nothing was changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto status = entry.symlink_status();
    std::string state = std::to_string(static_cast<unsigned>(status.permissions())) + ":";
    if (fs::is_symlink(status)) {
      state += "link:" + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(status)) {
      state += "file:" + files::read_file(entry.path()).value_or("<unreadable>");
    } else {
      state += "dir";
    }
    out[fs::relative(entry.path(), folder).string()] = std::move(state);
  }
  return out;
}

std::vector<std::string> listed_ids(const json::Value& result) {
  std::vector<std::string> ids;
  for (const auto& project : result.as_array()) ids.push_back(project.find("id")->as_string());
  return ids;
}

TEST(ImportFolder, CopiesTheFolderIntoTheProjectsRepositoryAndLeavesEveryByteOfItAsItWas) {
  ProjectRemote fx;
  // Origin is a path on this machine, as for a repository shared on disk.
  const auto origin = fx.root() / "shared" / "team" / "app.git";
  auto seed = testing::RepoBuilder::init(fx.root() / "seed");
  seed.commit_file("README.md", "hello\n", "first");
  testing::run_git(fx.root(), {"clone", "--quiet", "--bare", "--", seed.path().string(), origin.string()});
  auto work = testing::RepoBuilder::clone(origin.string(), fx.root() / "work" / "app");
  work.commit_file("src/main.cpp", "int main() {}\n", "local work");
  ASSERT_TRUE(files::write_file_atomic(work.path() / "notes.txt", "not committed\n"));
  const std::string head = git_out(work.path() / ".git", {"rev-parse", "HEAD"});
  const auto before = snapshot(work.path());

  auto results = fx.run(import_step(work.path()) + "," + request("list_projects", "{}")).as_array();
  const auto* project = results.at(1).find("result");
  ASSERT_NE(project, nullptr) << text(results.at(1));

  EXPECT_EQ(snapshot(work.path()), before) << "the user's folder was changed";
  const auto bare = fx.root() / "repos" / "team" / "app";
  EXPECT_EQ(project->find("path")->as_string(), bare.string());
  EXPECT_EQ(project->find("clone_url")->as_string(), origin.string());
  EXPECT_EQ(git_out(bare, {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git_out(bare, {"rev-parse", "main"}), head);
  EXPECT_EQ(git_out(bare, {"remote", "get-url", "origin"}), origin.string());
  EXPECT_NE(git_out(origin, {"rev-parse", "main"}), head) << "nothing goes to origin unless the user asks for it";
  const auto ids = listed_ids(*results.at(2).find("result"));
  EXPECT_NE(std::find(ids.begin(), ids.end(), project->find("id")->as_string()), ids.end()) << "not listed";
}

TEST(ImportFolder, AFolderWithoutOriginSaysWhatItNeedsAndMakesNothing) {
  ProjectRemote fx;
  auto work = testing::RepoBuilder::init(fx.root() / "work" / "solo");
  work.commit_file("a.txt", "a\n", "a");
  const auto before = snapshot(work.path());
  auto results = fx.run(import_step(work.path())).as_array();
  const auto* error = results.at(1).find("error");
  ASSERT_NE(error, nullptr) << text(results.at(1));
  EXPECT_NE(error->as_string().find("has no remote \"origin\""), std::string::npos) << error->as_string();
  EXPECT_NE(error->as_string().find("git remote add origin"), std::string::npos) << error->as_string();
  EXPECT_EQ(snapshot(work.path()), before);
  EXPECT_FALSE(fs::exists(fx.root() / "repos"));
}

// An origin written relative to the folder names the same repository once the
// project lives elsewhere.
TEST(ImportFolder, ARelativeOriginIsKeptAsTheRepositoryItNames) {
  ProjectRemote fx;
  auto seed = testing::RepoBuilder::init(fx.root() / "seed");
  seed.commit_file("README.md", "hello\n", "first");
  const auto origin = fx.root() / "shared" / "team" / "lib.git";
  testing::run_git(fx.root(), {"clone", "--quiet", "--bare", "--", seed.path().string(), origin.string()});
  auto work = testing::RepoBuilder::clone(origin.string(), fx.root() / "work" / "lib");
  work.git({"remote", "set-url", "--", "origin", "../../shared/team/lib.git"});
  auto results = fx.run(import_step(work.path())).as_array();
  const auto* project = results.at(1).find("result");
  ASSERT_NE(project, nullptr) << text(results.at(1));
  EXPECT_EQ(project->find("clone_url")->as_string(), origin.string());
  EXPECT_EQ(project->find("path")->as_string(), (fx.root() / "repos" / "team" / "lib").string());
}

// Clone URL of every form: the folder it maps to, and whether the project is
// then listed. A URL that maps to nothing is refused and leaves nothing.
TEST(CloneUrlMapping, EveryFormClonesIntoItsOwnerAndNameAndIsListedOrIsRefusedLeavingNothing) {
  ProjectRemote fx;
  fx.add_origin_repo("acme/widget");
  const auto local = fx.root() / "disk" / "team" / "tool.git";
  testing::run_git(fx.root(), {"clone", "--quiet", "--bare", "--", fx.origin_repo("acme/widget").string(),
                               local.string()});
  const auto other = fx.root() / "disk" / "crew" / "kit";
  testing::run_git(fx.root(), {"clone", "--quiet", "--bare", "--", fx.origin_repo("acme/widget").string(),
                               other.string()});

  struct Case {
    std::string url;
    std::optional<fs::path> folder;  // none: refused
    std::string refusal = "must name an owner and a repository";
  };
  const std::vector<Case> cases{
      {fx.origin->url("acme/widget.git"), fx.root() / "repos" / "acme" / "widget"},
      {"file://" + local.string(), fx.root() / "repos" / "team" / "tool"},
      {other.string() + "/", fx.root() / "repos" / "crew" / "kit"},
      {"https://example.invalid/lonely.git", std::nullopt},
      {"file://relative/x", std::nullopt},
      {"ext::sh -c touch% /tmp/pwned", std::nullopt},
      // Maps, but the transfer fails: the folders made for it go again.
      {fx.origin->url("ghost/missing.git"), std::nullopt, "there is no repository at"},
  };
  for (const auto& c : cases) {
    auto results = fx.run(clone_step(c.url, "o", "n") + "," + request("list_projects", "{}")).as_array();
    if (!c.folder) {
      const auto* error = results.at(1).find("error");
      ASSERT_NE(error, nullptr) << c.url << ": " << text(results.at(1));
      EXPECT_NE(error->as_string().find(c.refusal), std::string::npos) << error->as_string();
      continue;
    }
    const auto* project = results.at(1).find("result");
    ASSERT_NE(project, nullptr) << c.url << ": " << text(results.at(1));
    EXPECT_EQ(project->find("path")->as_string(), c.folder->string()) << c.url;
    EXPECT_EQ(git_out(*c.folder, {"log", "-1", "--format=%s", "main"}), "first") << c.url;
    const auto ids = listed_ids(*results.at(2).find("result"));
    EXPECT_NE(std::find(ids.begin(), ids.end(), project->find("id")->as_string()), ids.end()) << c.url << " not listed";
  }
  std::vector<std::string> made;
  for (auto it = fs::recursive_directory_iterator(fx.root() / "repos"); it != fs::recursive_directory_iterator(); ++it) {
    if (it.depth() == 1) it.disable_recursion_pending();
    made.push_back(fs::relative(it->path(), fx.root() / "repos").string());
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"acme", "acme/widget", "crew", "crew/kit", "team", "team/tool"}));
}

// Two URLs can name one folder (another host, another local folder with the
// same last two names): the second never takes the first one's repository.
TEST(CloneUrlMapping, AFolderHoldingAnotherUrlsRepositoryIsNeverTakenOver) {
  ProjectRemote fx;
  fx.add_origin_repo("acme/widget");
  auto seed = testing::RepoBuilder::init(fx.root() / "other-seed");
  seed.commit_file("other.txt", "another project\n", "other");
  const fs::path other = fx.root() / "disk" / "acme" / "widget";
  testing::run_git(fx.root(), {"clone", "--quiet", "--bare", "--", seed.path().string(), other.string()});
  auto results = fx.run(clone_step(fx.origin->url("acme/widget.git"), "acme", "widget") + "," +
                        clone_step(other.string(), "acme", "widget") + "," + request("list_projects", "{}"))
                     .as_array();
  ASSERT_NE(results.at(1).find("result"), nullptr) << text(results.at(1));
  const auto* error = results.at(2).find("error");
  ASSERT_NE(error, nullptr) << text(results.at(2));
  EXPECT_NE(error->as_string().find("already holds the repository of " + fx.origin->url("acme/widget.git")),
            std::string::npos)
      << error->as_string();
  std::size_t holding = 0;
  for (const auto& listed : results.at(3).find("result")->as_array()) {
    holding += listed.find("path")->as_string() == (fx.root() / "repos" / "acme" / "widget").string() ? 1 : 0;
  }
  EXPECT_EQ(holding, 1U);
  EXPECT_EQ(git_out(fx.root() / "repos" / "acme" / "widget", {"log", "-1", "--format=%s", "main"}), "first");
}

// A repository on this machine with its files checked out takes no push, so
// it can never be a project's origin: a clone of it, or an import of a
// folder whose origin it is, is refused before anything is made, saying how
// to make the bare repository that can be.
TEST(CloneUrlMapping, AWorkingFolderOnThisMachineIsRefusedAsOriginBeforeAnythingIsMade) {
  ProjectRemote fx;
  auto team = testing::RepoBuilder::init(fx.root() / "disk" / "acme" / "my app");
  team.commit_file("README.md", "hello\n", "first");
  const std::string top = team.path().string();
  const auto team_before = snapshot(team.path());
  auto work = testing::RepoBuilder::clone(top, fx.root() / "work" / "app");
  work.commit_file("b.txt", "b\n", "local work");
  struct Case {
    const char* label;
    std::string step;
    std::string refused;
  };
  const std::vector<Case> cases{
      {"a path", clone_step(top, "acme", "app"), "Clone failed: " + top + " is a working folder"},
      {"a path with a slash", clone_step(top + "/", "acme", "app"), "Clone failed: " + top + "/ is a working folder"},
      {"a file URL", clone_step("file://" + fx.root().string() + "/disk/acme/my%20app", "acme", "app"),
       "Clone failed: " + top + " is a working folder"},
      {"an imported folder's origin", import_step(work.path()),
       "Import failed: the origin of " + work.path().string() + " cannot be used: " + top + " is a working folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto work_before = snapshot(work.path());
    auto results = fx.run(c.step + "," + request("list_projects", "{}")).as_array();
    const auto* error = results.at(1).find("error");
    ASSERT_NE(error, nullptr) << text(results.at(1));
    const std::string said = error->as_string();
    EXPECT_NE(said.find(c.refused), std::string::npos) << said;
    EXPECT_NE(said.find("origin must be a bare repository"), std::string::npos) << said;
    EXPECT_NE(said.find("git clone --bare " + top + " " + top + ".git"), std::string::npos) << said;
    EXPECT_TRUE(results.at(2).find("result")->as_array().empty()) << text(results.at(2));
    EXPECT_FALSE(fs::exists(fx.root() / "repos"));
    EXPECT_EQ(snapshot(work.path()), work_before);
  }
  EXPECT_EQ(snapshot(team.path()), team_before);

  // The bare repository it says how to make is taken, as origin too.
  testing::run_git(fx.root(), {"clone", "--quiet", "--bare", "--", top, top + ".git"});
  work.git({"remote", "set-url", "--", "origin", top + ".git"});
  auto results = fx.run(import_step(work.path())).as_array();
  const auto* project = results.at(1).find("result");
  ASSERT_NE(project, nullptr) << text(results.at(1));
  EXPECT_EQ(project->find("path")->as_string(), (fx.root() / "repos" / "acme" / "my app").string());
}

// A smart-HTTP origin that advertises its refs, then never answers the
// request for the pack: a clone hangs mid-transfer until the test ends it.
class StalledOrigin {
 public:
  explicit StalledOrigin(const fs::path& repo)
      : advertisement_(testing::run_git(repo, {"upload-pack", "--stateless-rpc", "--advertise-refs", repo.string()})),
        server_([this](const testing::RecordedRequest& request) { return answer(request); }) {}
  ~StalledOrigin() { release(); }

  [[nodiscard]] std::string url(const std::string& path) const { return server_.url(path); }
  void wait_for_pack_request() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return pack_requested_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  testing::CannedReply answer(const testing::RecordedRequest& request) {
    if (request.target.find("info/refs") != std::string::npos) {
      testing::CannedReply reply{200, "001e# service=git-upload-pack\n0000" + advertisement_};
      reply.content_type = "application/x-git-upload-pack-advertisement";
      return reply;
    }
    std::unique_lock lock(mutex_);
    pack_requested_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return {500, "gone"};
  }

  std::string advertisement_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pack_requested_ = false;
  bool released_ = false;
  testing::RecordingHttpServer server_;
};

constexpr const char* kCloneUrlVariable = "QUAVERLIN_TEST_STALLED_CLONE_URL";
constexpr const char* kCloneFolderVariable = "QUAVERLIN_TEST_STALLED_CLONE_FOLDER";

// Disabled in ordinary runs; run as a process of its own by the test below,
// which kills it mid-transfer: a clone into the caller's clone folder, over
// the caller's database (both found through the caller's environment). A
// process of its own rather than a fork of the threaded test program, whose
// copy could wait forever on a lock another thread held at the fork.
TEST(DISABLED_StalledCloneHelper, ClonesUntilKilled) {
  const char* url = std::getenv(kCloneUrlVariable);
  const char* folder = std::getenv(kCloneFolderVariable);
  const char* data = std::getenv("QUAVERLIN_DATA_DIR");
  if (url == nullptr || folder == nullptr || data == nullptr) GTEST_SKIP() << "helper process only";
  runtime::Runtime runtime(runtime::RuntimeOptions{2, 8, {}});
  app::AppState state(runtime);
  auto db = db::initialize_database(data);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  state.db().publish(*db);
  auto config = state.settings()->current();
  config.repositories.clone_directory = folder;
  state.publish_settings(config);
  (void)projects::clone_repository(state, {url, "acme", "widget", std::nullopt});
  ::_exit(0);
}

TEST(CloneRepository, AKillMidTransferLeavesNothingThatBlocksOrBreaksTheNextClone) {
  ProjectRemote fx;
  fx.add_origin_repo("acme/widget");
  const std::string tip = git_out(fx.origin_repo("acme/widget"), {"rev-parse", "main"});
  StalledOrigin stalled(fx.origin_repo("acme/widget"));

  // The clone runs in a process of its own, killed while it waits for the
  // pack. Only the host differs between the two URLs, so both name one folder.
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  platform::ProcessSpec helper{
      .program = std::string(self, static_cast<std::size_t>(length)),
      .args = {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_StalledCloneHelper.*"}};
  helper.env[kCloneUrlVariable] = stalled.url("/acme/widget.git");
  helper.env[kCloneFolderVariable] = fx.state().settings()->current().repositories.clone_directory;
  auto child = platform::ChildProcess::spawn(helper, {.out = platform::Stdio::null(), .err = platform::Stdio::null()});
  ASSERT_TRUE(child.has_value()) << child.error().display();
  stalled.wait_for_pack_request();
  child->signal(SIGKILL);
  auto ended = child->wait();
  ASSERT_TRUE(ended.has_value()) << ended.error().display();
  stalled.release();

  auto results = fx.run(clone_step(fx.origin->url("acme/widget.git"), "acme", "widget")).as_array();
  const auto* project = results.at(1).find("result");
  ASSERT_NE(project, nullptr) << text(results.at(1));
  const auto target = fx.root() / "repos" / "acme" / "widget";
  EXPECT_EQ(git_out(target, {"rev-parse", "main"}), tip) << "the retry registered a partial clone";
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"widget"}) << "the killed clone's folder was left behind";
}

}  // namespace
}  // namespace quaverlin::project_commands
