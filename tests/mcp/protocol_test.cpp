// The protocol frame: the response envelope, the initialize result, the tool
// catalogue, the request guards and the JSON-RPC answers of the endpoint.
#include <gtest/gtest.h>

#include <ostream>

#include <set>

#include "json/write.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/endpoint.hpp"
#include "mcp/initialize_result.hpp"
#include "mcp/json_rpc_response.hpp"
#include "mcp/tool_catalogue.hpp"
#include "mcp_fixture.hpp"

namespace quaverlin::mcp::testing {
namespace {

// The whole text is compared, so member order is pinned along with the values: jsonrpc, then id,
// then result or error. Code that parses and compares fields would miss a reordering.
TEST(McpEnvelope, WritesMembersInOrderAndLeavesAbsentOnesOut) {
  // No id means the member is left out, not written as null.
  EXPECT_EQ(to_json_text(build_jsonrpc_error(std::nullopt, kParseError, "Parse error: x")),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: x"}})");
  // An empty message is still written. Only an absent value drops its member, and the quote inside
  // the string id comes back escaped.
  EXPECT_EQ(to_json_text(build_jsonrpc_error(json::Value("a\"b"), kMethodNotFound, "")),
            R"({"jsonrpc":"2.0","id":"a\"b","error":{"code":-32601,"message":""}})");
  EXPECT_EQ(to_json_text(text_result(json::Value(7), "hi")),
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"hi"}]}})");
  // A tool's own failure travels as a result marked isError, not as a JSON-RPC error. The success
  // form above leaves the flag out instead of writing false.
  EXPECT_EQ(to_json_text(error_result(json::Value(7), "no")),
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"no"}],"isError":true}})");
}

TEST(McpInitialize, ResultCarriesVersionCapabilitiesServerAndInstructions) {
  EXPECT_EQ(json::to_string(build_initialize_result(std::nullopt)),
            R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"quaverlin","version":"2.3.11"}})");
  // An empty string counts as present here: instructions appears as "", while nullopt in the case
  // above drops the member.
  EXPECT_EQ(json::to_string(build_initialize_result(std::string())),
            R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"quaverlin","version":"2.3.11"},"instructions":""})");
  const auto text = server_instructions();
  // The length pins the text between the two ends checked below, so an edit to the instructions
  // that changes their length needs this number changed too.
  EXPECT_EQ(text.size(), 4221u);
  EXPECT_TRUE(text.starts_with("Quaverlin provides tools for repo inspection"));
  EXPECT_TRUE(text.ends_with("never hardcode it into a shell command."));
}

TEST(McpCatalogue, ThirtyFourToolsWithDirectoryFirstAndRequiredInPropertyOrder) {
  const auto list = build_tools_list();
  // This is a reference into list, so list has to stay alive for the whole loop.
  const auto& tools = list.find("tools")->as_array();
  ASSERT_EQ(tools.size(), 34u);
  std::set<std::string> names;
  // Both are running sums over all tools, compared after the loop. Adding a tool or a parameter
  // means updating the totals: 102 properties, 69 of them required.
  std::size_t properties = 0, required = 0;
  for (const auto& tool : tools) {
    const auto& object = tool.as_object();
    ASSERT_EQ(object.size(), 3u);
    EXPECT_EQ(object.begin()->first, "name");
    names.insert(tool.find("name")->as_string());
    const auto& schema = *tool.find("inputSchema");
    EXPECT_EQ(schema.find("type")->as_string(), "object");
    const auto& props = schema.find("properties")->as_object();
    const auto& req = schema.find("required")->as_array();
    // This relies on objects keeping insertion order. In a key-sorted object, the args property of
    // repo_git would come before directory.
    EXPECT_EQ(props.begin()->first, "directory");
    EXPECT_EQ(json::to_string(props.begin()->second),
              R"({"type":"string","description":"Your current working directory or project root path"})");
    // This has to be an ASSERT: front() on an empty array is undefined, so the test must stop
    // here.
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req.front().as_string(), "directory");
    // Holds the property position of the previous required name. The first one, directory, sits at
    // position 0, which is why the comparison below accepts equality.
    std::size_t last = 0;
    for (const auto& name : req) {
      // A linear scan gives the index of the name among the properties. If the name is not found,
      // position ends at props.size(), and the ASSERT_LT below reports a required name that no
      // property declares.
      std::size_t position = 0;
      for (const auto& entry : props) {
        if (entry.first == name.as_string()) break;
        ++position;
      }
      ASSERT_LT(position, props.size()) << name.as_string();
      EXPECT_GE(position, last);
      last = position;
    }
    properties += props.size();
    required += req.size();
  }
  // The set drops duplicates, so a size equal to the number of tools shows that no two tools share
  // a name.
  EXPECT_EQ(names.size(), 34u);
  EXPECT_EQ(properties, 102u);
  EXPECT_EQ(required, 69u);
  // The name list is checked at both ends, so a tool added before the first or after the last one
  // changes these expectations.
  EXPECT_EQ(catalogue_tool_names().front(), "prepare_pull_request");
  EXPECT_EQ(catalogue_tool_names().back(), "repo_git");
  // Every call gives the same bytes, and a changed copy changes no other.
  auto other = build_tools_list();
  EXPECT_EQ(json::to_string(other), json::to_string(list));
}

TEST(McpCatalogue, SchemasKeepTheirKeyOrder) {
  const auto list = build_tools_list();
  // Returns a reference to the properties object of the named tool inside list, without a copy. It
  // stays valid as long as list does.
  auto tool = [&](std::string_view name) -> const json::Value& {
    for (const auto& t : list.find("tools")->as_array()) {
      if (t.find("name")->as_string() == name) return *t.find("inputSchema")->find("properties");
    }
    // A misspelt or removed tool name ends the test with an exception, which GoogleTest reports as
    // a failure.
    throw std::runtime_error("no tool");
  };
  EXPECT_EQ(json::to_string(*tool("pull").find("strategy")),
            R"({"type":"string","enum":["merge","rebase"],"default":"merge","description":"How to integrate changes: 'merge' (default) or 'rebase'."})");
  // The first 40 characters end inside the key "description", so type and default are fixed in
  // value and order while the wording stays free to change. The 45 characters taken for limit
  // below stop right after the maximum in the same way.
  EXPECT_EQ(json::to_string(*tool("push").find("force")).substr(0, 40), R"({"type":"boolean","default":false,"descr)");
  EXPECT_TRUE(json::to_string(*tool("excavator_add").find("confidence"))
                  .starts_with(R"({"type":"integer","minimum":0,"maximum":100,"description":)"));
  EXPECT_EQ(json::to_string(*tool("timeline_log").find("limit")).substr(0, 45),
            R"({"type":"integer","minimum":1,"maximum":1000,)");
}

// One row of the origin table. The name becomes part of the generated test's name, so it must be
// unique and hold only letters, digits and underscores.
struct OriginCase {
  const char* name;
  const char* origin;
  bool allowed;
};

// Failures and test lists show the case by its name.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

// The fixture needs no state of its own; it only carries the parameter type that TEST_P and the
// instantiation below share.
class McpOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(McpOrigin, OnlyLocalhostHostsPass) { EXPECT_EQ(origin_allowed(GetParam().origin), GetParam().allowed); }

INSTANTIATE_TEST_SUITE_P(
    Cases, McpOrigin,
    ::testing::Values(OriginCase{"localhost_port", "http://localhost:3000", true},
                      OriginCase{"localhost_upper", "HTTP://LOCALHOST", true},
                      OriginCase{"loopback_port_path", "http://127.0.0.1:8080/x", true},
                      OriginCase{"null", "null", false}, OriginCase{"no_scheme", "localhost", false},
                      OriginCase{"ipv6", "http://[::1]:80", false},
                      OriginCase{"localhost_prefix", "http://localhost.evil.com", false},
                      OriginCase{"other_loopback", "http://127.0.0.2", false},
                      OriginCase{"file_scheme", "file://", false},
                      OriginCase{"non_ascii_not_examined", "http://\xC3\xA9vil.com", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests with two faults show which guard answers first. GET with a bad origin gives 405, so the
// method comes before the origin; a wrong path with a bad origin gives 403, so the origin comes
// before the path.
TEST(McpGuards, MethodOriginPathAndTokenInThatOrder) {
  mcp_auth::SessionTokenRegistry tokens;
  const auto token = tokens.issue("s1");
  const std::string bearer = "Bearer " + token;
  // Reduces the outcome to one number: the HTTP status of a refusal, or 0, which is no HTTP
  // status, when the head passes.
  auto status = [&](RequestHead head) {
    auto checked = check_request_head(head, tokens);
    return checked ? 0u : checked.error().status;
  };
  EXPECT_EQ(status({"GET", "/mcp", "http://evil.com", bearer}), 405u);
  EXPECT_EQ(status({"POST", "/other", "http://evil.com", bearer}), 403u);
  // The path is compared with case, and a longer path below /mcp is not accepted either. Both
  // requests carry a good token and no origin, so the 404 can come only from the path.
  EXPECT_EQ(status({"POST", "/MCP", std::nullopt, bearer}), 404u);
  EXPECT_EQ(status({"POST", "/mcp/x", std::nullopt, bearer}), 404u);
  EXPECT_EQ(status({"POST", "/mcp", std::nullopt, std::nullopt}), 401u);
  // A well-formed header with a token the registry never issued gets the same 401 as no header at
  // all.
  EXPECT_EQ(status({"POST", "/mcp", std::nullopt, std::string_view("Bearer wrong")}), 401u);
  // A query string does not count as part of the path, and an origin on localhost may name any
  // port, here 1.
  EXPECT_EQ(status({"POST", "/mcp?x=1", "http://localhost:1", bearer}), 0u);
  // One trailing slash is accepted, unlike /mcp/x above. The answer names the session the token
  // was issued for.
  auto answer = check_request_head({"POST", "/mcp/", std::nullopt, bearer}, tokens);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->session_id, "s1");
  EXPECT_EQ(check_request_head({"PUT", "/mcp", std::nullopt, std::nullopt}, tokens).error().body,
            R"({"error":"Only POST is supported"})");
}

// Each agent of a session holds a token of its own under its terminal id: a
// guest agent's speaks for the session as the session's own agent's does.
TEST(McpGuards, AGuestAgentsTokenSpeaksForItsSession) {
  mcp_auth::SessionTokenRegistry tokens;
  const auto own = tokens.issue("s1");
  const auto guest = tokens.issue("s1::guest:abc123");
  // std::pair deduces const char* for both literals despite their different lengths, which gives
  // the two elements the one type a braced list needs. The guest's terminal id is expected back
  // whole, while its session is just s1.
  for (const auto& [token, terminal] : {std::pair{own, "s1"}, std::pair{guest, "s1::guest:abc123"}}) {
    const std::string bearer = "Bearer " + token;
    auto answer = check_request_head({"POST", "/mcp", std::nullopt, bearer}, tokens);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->session_id, "s1");
    // The terminal stays known beside it: whether its agent is sandboxed
    // changes what some tools answer.
    EXPECT_EQ(answer->terminal_id, terminal);
  }
}

TEST(McpEndpoint, AnswersParseMethodAndNotificationForms) {
  McpFixture f;
  const mcp_auth::TokenHolder caller{std::string(kSessionId)};
  auto answer = [&](std::string_view body) { return answer_request_body(body, f.state(), caller); };

  // The method is missing but the id is readable, so the error carries id 1. The HTTP status stays
  // 200, because the failure is told in the body.
  auto invalid = answer(R"({"jsonrpc":"2.0","id":1})");
  EXPECT_EQ(invalid.status, 200u);
  EXPECT_TRUE(invalid.body.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: )"))
      << invalid.body;
  EXPECT_TRUE(answer("{} x").body.find("-32700") != std::string::npos);

  // The request's version is not enforced: "1.0" is answered, and the answer still says "2.0".
  EXPECT_EQ(answer(R"({"jsonrpc":"1.0","id":"p","method":"ping"})").body, R"({"jsonrpc":"2.0","id":"p","result":{}})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":"m","method":"resources/list"})").body,
            R"({"jsonrpc":"2.0","id":"m","error":{"code":-32601,"message":"Method not found: resources/list"}})");
  // The id is echoed as it came, even as an array holding an object. Null params give "Missing
  // params.name", while the empty object in the next case gets as far as the tool lookup and fails
  // there with an empty name.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":[1,{"a":2}],"method":"tools/call","params":null})").body,
            R"({"jsonrpc":"2.0","id":[1,{"a":2}],"error":{"code":-32602,"message":"Missing params.name"}})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{}})").body,
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown tool: "}})");
  // The id decides whether there is an answer, not the method's name: with id 3 this notification
  // method gets an empty result, and without an id, below, it gets 202 and no body.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})").body,
            R"({"jsonrpc":"2.0","id":3,"result":{}})");
  const auto note = answer(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202u);
  EXPECT_FALSE(note.content_type);
  EXPECT_EQ(note.body, "");
  // A null id counts as no id, so even initialize is taken as a notification and gets no result.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":null,"method":"initialize"})").status, 202u);
  EXPECT_TRUE(answer(R"({"jsonrpc":"2.0","id":4,"method":"initialize"})")
                  .body.starts_with(R"({"jsonrpc":"2.0","id":4,"result":{"protocolVersion":"2025-03-26")"));
}

TEST(McpDispatcher, NamesMatchExactly) {
  McpFixture f;
  // Names are neither trimmed nor case-folded, and a longer name does not match its prefix. The
  // message repeats the name exactly as sent, trailing space included.
  for (std::string name : {"", "Workspace_status", "workspace_status ", "workspace_statuss"}) {
    auto response = dispatch_tool_call(name, json::Object{}, json::Value(1), f.state(), std::nullopt);
    ASSERT_TRUE(response.error) << name;
    EXPECT_EQ(response.error->code, kInvalidParams);
    EXPECT_EQ(response.error->message, "Unknown tool: " + name);
  }
}

}  // namespace
}  // namespace quaverlin::mcp::testing

namespace quaverlin::mcp::testing {
namespace {

// A body that is no JSON is a parse error, JSON that is no request an
// invalid request; neither carries an "id" unless one can be read.
TEST(McpEndpoint, ParseErrorsAndInvalidRequestsCarryTheReadersText) {
  McpFixture f;
  const mcp_auth::TokenHolder caller{std::string(kSessionId)};
  struct Case {
    std::string body, answer;
  };
  // The columns count characters from 1 up to where reading stopped: the missing method is noticed
  // at the closing brace, column 24, and the stray x in "{} x" is at column 4. Empty input reports
  // column 0. With "method":7 the id [1] is not carried into the answer, although it comes earlier
  // in the body.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: missing field `method` at line 1 column 24"}})"},
      {"{} x", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: trailing characters at line 1 column 4"}})"},
      {"not json", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: expected ident at line 1 column 2"}})"},
      {R"({"jsonrpc":"2.0","id":[1],"method":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: invalid type: integer `7`, expected a string at line 1 column 36"}})"},
      {"", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: EOF while parsing a value at line 1 column 0"}})"},
      {"[1,", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: EOF while parsing a value at line 1 column 3"}})"},
  };
  for (const auto& c : cases) {
    const auto answer = answer_request_body(c.body, f.state(), caller);
    EXPECT_EQ(answer.status, 200u) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
}

// The announced protocol version takes batches: each request of a batch is
// answered in order in one array, notifications and the client's own
// responses get no entry.
TEST(McpEndpoint, BatchesAreAnsweredAsArrays) {
  McpFixture f;
  const mcp_auth::TokenHolder caller{std::string(kSessionId)};
  auto answer = [&](std::string_view body) { return answer_request_body(body, f.state(), caller); };
  // Six elements give four entries. The notification and the client's own response vanish, and the
  // entries for 1, 2, the bare 7 and 3 keep their order.
  const auto batch = answer(
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":"x","result":{}},{"jsonrpc":"2.0","id":2,"method":"nope"},7,)"
      R"({"jsonrpc":"2.0","id":3,"method":"initialize"}])");
  EXPECT_EQ(batch.status, 200u);
  EXPECT_EQ(batch.content_type, std::optional<std::string>("application/json"));
  // The bare 7 has no id to echo, and its message names no line or column. The refused initialize
  // fails alone and leaves the other entries intact.
  EXPECT_EQ(batch.body,
            R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: nope"}},)"
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: invalid type: integer `7`, expected struct JsonRpcRequest"}},)"
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: initialize must not be part of a batch"}}])");
  // An empty batch is answered with a single error object, not with an array.
  EXPECT_EQ(answer("[]").body,
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: empty batch"}})");
  // Leading white space does not hide the batch. With nothing left to answer, the reply is 202
  // with no body and no content type, not an empty array.
  const auto notes = answer(R"( [{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":4,"result":{}}])");
  EXPECT_EQ(notes.status, 202u);
  EXPECT_EQ(notes.body, "");
  EXPECT_FALSE(notes.content_type);
  // A tool call in a batch is dispatched like one sent alone.
  const auto call = answer(R"([{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}}])");
  // A batch of one is still answered with an array.
  EXPECT_EQ(call.body, R"([{"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Unknown tool: nope"}}])");
  // A response of the client alone is taken without an answer.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":9,"result":{}})").status, 202u);
}

// Values the schema rules out are refused before the tool acts, in words
// that say what is wrong with them, over the official client.
TEST(McpEndpoint, ArgumentsOutsideTheSchemaAreRefusedByName) {
  McpFixture f;
  // Serialising the path yields a quoted and escaped JSON string, which can be spliced into the
  // raw argument texts below whatever characters it holds.
  const auto dir = json::to_string(json::Value(f.worktree().string()));
  struct Case {
    const char* tool;
    std::string arguments;
    const char* message;
  };
  // Each row breaks one rule and keeps its other arguments acceptable, so the message can be tied
  // to that rule. 1e12 is a whole number and is refused for its range, while 2.5 is refused as no
  // integer.
  const std::vector<Case> cases = {
      {"pull", R"({"directory":)" + dir + R"(,"strategy":"octopus"})",
       "Invalid parameters: `strategy` must be one of: merge, rebase"},
      {"timeline_log", R"({"directory":)" + dir + R"(,"limit":-1})",
       "Invalid parameters: `limit` must be between 1 and 1000"},
      {"timeline_log", R"({"directory":)" + dir + R"(,"limit":1e12})",
       "Invalid parameters: `limit` must be between 1 and 1000"},
      {"timeline_log", R"({"directory":)" + dir + R"(,"limit":2.5})", "Invalid parameters: `limit` must be an integer"},
      {"excavator_add", R"({"directory":)" + dir +
                            R"(,"title":"t","description":"d","file":"a.c","start_line":1,"severity":"low","confidence":101})",
       "Invalid parameters: `confidence` must be between 0 and 100"},
      {"excavator_add", R"({"directory":)" + dir +
                            R"(,"title":"t","description":"d","file":"a.c","start_line":1,"severity":"bad","confidence":50})",
       "Invalid parameters: `severity` must be one of: critical, high, medium, low, info"},
      {"workspace_status", R"({"directory":5})", "Invalid parameters: `directory` must be a string"},
      {"repo_git", R"({"directory":)" + dir + R"(,"args":["log",5]})",
       "Invalid parameters: every element of `args` must be a string"},
  };
  // Builds one JSON array of call steps for a single client run. A size above 1 means a step
  // already follows the bracket, so a comma is due; the closing bracket is added in the call to
  // run_client.
  std::string steps = "[";
  for (const auto& c : cases) {
    steps += std::string(steps.size() > 1 ? "," : "") + R"({"op":"call","name":")" + c.tool +
             R"(","arguments":)" + c.arguments + "}";
  }
  auto out = f.run_client(steps + "]", f.token);
  ASSERT_TRUE(out.find("connected")->as_bool()) << json::to_string(out);
  const auto& results = out.find("results")->as_array();
  // Results are matched to cases by index below, so a differing count must stop the test first.
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // find gives a null pointer when the step has no thrown member, meaning the call was not
    // refused. The ASSERT_NE stops before it is dereferenced.
    const auto* thrown = results[i].find("thrown");
    ASSERT_NE(thrown, nullptr) << cases[i].arguments << " " << json::to_string(results[i]);
    // A substring search leaves room for words the client puts around the server's message. The
    // code is checked separately as a double, which holds -32602 exactly.
    EXPECT_NE(thrown->as_string().find(cases[i].message), std::string::npos) << thrown->as_string();
    EXPECT_EQ(results[i].find("code")->as_double(), -32602.0) << cases[i].arguments;
  }
}

// The official client pings the server and gets the empty result back.
TEST(McpEndpoint, TheOfficialClientsPingIsAnswered) {
  McpFixture f;
  auto out = f.run_client(R"([{"op":"ping"}])", f.token);
  // Without a connection there are no ping results to judge, so the test stops here and prints the
  // client's whole output.
  ASSERT_TRUE(out.find("connected")->as_bool()) << json::to_string(out);
  const auto& results = out.find("results")->as_array();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(json::to_string(results[0]), "{}");
}

}  // namespace
}  // namespace quaverlin::mcp::testing
