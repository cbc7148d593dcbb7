// The MCP endpoint on any bytes an agent sends on a connection: request
// heads read with the server's limit and put through its guards, bodies
// read within theirs, and each body's JSON-RPC message (one request,
// notification or response, or a batch) answered in full, tool calls
// included. The application state behind it is a real, empty one in the
// fuzzer's scratch folder: no project or session exists, so every tool
// stops at finding its caller's session and nothing outside is touched (the
// library registries point at a closed local port all the same). Nothing
// crashes, every answer is JSON with the status the endpoint promises, and
// a request with an id gets a response echoing that id.

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "db/startup.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "json/parse.hpp"
#include "mcp/endpoint.hpp"
#include "mcp_auth/session_tokens.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace quaverlin;
namespace beast = boost::beast;
namespace http = beast::http;

// The installation token the seeds carry.
constexpr std::string_view kToken = "fuzz-installation-token-0123456789abcdef";
constexpr std::size_t kRequestsPerConnection = 4;

struct Endpoint {
  runtime::Runtime runtime{runtime::RuntimeOptions{1, 2, {}}};
  app::AppState state{runtime};
  mcp_auth::SessionTokenRegistry tokens;

  Endpoint() {
    const auto root = fuzz::scratch_folder("mcp");
    const auto home = root / "home";
    const auto data = root / "data";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(data);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QUAVERLIN_HOME", home.c_str(), 1);
    ::setenv("QUAVERLIN_DATA_DIR", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    for (const char* registry : {"QUAVERLIN_NPM_REGISTRY_URL", "QUAVERLIN_PYPI_URL", "QUAVERLIN_MAVEN_SEARCH_URL",
                                 "QUAVERLIN_NUGET_URL", "QUAVERLIN_RUBYGEMS_URL"}) {
      ::setenv(registry, "http://127.0.0.1:9", 1);
    }
    auto db = db::initialize_database(data);
    if (!db) throw std::runtime_error(db.error().display());
    state.db().publish(*db);
    state.publish_data_dir(data);
    if (!tokens.set_installation_token(kToken)) std::abort();
    (void)tokens.issue("550e8400-e29b-41d4-a716-446655440000");
  }
};

Endpoint& endpoint() {
  static auto* e = new Endpoint();  // lives as long as the process: its runtime's threads outlast any input
  return *e;
}

std::optional<std::string_view> header(const http::request<http::string_body>& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

void check_answer(const mcp::EndpointAnswer& answer) {
  if (answer.status == 202) {
    fuzz::check(answer.body.empty() && !answer.content_type, "a 202 answer has no body");
    return;
  }
  fuzz::check(answer.content_type == std::optional<std::string>("application/json"), "an answer is JSON");
  if (answer.status == 400) return;  // the reading error is inserted as it is
  fuzz::check(json::parse(answer.body).has_value(), "an answer's body is JSON");
}

void check_ids(std::string_view body, const mcp::EndpointAnswer& answer) {
  if (answer.status != 200) return;
  auto request = json::parse(body);
  auto response = json::parse(answer.body);
  if (!request || !response || !request->is_object() || !response->is_object()) return;
  const json::Value* id = request->find("id");
  const json::Value* method = request->find("method");
  if (id == nullptr || method == nullptr || !method->is_string() || !(id->is_string() || id->is_number())) return;
  const json::Value* echoed = response->find("id");
  fuzz::check(echoed != nullptr && *echoed == *id, "a response echoes its request's id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& e = endpoint();
  boost::asio::io_context io;
  beast::test::stream stream(io, std::string_view(reinterpret_cast<const char*>(data), size));
  stream.close_remote();
  beast::flat_buffer buffer;
  for (std::size_t i = 0; i < kRequestsPerConnection; ++i) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(mcp::kMaxHeadBytes);
    parser.body_limit(boost::none);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return 0;
    const auto& request = parser.get();
    const mcp::RequestHead head{std::string_view(request.method_string().data(), request.method_string().size()),
                                std::string_view(request.target().data(), request.target().size()),
                                header(request, http::field::origin), header(request, http::field::authorization)};
    auto caller = mcp::check_request_head(head, e.tokens);
    if (!caller) {
      check_answer(caller.error());
      return 0;
    }
    if (auto length = parser.content_length(); length && *length > mcp::kMaxBodyBytes) return 0;
    parser.body_limit(mcp::kMaxBodyBytes);
    http::read(stream, buffer, parser, ec);
    if (ec) {
      check_answer(mcp::body_read_failure(ec.message()));
      return 0;
    }
    const bool keep_alive = parser.get().keep_alive();
    const std::string body = parser.get().body();
    fuzz::check(body.size() <= mcp::kMaxBodyBytes, "a body stays within its limit");
    const auto answer = mcp::answer_request_body(body, e.state, *caller);
    check_answer(answer);
    check_ids(body, answer);
    if (!keep_alive) return 0;
  }
  return 0;
}
