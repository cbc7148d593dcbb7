// get_library_source through the dispatcher: registries and the library's
// origin are local servers on 127.0.0.1, reached through the configurable
// registry addresses.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/library_source_tool.hpp"
#include "mcp_fixture.hpp"
#include "support/git_http_server.hpp"
#include "support/repo_builder.hpp"
#include "themes/static_http_server.hpp"

namespace quaverlin::mcp::testing {
namespace {

namespace fs = std::filesystem;

// One local server plays all five registries. Each address variable is set to a path named after
// itself, so the start of a recorded request path tells which registry was asked.
class LibrarySourceTool : public ::testing::Test {
 protected:
  LibrarySourceTool() {
    // The switch is a free function, not tied to this fixture, so the destructor turns it off
    // again for tests that run later in the same process.
    http_fetch::allow_loopback_http_for_testing(true);
    for (const auto* variable : {"QUAVERLIN_NPM_REGISTRY_URL", "QUAVERLIN_PYPI_URL", "QUAVERLIN_MAVEN_SEARCH_URL",
                                 "QUAVERLIN_NUGET_URL", "QUAVERLIN_RUBYGEMS_URL"}) {
      // The registry member is already constructed when this body runs, so its address can be put
      // into the variables here.
      registries_.set(variable, registry.url("/" + std::string(variable)));
    }
  }
  ~LibrarySourceTool() override { http_fetch::allow_loopback_http_for_testing(false); }

  // Calls go through the dispatcher as the fixture's session. Passing nullopt stands for a
  // tools/call without any arguments.
  JsonRpcResponse call(std::optional<json::Value> arguments) {
    return dispatch_tool_call("get_library_source", std::move(arguments), json::Value(3), f.state(), std::string(kSessionId));
  }
  json::Value args(const std::string& library, const std::string& version) {
    json::Object o;
    o.insert_or_assign("directory", f.worktree().string());
    o.insert_or_assign("library", library);
    o.insert_or_assign("version", version);
    return o;
  }

  // Members are destroyed in reverse order: the registry addresses go first, then the server they
  // point to, then the application state.
  McpFixture f;
  quaverlin::testing::StaticHttpServer registry;
  quaverlin::testing::ScopedEnv registries_;
};

TEST_F(LibrarySourceTool, AnswersTheCheckoutPathAndThenServesItFromTheCache) {
  auto work = quaverlin::testing::RepoBuilder::init(f.env_.root() / "lib-work");
  work.commit_file("index.js", "module.exports = 1;\n", "release");
  work.git({"tag", "2.0.0"});
  // The tool gets its source from a bare clone under "served", the folder the git server
  // publishes, so the tag made in the work repository must exist before this clone.
  quaverlin::testing::run_git(f.env_.root(), {"clone", "--quiet", "--bare", "--", work.path().string(),
                                              (f.env_.root() / "served" / "pkg.git").string()});
  // Held by pointer so that the test can shut the origin down halfway through.
  auto origin = std::make_unique<quaverlin::testing::GitHttpServer>(
      quaverlin::testing::GitHttpServerOptions{f.env_.root() / "served"});
  // The registry's metadata names the repository with a "git+" prefix before the URL, which the
  // tool has to strip before it can clone.
  registry.set("/QUAVERLIN_NPM_REGISTRY_URL/@scope/pkg",
               R"({"repository":{"url":"git+)" + origin->url("pkg.git") + R"("}})");

  auto answer = call(args("@scope/pkg", "2.0.0"));
  ASSERT_FALSE(answer.error) << answer.error->message;
  // A successful result leaves isError out altogether instead of setting it to false.
  ASSERT_EQ(answer.result->find("isError"), nullptr) << result_text(answer);
  // The library name becomes one folder: "@" turns into %40 and "/" into %2F, so "@scope/pkg" is
  // stored as "%40scope%2Fpkg" and its slash adds no extra level. The version is a folder below
  // it.
  const auto checkout = f.env_.data_dir() / "library-sources" / "Npm" / "%40scope%2Fpkg" / "2.0.0";
  EXPECT_EQ(result_text(answer), R"({"path":")" + checkout.string() + R"(","library":"@scope/pkg","version":"2.0.0"})");
  EXPECT_TRUE(fs::exists(checkout / "index.js"));

  // Registry and origin gone: the same answer from the cache.
  origin.reset();
  // With the metadata answering 404 and the origin destroyed, a second lookup could not succeed,
  // so an equal answer must come from the stored checkout.
  registry.set("/QUAVERLIN_NPM_REGISTRY_URL/@scope/pkg", "gone", 404);
  EXPECT_EQ(result_text(call(args("@scope/pkg", "2.0.0"))), result_text(answer));
}

// Two kinds of failure are kept apart. Arguments that cannot be read give a JSON-RPC error, while
// a lookup that fails after they were read gives an ordinary result marked isError, with the
// reason as its text.
TEST_F(LibrarySourceTool, FailuresAreToolResultsAfterTheArguments) {
  auto missing = call(args("ghost", "1.0"));
  ASSERT_FALSE(missing.error);
  EXPECT_NE(missing.result->find("isError"), nullptr);
  EXPECT_EQ(result_text(missing),
            "Failed to fetch library source: Could not find source repository for 'ghost'. The package registry does "
            "not contain a repository URL for this library.");
  EXPECT_EQ(call(std::nullopt).error->message, "Missing parameters");
  // The version is left out, so the arguments are an object but an incomplete one.
  json::Object partial;
  partial.insert_or_assign("directory", "/x");
  partial.insert_or_assign("library", "ghost");
  EXPECT_TRUE(call(json::Value(partial)).error->message.starts_with("Invalid parameters: "));
}

TEST_F(LibrarySourceTool, ManifestsAreReadInTheProjectFolderThatHoldsTheDirectory) {
  auto db = *f.state().db().get();
  // Neither this folder nor the ones below it are created on disk: a project is found by its path
  // even when the directory does not exist.
  const auto project = f.env_.root() / "my_app";
  ASSERT_TRUE(db::insert_project_row(db, db::CreateProject{"app", project.string()}));
  EXPECT_EQ(library_project_root(f.state(), (project / "src").string() + "/"), project);
  // Backslashes count as separators too, and a trailing one is ignored.
  EXPECT_EQ(library_project_root(f.state(), project.string() + "\\sub\\dir\\"), project);
  // "_" in the stored folder is a character, not a wildcard.
  const auto lookalike = f.env_.root() / "myXapp" / "src";
  // A directory that no project holds is returned as its own root, which is how this case shows
  // that "myXapp" did not match "my_app".
  EXPECT_EQ(library_project_root(f.state(), lookalike.string()), lookalike);
}

// A project inside another's folder (registered after it) is the one of its
// own folders; letter case counts; ".." and links are resolved first.
TEST_F(LibrarySourceTool, TheInnermostProjectHoldingTheResolvedDirectoryIsTheOne) {
  auto db = *f.state().db().get();
  const auto outer = f.env_.root() / "t" / "a";
  const auto inner = outer / "b";
  const auto cased = f.env_.root() / "t" / "Proj";
  // The folders exist here because the link below needs a real target to be resolved to.
  for (const auto& folder : {outer, inner, cased}) fs::create_directories(folder);
  fs::create_directory_symlink(inner, f.env_.root() / "link");
  for (const auto& [name, folder] : {std::pair{"outer", outer}, std::pair{"inner", inner}, std::pair{"cased", cased}}) {
    ASSERT_TRUE(db::insert_project_row(db, db::CreateProject{name, folder.string()}));
  }
  struct Case {
    fs::path directory;
    fs::path root;
  };
  // Differs from the registered "Proj" by one letter's case, and so belongs to no project.
  const auto lower = f.env_.root() / "t" / "proj" / "sub";
  // Both outer and inner hold inner/src, and the deeper one wins although it was registered later.
  // inner/../src is resolved to outer/src first and so belongs to outer, while link/src resolves
  // to inner/src and belongs to inner.
  const Case cases[] = {
      {inner, inner},
      {inner / "src", inner},
      {outer / "src", outer},
      {inner / ".." / "src", outer},
      {f.env_.root() / "link" / "src", inner},
      {lower, lower},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(library_project_root(f.state(), c.directory.string()), c.root) << c.directory;
  }
}

// A session's agent has the manifests of its own session's folder read, and
// is refused another project's folder or one of no project, which is never
// looked into; the installation's own token reads the project holding it.
TEST_F(LibrarySourceTool, ASessionsAgentReachesOnlyItsOwnSessionsFolder) {
  // The worktree gets a Ruby manifest and the other two folders a Python one. Which registry is
  // asked first therefore shows whose manifest was read.
  std::ofstream(f.worktree() / "Gemfile") << "source 'https://rubygems.org'\n";
  auto db = *f.state().db().get();
  const auto other = f.env_.root() / "other";
  const auto loose = f.env_.root() / "loose";
  for (const auto& folder : {other, loose}) {
    fs::create_directories(folder);
    std::ofstream(folder / "requirements.txt") << "requests\n";
  }
  // Only "other" becomes a project; "loose" stays a plain folder that no project holds.
  ASSERT_TRUE(db::insert_project_row(db, db::CreateProject{"other", other.string()}));
  struct Case {
    fs::path directory;
    // nullopt is the caller using the installation's own token rather than a session's.
    std::optional<std::string> caller;
    std::string first_registry;  // empty: refused, no registry asked
  };
  // The same folder "other" appears twice: refused to the session's agent, and read for the
  // installation, where its requirements.txt leads to the PyPI address first.
  const Case cases[] = {
      {f.worktree(), kSessionId, "/QUAVERLIN_RUBYGEMS_URL/"},
      {f.worktree() / "src", kSessionId, "/QUAVERLIN_RUBYGEMS_URL/"},
      {other, kSessionId, ""},
      {loose, kSessionId, ""},
      {other, std::nullopt, "/QUAVERLIN_PYPI_URL/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory.string() + " by " + c.caller.value_or("the installation"));
    json::Object o;
    o.insert_or_assign("directory", c.directory.string());
    o.insert_or_assign("library", "ghost");
    o.insert_or_assign("version", "1.0");
    // The server's request list grows over all cases, so the count before the call is also the
    // index of the first request this call makes. With 4 requests before it, asked[4] is the one
    // to look at.
    const auto asked_before = registry.requests().size();
    auto answer = dispatch_tool_call("get_library_source", json::Value(std::move(o)), json::Value(3), f.state(), c.caller);
    ASSERT_FALSE(answer.error);
    EXPECT_NE(answer.result->find("isError"), nullptr);
    const auto asked = registry.requests();
    // A refusal has to come before any lookup: the text alone would not prove that, so the request
    // count must be unchanged as well.
    if (c.first_registry.empty()) {
      EXPECT_TRUE(result_text(answer).starts_with("This directory is not managed by Quaverlin.")) << result_text(answer);
      EXPECT_EQ(asked.size(), asked_before);
      continue;
    }
    // No registry knows "ghost", so even an allowed call ends in a failed fetch. What tells it
    // from a refusal is the message and the registry it asked.
    EXPECT_TRUE(result_text(answer).starts_with("Failed to fetch library source: ")) << result_text(answer);
    ASSERT_GT(asked.size(), asked_before);
    EXPECT_TRUE(asked[asked_before].starts_with(c.first_registry)) << asked[asked_before];
  }
}

}  // namespace
}  // namespace quaverlin::mcp::testing
