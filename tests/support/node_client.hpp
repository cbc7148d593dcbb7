#pragma once
// The Node clients of npm/<folder> that tests drive a server with: a script
// that reads its steps (a JSON array) from a file and prints its results as
// JSON. Header only, for the test programs that link the JSON module.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "platform/process.hpp"

namespace quaverlin::testing {

struct NodeClient {
  std::string folder;        // under npm/ in the source tree
  std::string script;        // in that folder
  std::string installed;     // a path under node_modules that `npm ci` leaves
};

// Writes `steps` to `scenario`, runs `node <script> <args...> <scenario>` and
// gives the client's results.
inline json::Value run_node_client(const NodeClient& client, const std::vector<std::string>& args,
                                   const std::filesystem::path& scenario, const std::string& steps) {
  const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
  if (source == nullptr) throw std::runtime_error("QUAVERLIN_TEST_SOURCE_DIR is not set");
  const auto folder = std::filesystem::path(source) / "npm" / client.folder;
  if (!std::filesystem::exists(folder / "node_modules" / client.installed)) {
    throw std::runtime_error("npm/" + client.folder +
                             " has no node_modules: run `npm ci` there (scripts/install-deps.sh)");
  }
  std::ofstream(scenario) << steps;
  platform::ProcessSpec spec;
  spec.program = "node";
  spec.args = {(folder / client.script).string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.args.push_back(scenario.string());
  spec.timeout = std::chrono::seconds(60);
  auto out = platform::run_process(spec);
  if (!out) throw std::runtime_error(out.error().display());
  auto results = json::parse(out->stdout_text);
  if (!results) throw std::runtime_error("client output: " + out->stdout_text + out->stderr_text);
  return *results;
}

}  // namespace quaverlin::testing
