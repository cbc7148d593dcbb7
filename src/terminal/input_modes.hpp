#pragma once
// The private modes a program sets in its terminal that change what the
// terminal sends it (keys, pastes, clicks, focus) or where its output goes.
// A view that replays only the newest part of the output would miss the
// sequence that set a mode long ago, and keep one set by output of an earlier
// run; the terminal's reader follows the modes as they go by, so that a
// replay can start by setting them as they stand.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quaverlin::terminal {

struct InputModes {
  bool application_cursor = false;  // ?1
  bool application_keypad = false;  // ?66, ESC =
  bool cursor_hidden = false;       // ?25 reset
  std::uint16_t mouse_tracking = 0;  // 0 (none), 9, 1000, 1002 or 1003: one at a time
  std::uint16_t mouse_encoding = 0;  // 0 (default), 1005, 1006, 1015 or 1016: one at a time
  bool focus_events = false;        // ?1004
  bool alternate_screen = false;    // ?47, ?1047, ?1049
  bool bracketed_paste = false;     // ?2004
  friend bool operator==(const InputModes&, const InputModes&) = default;
};

// Follows the modes through a program's output, fed in pieces as it is read:
// a sequence cut between two pieces is taken whole. Its state is bounded
// whatever the output holds.
class InputModeTracker {
 public:
  void feed(std::string_view bytes);
  [[nodiscard]] const InputModes& modes() const { return modes_; }

 private:
  enum class State : std::uint8_t { ground, escape, escape_intermediate, csi };
  static constexpr std::size_t kMaxParams = 32;

  void start_csi();
  void csi_byte(unsigned char byte);
  void dispatch_csi(unsigned char final_byte);
  void set_private_mode(std::uint32_t mode, bool on);

  InputModes modes_;
  State state_ = State::ground;
  // The control sequence being read.
  std::array<std::uint32_t, kMaxParams> params_{};
  std::size_t param_count_ = 0;
  bool private_marker_ = false;  // '?' first
  bool other_marker_ = false;    // '<', '=' or '>' first
  bool ignored_ = false;         // malformed: read to its end, then dropped
  char intermediate_ = 0;        // the last of 0x20-0x2F, 0 for none
  bool intermediates_ = false;
};

// The modes `bytes` leave when shown from a fresh terminal.
[[nodiscard]] InputModes input_modes_of(std::string_view bytes);

// What takes a terminal whose modes are `from` to `to`: empty when they are
// the same; otherwise a change of screen when needed, a soft reset (which
// also drops the attributes and margins that output cut short may have left),
// then each mode `to` has set, and each one `from` had set that `to` has not
// cleared.
[[nodiscard]] std::string switch_input_modes(const InputModes& from, const InputModes& to);

}  // namespace quaverlin::terminal
