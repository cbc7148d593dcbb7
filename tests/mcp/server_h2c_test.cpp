// The server to a client that speaks cleartext HTTP/2 from its first byte:
// curl with prior knowledge, so that nothing falls back to HTTP/1.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp/endpoint.hpp"
#include "mcp_fixture.hpp"

namespace quaverlin::mcp::testing {
namespace {

struct H2Answer {
  std::string body;
  std::string status;
  std::string version;
};

// Each transfer's body, then a line with its status and HTTP version.
std::vector<H2Answer> over_h2(McpFixture& f, std::vector<std::string> args) {
  args.insert(args.begin(), {"--http2-prior-knowledge", "-w", "\n%{http_code} %{http_version}\n"});
  const auto out = f.curl(args);
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (auto cut = out.stdout_text.find('\n'); cut != std::string::npos; cut = out.stdout_text.find('\n', from)) {
    lines.push_back(out.stdout_text.substr(from, cut - from));
    from = cut + 1;
  }
  std::vector<H2Answer> answers;
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    const auto space = lines[i + 1].find(' ');
    answers.push_back({lines[i], lines[i + 1].substr(0, space), lines[i + 1].substr(space + 1)});
  }
  return answers;
}

TEST(McpServerHttp2, StreamsPassTheSameGuardsAndReachTheSameEndpoint) {
  McpFixture f;
  const std::string bearer = "Authorization: Bearer " + f.token;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string status;
    std::string body_start;
  };
  const std::vector<Case> cases{
      {"get", {"-X", "GET", "-H", bearer}, "405", R"({"error":"Only POST is supported"})"},
      {"foreign origin", {"-d", "{}", "-H", "Origin: http://evil.example", "-H", bearer}, "403",
       R"({"error":"Non-localhost origin rejected"})"},
      {"no token", {"-d", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"}, "401", ""},
      {"tools list", {"-d", R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})", "-H", bearer}, "200",
       R"({"jsonrpc":"2.0","id":"a","result":{"tools":[{"name":"prepare_pull_request")"},
      {"notification", {"-d", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "-H", bearer}, "202", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answers = over_h2(f, c.args);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].version, "2");
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_TRUE(answers[0].body.starts_with(c.body_start)) << answers[0].body;
    if (c.status == "202") {
      EXPECT_EQ(answers[0].body, "");
    }
  }
}

TEST(McpServerHttp2, BodiesAreLimitedAsOverHttp1) {
  McpFixture f;
  const std::string bearer = "Authorization: Bearer " + f.token;
  const auto file = f.env_.root() / "body.json";
  std::ofstream(file) << std::string(kMaxBodyBytes, ' ');
  auto fits = over_h2(f, {"--data-binary", "@" + file.string(), "-H", bearer});
  ASSERT_EQ(fits.size(), 1u);
  EXPECT_EQ(fits[0].status, "200");
  EXPECT_NE(fits[0].body.find(R"("error":{"code":-32700,"message":"Parse error: )"), std::string::npos) << fits[0].body;
  std::ofstream(file) << std::string(kMaxBodyBytes + 1, ' ');
  auto over = over_h2(f, {"--data-binary", "@" + file.string(), "-H", bearer});
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].status, "400");
  EXPECT_EQ(over[0].body, R"({"error":"Failed to read body: length limit exceeded"})");
}

// Node's own HTTP/2 client sends several requests at once on one
// connection: each stream gets its own answer.
TEST(McpServerHttp2, StreamsOfOneConnectionAreAnsweredEachOnItsOwn) {
  McpFixture f;
  const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUAVERLIN_TEST_SOURCE_DIR is not set";
  json::Array bodies;
  for (int id = 1; id <= 6; ++id) {
    bodies.emplace_back(id % 2 == 0 ? fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id)
                                    : fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/list"}})", id));
  }
  const auto file = f.env_.root() / "bodies.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << json::to_string(json::Value(std::move(bodies)));
  platform::ProcessSpec spec;
  spec.program = "node";
  spec.args = {(std::filesystem::path(source) / "tests" / "mcp" / "h2c_client.mjs").string(), f.url(), f.token,
               file.string()};
  spec.timeout = std::chrono::seconds(60);
  const auto out = platform::run_process(spec);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_EQ(out->exit_code, 0) << out->stderr_text;
  const auto answers = json::parse(out->stdout_text);
  ASSERT_TRUE(answers.has_value()) << out->stdout_text;
  ASSERT_TRUE(answers->is_array());
  const auto& list = answers->as_array();
  ASSERT_EQ(list.size(), 6u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    const auto* status = list[i].find("status");
    const auto* found = list[i].find("body");
    ASSERT_TRUE(status != nullptr && found != nullptr && found->is_string());
    EXPECT_EQ(status->as_unsigned(), 200u);
    const auto& body = found->as_string();
    const auto id = std::to_string(i + 1);
    EXPECT_TRUE(body.starts_with(R"({"jsonrpc":"2.0","id":)" + id + ",")) << body;
    EXPECT_NE(body.find(i % 2 == 1 ? R"("result":{})" : R"("tools":[)"), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace quaverlin::mcp::testing
