#pragma once
// A terminal's scrollback as the front end reloads it and checkpoints store
// it: the output stored with the session, then what its terminals have shown
// since. The two never overlap: the stored value is written only while no
// terminal of the session runs (a restore or a fork, after the terminal is
// stopped), and a terminal that is killed hands its output over to the
// stored value as it goes. So they are joined by position, one after the
// other; a guess by content would drop output that merely repeats.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::app {
class AppState;
}

namespace quaverlin::terminal_commands {

[[nodiscard]] std::vector<std::uint8_t> join_scrollback(const std::vector<std::uint8_t>& stored, std::string_view live);

// The session's stored scrollback followed by its running terminal's output,
// as a view replays them: the terminal's output comes with what sets its
// program's input modes as they stand, and what clears them follows a run
// that ended (or the stored output, without a terminal), so that the view
// sends the program what it asked for, not what output before it asked for.
Result<std::vector<std::uint8_t>> load_terminal_scrollback(app::AppState& state, std::string_view session_id);

// The scrollback with the place where it ends in the running terminal's
// output stream: `run` names the terminal's run (0 without a running
// terminal) and `offset` is the stream offset just past its last byte, so a
// client follows on with the stream's live data from there, dropping what it
// already holds. The bytes travel as standard base64.
//
// A client that found a hole in the stream asks for the part it misses: the
// run and the offset it holds up to (`since`). While the stream still holds
// everything from there, the answer is that part alone, with `start` set to
// that offset; otherwise (another run, or too far back) it is the whole
// scroll-back as above, with `start` null.
struct ScrollbackAtOffset {
  std::uint64_t run = 0;
  std::uint64_t offset = 0;
  std::string data;
  std::optional<std::uint64_t> start;
};
constexpr auto describe(records::tag<ScrollbackAtOffset>) {
  using R = ScrollbackAtOffset;
  return records::record<R>("ScrollbackAtOffset", records::field("run", &R::run), records::field("offset", &R::offset),
                            records::field("data", &R::data), records::field("start", &R::start));
}

struct StreamPlace {
  std::uint64_t run = 0;
  std::uint64_t offset = 0;
};

Result<ScrollbackAtOffset> load_terminal_scrollback_at_offset(app::AppState& state, std::string_view session_id,
                                                              std::optional<StreamPlace> since = std::nullopt);

// What the terminal manager calls when a terminal is killed: the output of a
// session's own terminal is appended to the session's stored scrollback, so
// that its next run is shown after it; that of the session's other terminals
// (shells, guest agents) is not kept. Failures are logged.
[[nodiscard]] std::function<void(std::string_view terminal_id, std::string output)> scrollback_keeper(
    app::AppState& state);

}  // namespace quaverlin::terminal_commands
