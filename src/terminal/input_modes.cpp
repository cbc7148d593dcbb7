/*
 * Scans terminal output byte by byte for the sequences that switch modes, and writes the bytes
 * that take a terminal from one set of modes to another. feed runs a small state machine whose
 * state lives in the tracker, so a sequence may be cut at any byte between two calls. A control
 * sequence gathers its parameters in csi_byte until its final byte, when dispatch_csi applies them
 * to modes_. switch_input_modes goes the other way, from two sets of modes to bytes, and needs no
 * tracker.
 */
#include "terminal/input_modes.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace quaverlin::terminal {
namespace {

constexpr unsigned char kEsc = 0x1b;
// Parameters past this are clamped: no mode has a larger number.
constexpr std::uint32_t kParamCap = 65535;

bool is_mouse_tracking(std::uint32_t mode) { return mode == 9 || mode == 1000 || mode == 1002 || mode == 1003; }
bool is_mouse_encoding(std::uint32_t mode) { return mode == 1005 || mode == 1006 || mode == 1015 || mode == 1016; }

void private_mode(std::string& out, unsigned mode, bool on) { out += fmt::format("\x1b[?{}{}", mode, on ? 'h' : 'l'); }

}  // namespace

void InputModeTracker::feed(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    switch (state_) {
      case State::ground: {
        // Text is skipped whole: only an escape starts anything.
        const void* next = std::memchr(bytes.data() + i, kEsc, bytes.size() - i);
        if (next == nullptr) return;
        // The escape itself is consumed here: the loop's increment moves on to the byte after it.
        // The eight-bit introducer 0x9b is passed over as text, which it may well be inside a
        // UTF-8 character.
        i = static_cast<std::size_t>(static_cast<const char*>(next) - bytes.data());
        state_ = State::escape;
        break;
      }
      case State::escape:
        if (byte == '[') {
          start_csi();
        } else if (byte == 'c') {
          modes_ = {};  // a full reset
          state_ = State::ground;
        } else if (byte == '=' || byte == '>') {
          modes_.application_keypad = byte == '=';
          state_ = State::ground;
        } else if (byte >= 0x20 && byte <= 0x2f) {
          // ESC ( B has a byte between the escape and its final one. Without a state of its own
          // for that, a final 'c' here would pass for the full reset.
          state_ = State::escape_intermediate;
        } else if (byte == kEsc) {
          state_ = State::escape;
        } else if (byte >= 0x30) {
          // Anything else ends the escape; the strings it may open (a title,
          // a device control) end at the next escape, which starts anew.
          state_ = State::ground;
        } else if (byte == 0x18 || byte == 0x1a) {
          state_ = State::ground;
        }
        break;
      case State::escape_intermediate:
        if (byte == kEsc) {
          state_ = State::escape;
        } else if (byte >= 0x30 || byte == 0x18 || byte == 0x1a) {
          state_ = State::ground;
        }
        break;
      case State::csi:
        csi_byte(byte);
        break;
    }
  }
}

void InputModeTracker::start_csi() {
  state_ = State::csi;
  // What the last sequence left is cleared, or it would leak into this one: a digit is added onto
  // whatever its slot already holds, and opening a slot does not clear it.
  params_.fill(0);
  param_count_ = 0;
  private_marker_ = false;
  other_marker_ = false;
  ignored_ = false;
  intermediate_ = 0;
  intermediates_ = false;
}

void InputModeTracker::csi_byte(unsigned char byte) {
  const bool at_start = param_count_ == 0 && !private_marker_ && !other_marker_ && !intermediates_ && !ignored_;
  if (byte >= '0' && byte <= '9') {
    if (intermediates_) {
      ignored_ = true;
      return;
    }
    // The first digit or semicolon opens the first slot, so ESC [?h has no parameter and changes
    // nothing, while ESC [?;25h has two, 0 and 25.
    if (param_count_ == 0) param_count_ = 1;
    auto& param = params_[param_count_ - 1];
    // The cap is applied at each digit, so the sum stays below 655360 and cannot overflow: 99999
    // is 9999 after four digits, then 65535.
    param = std::min<std::uint32_t>(param * 10 + (byte - '0'), kParamCap);
  } else if (byte == ';') {
    if (intermediates_) {
      ignored_ = true;
      return;
    }
    if (param_count_ == 0) param_count_ = 1;
    if (param_count_ < kMaxParams) {
      ++param_count_;
    } else {
      // A 33rd parameter drops the whole sequence, the first 32 included, and the index stays
      // within params_.
      ignored_ = true;
    }
  } else if (byte == ':') {
    ignored_ = true;  // sub-parameters: no mode takes them
  } else if (byte >= 0x3c && byte <= 0x3f) {
    if (!at_start) {
      ignored_ = true;
    } else if (byte == '?') {
      private_marker_ = true;
    } else {
      other_marker_ = true;
    }
  } else if (byte >= 0x20 && byte <= 0x2f) {
    intermediates_ = true;
    intermediate_ = static_cast<char>(byte);
  } else if (byte >= 0x40 && byte <= 0x7e) {
    if (!ignored_) dispatch_csi(byte);
    state_ = State::ground;
  } else if (byte == kEsc) {
    state_ = State::escape;
  } else if (byte == 0x18 || byte == 0x1a) {
    state_ = State::ground;
  } else if (byte >= 0x80) {
    ignored_ = true;
  }
  // Other controls inside a sequence act without ending it.
}

void InputModeTracker::dispatch_csi(unsigned char final_byte) {
  if (private_marker_ && !intermediates_ && (final_byte == 'h' || final_byte == 'l')) {
    // One sequence may carry several modes: ESC [?1000;1006h sets tracking 1000, then encoding
    // 1006. Numbers that set_private_mode does not know are passed over.
    for (std::size_t i = 0; i < param_count_; ++i) set_private_mode(params_[i], final_byte == 'h');
    return;
  }
  // A soft reset: what a terminal resets of these at it.
  if (!private_marker_ && !other_marker_ && intermediates_ && intermediate_ == '!' && final_byte == 'p') {
    modes_.application_cursor = false;
    modes_.application_keypad = false;
    modes_.cursor_hidden = false;
    modes_.focus_events = false;
    modes_.bracketed_paste = false;
  }
}

void InputModeTracker::set_private_mode(std::uint32_t mode, bool on) {
  if (is_mouse_tracking(mode)) {
    // A later mode replaces the earlier one, and a reset of any of the four clears the field,
    // whichever was set: 1002 on, then 1000 off, leaves 0.
    modes_.mouse_tracking = on ? static_cast<std::uint16_t>(mode) : 0;
  } else if (is_mouse_encoding(mode)) {
    modes_.mouse_encoding = on ? static_cast<std::uint16_t>(mode) : 0;
  } else if (mode == 1) {
    modes_.application_cursor = on;
  } else if (mode == 66) {
    modes_.application_keypad = on;
  } else if (mode == 25) {
    modes_.cursor_hidden = !on;
  } else if (mode == 1004) {
    modes_.focus_events = on;
  } else if (mode == 47 || mode == 1047 || mode == 1049) {
    modes_.alternate_screen = on;
  } else if (mode == 2004) {
    modes_.bracketed_paste = on;
  }
}

InputModes input_modes_of(std::string_view bytes) {
  InputModeTracker tracker;
  tracker.feed(bytes);
  return tracker.modes();
}

std::string switch_input_modes(const InputModes& from, const InputModes& to) {
  if (from == to) return {};
  std::string out;
  // The screen first: the soft reset then applies to the screen shown. The
  // way back leaves the cursor where it is, since where it was saved is not
  // known from a part of the output.
  if (to.alternate_screen != from.alternate_screen) private_mode(out, to.alternate_screen ? 1049 : 1047, to.alternate_screen);
  out += "\x1b[!p";
  // A mode wanted at the end is sent even when it was set before, since the soft reset above may
  // have cleared it. From a hidden cursor to bracketed paste alone gives ESC [!p, ESC [?25h, ESC
  // [?2004h.
  const auto flag = [&](bool was, bool now, unsigned mode) {
    if (now) {
      private_mode(out, mode, true);
    } else if (was) {
      private_mode(out, mode, false);
    }
  };
  flag(from.application_cursor, to.application_cursor, 1);
  flag(from.application_keypad, to.application_keypad, 66);
  if (to.cursor_hidden) {
    private_mode(out, 25, false);
  } else if (from.cursor_hidden) {
    private_mode(out, 25, true);
  }
  if (to.mouse_tracking != 0) {
    private_mode(out, to.mouse_tracking, true);
  } else if (from.mouse_tracking != 0) {
    // Reset by its own number: dispatch_csi does not count mouse tracking among what a soft reset
    // clears.
    private_mode(out, from.mouse_tracking, false);
  }
  if (to.mouse_encoding != 0) {
    private_mode(out, to.mouse_encoding, true);
  } else if (from.mouse_encoding != 0) {
    private_mode(out, from.mouse_encoding, false);
  }
  flag(from.focus_events, to.focus_events, 1004);
  flag(from.bracketed_paste, to.bracketed_paste, 2004);
  return out;
}

}  // namespace quaverlin::terminal
