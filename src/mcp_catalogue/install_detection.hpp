#pragma once
// Ready-made ways to run a catalogue server, proposed from the code blocks of
// its README: JSON snippets with a "command", and command lines that start
// with npx, uvx, pipx or bunx. Running text is never read.

#include <string>
#include <string_view>
#include <vector>

#include "config_records/mcp_catalogue.hpp"
#include "json/value.hpp"

namespace quaverlin::mcp_catalogue {

// One proposal per label, the first one written, in document order.
std::vector<config_records::DetectedInstallConfig> detect_install_configs(std::string_view markdown);
// The configurations a parsed JSON snippet names.
std::vector<config_records::DetectedInstallConfig> extract_json_install_configs(const json::Value& value);

}  // namespace quaverlin::mcp_catalogue
