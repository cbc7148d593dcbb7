#pragma once
// A running web remote on 127.0.0.1 over the application fixture (serving
// the application's command table unless the test gives its own), and the
// two outside clients the tests drive it with: curl and the Node `ws` client
// of npm/web_remote_client.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/command_table.hpp"
#include "commands/app_fixture.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "support/node_client.hpp"
#include "web_remote/server.hpp"

namespace quaverlin::web_remote {

inline constexpr const char* kUser = "remote-user";
inline constexpr const char* kPassword = "s3cret pass";

class ServerFixture {
 public:
  // `adjust` changes the options before the start (limits, deadlines, clock).
  explicit ServerFixture(std::shared_ptr<const commands::CommandTable> table = nullptr,
                         const std::function<void(WebRemoteOptions&)>& adjust = {}) {
    WebRemoteOptions options;
    options.port = 0;
    options.bind_address = "127.0.0.1";
    options.credentials = {kUser, kPassword};
    options.commands = table ? std::move(table) : application::application_command_table();
    if (adjust) adjust(options);
    auto started = WebRemoteServer::start(app.state(), std::move(options));
    if (!started) throw std::runtime_error(started.error().display());
    server = *started;
  }
  ~ServerFixture() { server->stop(); }

  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  [[nodiscard]] std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(server->port()) + "/ws"; }

  // curl with `args` against `path`; its output is the status code, then the
  // response headers and body as curl writes them with -i.
  platform::ProcessOutput curl(const std::vector<std::string>& args, const std::string& path = "/") {
    platform::ProcessSpec spec;
    spec.program = "curl";
    spec.args = {"-s", "-i", "--max-time", "5"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.args.push_back(base_url() + path);
    spec.timeout = std::chrono::seconds(10);
    auto out = platform::run_process(spec);
    if (!out) throw std::runtime_error(out.error().display());
    return *out;
  }

  // Runs the Node client on `steps` (a JSON array) and gives its results.
  json::Value run_client(const std::string& steps) {
    return quaverlin::testing::run_node_client({"web_remote_client", "client.js", "ws"}, {ws_url()},
                                               app.env().root() / "scenario.json", steps);
  }

  // Opens connection "a" with the server's token, runs `steps` (JSON
  // objects) on it and gives each step's result.
  json::Array run_signed_in(const std::vector<std::string>& steps);

  testing::AppFixture app;
  std::shared_ptr<WebRemoteServer> server;
};

inline std::string json_string(std::string_view text) {
  std::string out;
  json::write_quoted(out, text);
  return out;
}

// A step that sends `command` with `params` (a JSON object) on connection "a".
inline std::string request_step(const std::string& command, const std::string& params) {
  return R"({"op":"request","conn":"a","command":")" + command + R"(","params":)" + params + "}";
}

inline json::Array ServerFixture::run_signed_in(const std::vector<std::string>& steps) {
  std::string scenario = R"([{"op":"open","conn":"a","token":)" + json_string(server->ws_token()) + "}";
  for (const auto& step : steps) scenario += "," + step;
  auto results = run_client(scenario + "]").as_array();
  results.erase(results.begin());
  return results;
}

}  // namespace quaverlin::web_remote
