// The wiki tool's answers before any wiki is reached: its argument errors,
// the source that is refused before a bad action, a project whose origin is
// on no known forge and a read that names no page; a git wiki whose forge
// falls silent, and the links its pages are read with.

#include <chrono>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/forge_tokens.hpp"
#include "environment/remote_deadline.hpp"
#include "forge/api_base.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp/output_cap.hpp"
#include "support/git_http_server.hpp"
#include "support/recording_http_server.hpp"
#include "support/repo_builder.hpp"
#include "wiki/git_wiki_mirror.hpp"

namespace quaverlin::mcp::testing {
namespace {

json::Value wiki_args(const std::filesystem::path& dir, std::string action, std::optional<std::string> source,
                      std::string query = "Home") {
  json::Object args{{"directory", dir.string()}, {"action", std::move(action)}, {"query", std::move(query)}};
  if (source) args.insert_or_assign("source", *source);
  return json::Value(std::move(args));
}

TEST(WikiTool, ArgumentsAndSourcesAreCheckedBeforeTheActionAndAnyRequest) {
  McpFixture f;
  auto call = [&](std::optional<json::Value> args) {
    return dispatch_tool_call("wiki", std::move(args), json::Value(1), f.state(), std::string(kSessionId));
  };
  EXPECT_EQ(call(std::nullopt).error->message, "Missing parameters");
  EXPECT_EQ(call(json::Value(json::Object{})).error->message, "Invalid parameters: missing field `directory`");
  auto unknown = call(wiki_args(f.worktree(), "Search", std::string("wikipedia")));
  ASSERT_TRUE(unknown.result) << "a refused source is told before a bad action";
  EXPECT_NE(unknown.result->find("isError"), nullptr);
  auto bad_action = call(wiki_args(f.worktree(), "Search", std::nullopt));
  ASSERT_TRUE(bad_action.result) << "the origin's forge is looked up before the action";
  EXPECT_NE(bad_action.result->find("isError"), nullptr);
  const auto text = bad_action.result->find("content")->as_array()[0].find("text")->as_string();
  EXPECT_EQ(text, "No hosting provider detected for this project.");
  auto outside = call(wiki_args(f.env_.root(), "read", std::nullopt));
  ASSERT_TRUE(outside.result) << "a folder of no project is the failed call every tool answers for it";
  EXPECT_NE(outside.result->find("isError"), nullptr);
  EXPECT_TRUE(result_text(outside).starts_with("This directory is not managed by Quaverlin.")) << result_text(outside);
}

// A GitHub project whose wiki is served over HTTP on 127.0.0.1.
class GitWikiTool : public ::testing::Test {
 protected:
  GitWikiTool() {
    quaverlin::testing::run_git(f_.project.bare,
                                {"remote", "set-url", "origin", "https://github.com/acme/widget.git"});
    auto db = f_.state().db().get().value();
    EXPECT_TRUE(db::insert_forge_token(db, db::NewForgeToken{"gh", "github.com", "github", "gh-token", std::nullopt,
                                                             std::nullopt, std::nullopt, std::nullopt}));
    auto work = quaverlin::testing::RepoBuilder::init(f_.env_.root() / "wiki-work", "master");
    work.write("Home.md", "Welcome\n");
    work.write("Big.md", std::string(300 * 1024, 'a'));
    work.write("docs/setup.md", "Install the tools.\n");
    work.write("Getting-Started.md", "First steps.\n");
    work.commit("home");
    std::filesystem::create_directories(f_.env_.root() / "served" / "acme");
    quaverlin::testing::run_git(f_.env_.root(), {"clone", "-q", "--bare", "--", work.path().string(),
                                                 (f_.env_.root() / "served" / "acme" / "widget.wiki.git").string()});
    EXPECT_TRUE(wiki::set_wiki_git_origin_for_testing(fmt::format("http://127.0.0.1:{}", wiki_.port())));
    EXPECT_TRUE(forge::set_api_origin_for_testing(api_.origin()));
  }
  ~GitWikiTool() override {
    wiki::set_wiki_git_origin_for_testing("");
    forge::set_api_origin_for_testing("");
  }

  JsonRpcResponse read_home(std::string page = "Home") { return call("read", std::move(page)); }
  JsonRpcResponse call(std::string action, std::string query) {
    return dispatch_tool_call("wiki", wiki_args(f_.worktree(), std::move(action), std::nullopt, std::move(query)),
                              json::Value(1), f_.state(), std::string(kSessionId));
  }

  // The read with the wiki's forge silent; fails the test when it waits for
  // good.
  std::optional<JsonRpcResponse> read_while_silent() {
    using namespace std::chrono_literals;
    environment::set_default_remote_silence_for_testing(300ms);
    wiki_.stall(true);
    auto answered = std::async(std::launch::async, [&] { return read_home(); });
    const bool ended = answered.wait_for(30s) == std::future_status::ready;
    wiki_.stall(false);
    auto response = answered.get();
    environment::set_default_remote_silence_for_testing(std::nullopt);
    if (!ended) {
      ADD_FAILURE() << "the wiki tool went on waiting for a silent forge";
      return std::nullopt;
    }
    return response;
  }

  McpFixture f_;
  quaverlin::testing::GitHttpServer wiki_{{.project_root = f_.env_.root() / "served"}};
  quaverlin::testing::RecordingHttpServer api_{
      [](const quaverlin::testing::RecordedRequest&) {
        return quaverlin::testing::CannedReply{200, R"({"has_wiki":true})"};
      }};
};

TEST_F(GitWikiTool, ASilentForgeEndsTheCloneAndTheFetchWithAnErrorThatSaysSo) {
  auto cloning = read_while_silent();
  ASSERT_TRUE(cloning && cloning->result);
  EXPECT_NE(cloning->result->find("isError"), nullptr);
  EXPECT_TRUE(result_text(*cloning).starts_with("Git error: Failed to clone wiki repo: ")) << result_text(*cloning);
  EXPECT_NE(result_text(*cloning).find("sent nothing for 0.3 s"), std::string::npos) << result_text(*cloning);

  auto read = read_home();
  ASSERT_TRUE(read.result);
  EXPECT_EQ(read.result->find("isError"), nullptr) << result_text(read);
  EXPECT_NE(result_text(read).find("Welcome"), std::string::npos) << result_text(read);

  auto fetching = read_while_silent();
  ASSERT_TRUE(fetching && fetching->result);
  EXPECT_NE(fetching->result->find("isError"), nullptr);
  EXPECT_TRUE(result_text(*fetching).starts_with("Git error: Failed to fetch wiki repo: ")) << result_text(*fetching);
  EXPECT_NE(result_text(*fetching).find("sent nothing for 0.3 s"), std::string::npos) << result_text(*fetching);
}

// A page longer than a tool's reply may be comes back cut to that size, with
// a note that names where the whole page is.
TEST_F(GitWikiTool, ALongPageIsCutToTheToolOutputCapWithANote) {
  auto read = read_home("Big");
  ASSERT_TRUE(read.result);
  EXPECT_EQ(read.result->find("isError"), nullptr) << result_text(read).substr(0, 200);
  const std::string text = result_text(read);
  const std::string url = "https://github.com/acme/widget/wiki/Big";
  const std::string note = "\n\n[output truncated at 262144 bytes \u2014 the whole page is at " + url + "]";
  const std::string head = "# Big\n\nURL: " + url + "\n\n---\n\n";
  EXPECT_EQ(text.size(), kToolOutputCap);
  EXPECT_TRUE(text == head + std::string(kToolOutputCap - head.size() - note.size(), 'a') + note)
      << text.substr(0, 120) << " ... " << text.substr(text.size() - std::min<std::size_t>(text.size(), 160));
}

// A page read by its folder path or by its title links to where the search's
// row for it links: the forge names a page by its file's own name.
TEST_F(GitWikiTool, APageReadByItsPathOrTitleLinksWhereItsSearchRowDoes) {
  struct Case {
    std::string read_as;
    std::string searched;
    std::string url;
  };
  for (const auto& c : std::vector<Case>{{"docs/setup", "install the tools", "https://github.com/acme/widget/wiki/setup"},
                                         {"Getting Started", "first steps",
                                          "https://github.com/acme/widget/wiki/Getting-Started"}}) {
    auto found = call("search", c.searched);
    ASSERT_TRUE(found.result);
    EXPECT_NE(result_text(found).find("\n- URL: " + c.url + "\n"), std::string::npos) << result_text(found);
    auto read = call("read", c.read_as);
    ASSERT_TRUE(read.result);
    EXPECT_EQ(read.result->find("isError"), nullptr) << result_text(read);
    EXPECT_TRUE(result_text(read).starts_with("# ")) << result_text(read);
    EXPECT_NE(result_text(read).find("\n\nURL: " + c.url + "\n\n---\n\n"), std::string::npos) << result_text(read);
  }
}

// A GitLab project's wiki, its REST interface served on 127.0.0.1.
class GitLabWikiTool : public ::testing::Test {
 protected:
  GitLabWikiTool() {
    quaverlin::testing::run_git(f_.project.bare, {"remote", "set-url", "origin", "https://gitlab.com/acme/widget.git"});
    auto db = f_.state().db().get().value();
    EXPECT_TRUE(db::insert_forge_token(db, db::NewForgeToken{"gl", "gitlab.com", "gitlab", "glpat-1", std::nullopt,
                                                             std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(forge::set_api_origin_for_testing(api_.origin()));
  }
  ~GitLabWikiTool() override { forge::set_api_origin_for_testing(""); }

  JsonRpcResponse call(std::string action, std::string query) {
    return dispatch_tool_call("wiki", wiki_args(f_.worktree(), std::move(action), std::nullopt, std::move(query)),
                              json::Value(1), f_.state(), std::string(kSessionId));
  }

  McpFixture f_;
  // Every page list and page is an empty answer, as the service gives them.
  quaverlin::testing::RecordingHttpServer api_{
      [](const quaverlin::testing::RecordedRequest&) { return quaverlin::testing::CannedReply{200, "[]"}; }};
};

// A read must name a page: an empty or blank query is refused as a bad
// argument before the wiki is asked, so it is never answered with the wiki's
// page list taken for an empty page. A search for nothing still lists pages.
TEST_F(GitLabWikiTool, AReadOfNoPageIsRefusedBeforeAnyRequest) {
  for (const std::string query : {"", "  ", "\t\n"}) {
    auto read = call("read", query);
    ASSERT_TRUE(read.error) << "'" << query << "': " << result_text(read);
    EXPECT_EQ(read.error->code, kInvalidParams);
    EXPECT_EQ(read.error->message, "Invalid parameters: query must name a page for 'read'");
  }
  EXPECT_TRUE(api_.requests().empty()) << api_.requests().front().target;
  auto search = call("search", "");
  ASSERT_TRUE(search.result);
  EXPECT_EQ(search.result->find("isError"), nullptr) << result_text(search);
  EXPECT_EQ(api_.requests().size(), 1u);
}

}  // namespace
}  // namespace quaverlin::mcp::testing
