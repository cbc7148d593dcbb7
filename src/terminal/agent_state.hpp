#pragma once
// Telling from a terminal's output and input whether its agent is working,
// waits at its prompt (idle) or asks the user for permission.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::terminal {

enum class AgentState { idle, working, permission, error };

[[nodiscard]] std::string_view agent_state_name(AgentState state);

// Plain text without escape sequences; cursor movements become one space.
[[nodiscard]] std::string strip_ansi_escapes(std::string_view text);

class StateDetector {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  explicit StateDetector(std::string agent_type, Instant now = Clock::now());

  [[nodiscard]] AgentState state() const { return state_; }

  // Each returns the new state when it changed. `chunk` must be UTF-8.
  std::optional<AgentState> process_output(std::string_view chunk, Instant now = Clock::now());
  std::optional<AgentState> check_idle_timeout(Instant now = Clock::now());
  void note_resize(Instant now = Clock::now());
  std::optional<AgentState> note_input(bool submitted);
  std::optional<AgentState> note_user_typing();

 private:
  std::optional<AgentState> change_to(AgentState next);

  std::string agent_type_;
  std::string tail_;
  std::string since_input_;
  Instant last_output_at_;
  std::optional<Instant> last_visible_at_;
  std::optional<Instant> last_resize_at_;
  std::uint64_t visible_chars_ = 0;
  bool seen_output_ = false;
  AgentState state_ = AgentState::working;
};

}  // namespace quaverlin::terminal
