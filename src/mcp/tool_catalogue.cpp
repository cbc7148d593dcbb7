#include "mcp/tool_catalogue.hpp"

#include <stdexcept>

#include "json/parse.hpp"
#include "mcp/tool_catalogue_text.hpp"

namespace quaverlin::mcp {

namespace {

const json::Value& parsed_catalogue() {
  static const json::Value catalogue = [] {
    auto parsed = json::parse(tool_catalogue_text());
    // The text is part of the program: a failure here is a build mistake.
    if (!parsed) throw std::logic_error("tool catalogue: " + parsed.error().to_string());
    return *parsed;
  }();
  return catalogue;
}

}  // namespace

json::Value build_tools_list() { return parsed_catalogue(); }

const std::vector<std::string>& catalogue_tool_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& tool : parsed_catalogue().find("tools")->as_array()) {
      out.push_back(tool.find("name")->as_string());
    }
    return out;
  }();
  return names;
}

}  // namespace quaverlin::mcp
