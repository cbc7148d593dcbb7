#pragma once
// A second copy of this program may run beside this one (on other data and
// home folders), with its MCP server on another port. The agents' CLIs keep
// one registration of our server for the whole user account, so whichever
// copy wrote it last serves every agent that reads it: a registration that
// names the server of another running copy is that copy's, and is left to it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quaverlin::agent_configs {

// The loopback port of the first address "http://127.0.0.1:<port>",
// "http://localhost:<port>" or "http://[::1]:<port>" in `text` (a CLI's
// `mcp get` output, a settings entry's url); none when it names none.
[[nodiscard]] std::optional<std::uint16_t> registered_loopback_port(std::string_view text);

// The process id of another running copy of this program (it runs this
// program's executable and holds the instance lock of its data folder) that
// holds the loopback port named in `text`; none when none does.
[[nodiscard]] std::optional<std::uint32_t> other_instance_serving(std::string_view text);

}  // namespace quaverlin::agent_configs
