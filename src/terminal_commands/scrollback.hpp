#pragma once
// A terminal's scrollback as the front end reloads it: the output stored with
// the session followed by the running terminal's buffered output, where the
// end of the one repeats the start of the other written once.

#include <cstdint>
#include <string_view>
#include <vector>

namespace quaverlin::terminal_commands {

[[nodiscard]] std::vector<std::uint8_t> join_scrollback(const std::vector<std::uint8_t>& stored, std::string_view live);

}  // namespace quaverlin::terminal_commands
