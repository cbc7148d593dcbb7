#include "terminal_commands/scrollback.hpp"

#include <cstddef>

#include "app/app_state.hpp"
#include "db/sessions.hpp"
#include "events/terminal_output.hpp"
#include "logging/logger.hpp"
#include "terminal/input_modes.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/terminal_id.hpp"
#include "text/base64.hpp"

namespace quaverlin::terminal_commands {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The stored value keeps the newest bytes only: a long day of killed runs
// must not grow the session's row without bound.
constexpr std::size_t kKeptScrollbackCap = 4 * 1024 * 1024;

}  // namespace

std::vector<std::uint8_t> join_scrollback(const std::vector<std::uint8_t>& stored, std::string_view live) {
  std::vector<std::uint8_t> joined;
  joined.reserve(stored.size() + live.size());
  joined.insert(joined.end(), stored.begin(), stored.end());
  joined.insert(joined.end(), live.begin(), live.end());
  return joined;
}

namespace {

Result<Bytes> stored_scrollback(app::AppState& state, std::string_view session_id) {
  auto db = state.db().try_get();
  if (!db) return Bytes{};
  auto row = db::fetch_session_scrollback(*db->pool, session_id);
  if (!row) return fail(row.error());
  return std::move(*row).value_or(Bytes{});
}

// The live copy first: output that arrives while the database is read is
// not included, rather than shown twice.
std::optional<terminal::LiveReplay> live_replay(app::AppState& state, std::string_view session_id) {
  auto terminals = state.terminals();
  return terminals ? terminals->live_output_replay(session_id) : std::nullopt;
}

// The stored output, then the live one as a view replays it after it (see
// terminal::replayed_bytes); without a terminal, what clears the modes the
// stored output left, which the next run does not have.
Bytes replayed_scrollback(const Bytes& stored, const std::optional<terminal::LiveReplay>& live) {
  const auto stored_text = std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size());
  const terminal::InputModes left = terminal::input_modes_of(stored_text);
  return join_scrollback(stored, live ? terminal::replayed_bytes(left, *live) : terminal::switch_input_modes(left, {}));
}

}  // namespace

Result<std::vector<std::uint8_t>> load_terminal_scrollback(app::AppState& state, std::string_view session_id) {
  const auto live = live_replay(state, session_id);
  auto stored = stored_scrollback(state, session_id);
  if (!stored) return fail(stored.error());
  return replayed_scrollback(*stored, live);
}

Result<ScrollbackAtOffset> load_terminal_scrollback_at_offset(app::AppState& state, std::string_view session_id,
                                                              std::optional<StreamPlace> since) {
  if (since) {
    auto terminals = state.terminals();
    if (auto range = terminals ? terminals->live_output_since(session_id, since->run, since->offset) : std::nullopt) {
      return ScrollbackAtOffset{range->run, range->end, text::encode_base64(range->bytes), since->offset};
    }
  }
  const auto live = live_replay(state, session_id);
  auto stored = stored_scrollback(state, session_id);
  if (!stored) return fail(stored.error());
  const Bytes joined = replayed_scrollback(*stored, live);
  return ScrollbackAtOffset{live ? live->output.run : 0, live ? live->output.end : 0,
                            text::encode_base64(std::string_view(reinterpret_cast<const char*>(joined.data()), joined.size()))};
}

std::function<void(std::string_view, std::string)> scrollback_keeper(app::AppState& state) {
  return [&state](std::string_view terminal_id, std::string output) {
    if (output.empty()) return;
    // The stored scrollback is the session row's, for the session's own
    // terminal. A shell or a guest agent beside it has no row under its id,
    // and nothing reads its output back once it is gone: it is not kept.
    if (terminal::base_session_id(terminal_id) != terminal_id) return;
    auto db = state.db().try_get();
    if (!db) return;
    auto log = logging::logger("quaverlin_lib::pty");
    auto stored = db::fetch_session_scrollback(*db->pool, terminal_id);
    if (!stored) {
      log->warn("keep scrollback: failed to read the stored scrollback of {}: {}", terminal_id,
                stored.error().display());
      return;
    }
    Bytes kept = join_scrollback(stored->value_or(Bytes{}), output);
    // Cut at a line start, so that the kept part never opens in the middle of
    // a character or an escape sequence.
    const std::size_t cut = events::scrollback_cut(
        std::string_view(reinterpret_cast<const char*>(kept.data()), kept.size()), kKeptScrollbackCap);
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(cut));
    if (auto saved = db::save_session_scrollback(*db, terminal_id, kept); !saved) {
      log->warn("keep scrollback: failed to store the output of {}: {}", terminal_id, saved.error().display());
    }
  };
}

}  // namespace quaverlin::terminal_commands
