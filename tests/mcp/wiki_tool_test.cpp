// The wiki tool's answers before any wiki is reached: its argument errors,
// the source that is refused before a bad action, and a project whose origin
// is on no known forge.

#include <gtest/gtest.h>

#include "mcp/dispatcher.hpp"
#include "mcp/mcp_fixture.hpp"

namespace quaverlin::mcp::testing {
namespace {

json::Value wiki_args(const std::filesystem::path& dir, std::string action, std::optional<std::string> source) {
  json::Object args{{"directory", dir.string()}, {"action", std::move(action)}, {"query", "Home"}};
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

}  // namespace
}  // namespace quaverlin::mcp::testing
