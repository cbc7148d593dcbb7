#pragma once
// The trackers' own published API descriptions, from the npm folder
// npm/tracker_schemas: Linear's SDK type definitions and GitHub's OpenAPI
// description.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quaverlin::trackers::testing {

inline std::filesystem::path schema_folder() {
  const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : ".") / "npm" / "tracker_schemas" / "node_modules";
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The members of the TypeScript object type `name` ("type Name = {" or
// "type Name = Node & {") in Linear's SDK definitions; empty when absent.
inline std::set<std::string> linear_type_members(const std::string& definitions, const std::string& name) {
  std::set<std::string> members;
  auto at = definitions.find("\ntype " + name + " = ");
  if (at == std::string::npos) return members;
  at = definitions.find('{', at);
  const auto end = definitions.find("\n};", at);
  std::istringstream lines(definitions.substr(at, end - at));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("  ") || line.starts_with("   ")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string member = line.substr(2, colon - 2);
    if (member.ends_with('?')) member.pop_back();
    members.insert(member);
  }
  return members;
}

inline std::string linear_definitions() {
  const auto dist = schema_folder() / "@linear" / "sdk" / "dist";
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dist)) {
    if (entry.path().filename().string().ends_with(".d.mts")) text += read_text(entry.path());
  }
  return text;
}

}  // namespace quaverlin::trackers::testing
