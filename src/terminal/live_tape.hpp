#pragma once
// A live tape taken as it stands, for a terminal whose recording writer no
// longer runs (the terminal was killed or its writer ended). Nothing rotates
// such a tape, so once its bytes are safely stored elsewhere it has to go, or
// the next capture would store them again and the next run of the terminal
// would append its chapter behind them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::terminal {

// The whole tape; none when it is missing, unreadable or empty (an
// unreadable tape is logged).
[[nodiscard]] std::optional<std::string> read_live_tape(const std::filesystem::path& tape);

// Called once `captured` (read from `tape` by read_live_tape) is committed:
// removes the tape when it still holds exactly those bytes, and keeps it when
// anything was recorded since (those events exist only there). Never fails;
// `context` names the caller in the warnings.
void cleanup_captured_live_tape(const std::filesystem::path& tape, std::string_view captured,
                                std::string_view context);

}  // namespace quaverlin::terminal
