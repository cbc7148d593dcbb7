// The guard hook for a user whose own git configuration names one hooks
// folder for all of their repositories: the guard belongs to the program's
// bare repository and never lands in that folder.
#include "substrate/guard_hook.hpp"

#include <sys/stat.h>

#include <functional>

#include "environment/credentials.hpp"
#include "platform/process.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/session_create.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::substrate {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_git;
using testing::SubstrateProject;
using testing::write_file;

constexpr std::string_view kUserHook = "#!/bin/sh\n# the user's own\nexit 0\n";

// The user's home, whose ~/.gitconfig sets core.hooksPath to ~/hooks with
// a reference-transaction hook of theirs in it; libgit2 reads its global
// config from there while this lives.
struct UserWithHooksFolder {
  fs::path home;
  std::string saved_search_path;

  explicit UserWithHooksFolder(const fs::path& at) : home(at) {
    write_file(home / ".gitconfig", "[core]\n\thooksPath = ~/hooks\n");
    write_file(hook(), kUserHook);
    ::chmod(hook().c_str(), 0755);
    git_buf saved = GIT_BUF_INIT;
    git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, &saved);
    saved_search_path.assign(saved.ptr, saved.size);
    git_buf_dispose(&saved);
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home.c_str());
  }
  ~UserWithHooksFolder() {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, saved_search_path.c_str());
  }
  UserWithHooksFolder(const UserWithHooksFolder&) = delete;
  UserWithHooksFolder& operator=(const UserWithHooksFolder&) = delete;

  [[nodiscard]] fs::path hook() const { return home / "hooks" / "reference-transaction"; }

  // The user's own `git commit` in a repository of theirs, outside the
  // program and its shim: its exit code and standard error.
  [[nodiscard]] std::pair<int, std::string> commit_elsewhere(const fs::path& folder) const {
    fs::create_directories(folder);
    std::pair<int, std::string> last{0, ""};
    for (std::vector<std::string> args :
         {std::vector<std::string>{"init", "-q"},
          std::vector<std::string>{"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-q",
                                   "--allow-empty", "-m", "mine"}}) {
      platform::ProcessSpec spec;
      spec.program = "git";
      spec.args = std::move(args);
      spec.cwd = folder;
      spec.env["HOME"] = home.string();
      spec.env_remove = {"QUAVERLIN_GIT_SHIM_INVOKED"};
      auto out = platform::run_process(spec);
      if (!out) return {-1, out.error().display()};
      last = {out->exit_code.value_or(-1), out->stderr_text};
      if (last.first != 0) return last;
    }
    return last;
  }
};

TEST(GuardHook, AUsersGlobalHooksFolderIsLeftAloneByFetchesAndNewSessions) {
  const environment::ForgeTokenLookup no_tokens = environment::account_token(std::nullopt);
  const std::vector<std::pair<std::string, std::function<void(const SubstrateProject&)>>> paths = {
      {"fetch",
       [&](const SubstrateProject& p) { ASSERT_TRUE(fetch_substrate_refs(p.bare, p.origin.string(), no_tokens)); }},
      {"new session",
       [](const SubstrateProject& p) {
         SubstrateCreateRequest request;
         request.session_id = "s-guard";
         request.branch_name = "main";
         ASSERT_TRUE(create_substrate_session(p.bare, request));
       }},
  };
  for (const auto& [name, run] : paths) {
    SCOPED_TRACE(name);
    SubstrateProject project;
    const UserWithHooksFolder user(project.temp / "user");
    run(project);
    EXPECT_EQ(read_file(user.hook()), kUserHook);
    const auto [code, err] = user.commit_elsewhere(project.temp / "other");
    EXPECT_EQ(code, 0) << err;
    // The program's own repository still gets its guard, in its own folder.
    EXPECT_EQ(read_file(project.bare / "hooks" / "reference-transaction"), kReferenceTransactionHook);
  }
}

TEST(GuardHook, ItIsWrittenOnlyInsideABareRepositorysOwnGitFolder) {
  struct Case {
    std::string name;
    std::function<void(const SubstrateProject&, const fs::path& outside)> arrange;
    // Where the guard lands, relative to the bare repository; none when it is refused.
    std::optional<fs::path> written;
  };
  const std::vector<Case> cases = {
      {"local setting naming a folder outside",
       [](const SubstrateProject& p, const fs::path& outside) {
         run_git(p.bare, {"config", "core.hooksPath", outside.string()});
       },
       std::nullopt},
      {"local setting naming a folder inside",
       [](const SubstrateProject& p, const fs::path&) { run_git(p.bare, {"config", "core.hooksPath", "guarded"}); },
       fs::path("guarded")},
      {"hooks folder linked to one outside",
       [](const SubstrateProject& p, const fs::path& outside) {
         fs::remove_all(p.bare / "hooks");
         fs::create_directory_symlink(outside, p.bare / "hooks");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubstrateProject project;
    const UserWithHooksFolder user(project.temp / "user");
    const fs::path outside = user.home / "hooks";
    c.arrange(project, outside);
    auto installed = install_reference_transaction_hook(project.bare);
    EXPECT_EQ(installed.has_value(), c.written.has_value()) << (installed ? "" : installed.error().display());
    if (c.written) {
      EXPECT_EQ(read_file(project.bare / *c.written / "reference-transaction"), kReferenceTransactionHook);
    }
    EXPECT_EQ(read_file(user.hook()), kUserHook);
    EXPECT_FALSE(fs::exists(outside / "reference-transaction.zorv-tmp"));
  }

  // A repository with a work tree is a user's checkout, where their own git
  // commands must keep working: no guard there, nor a stray file.
  SubstrateProject project;
  const UserWithHooksFolder user(project.temp / "user");
  const auto checkout = testing::RepoBuilder::init(project.temp / "checkout");
  auto installed = install_reference_transaction_hook(checkout.path());
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_FALSE(*installed);
  EXPECT_FALSE(fs::exists(checkout.path() / "hooks"));
  EXPECT_FALSE(fs::exists(checkout.path() / ".git" / "hooks" / "reference-transaction"));
  EXPECT_EQ(read_file(user.hook()), kUserHook);
}

}  // namespace
}  // namespace quaverlin::substrate
