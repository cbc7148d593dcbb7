/*
 * Derives an agent's state from terminal output, user input, resizes and silence. Output goes into
 * two capped buffers, one of recent output and one emptied at each input; prompts are sought in
 * the second, so that answered ones do not count again. Output alone can report a prompt at once,
 * but silence is noticed only when the idle check is called, so that has to happen regularly.
 * Nothing here locks, so calls on one detector must not overlap.
 */
#include "terminal/agent_state.hpp"

#include <vector>

#include "logging/logger.hpp"

namespace quaverlin::terminal {
namespace {

constexpr std::size_t kBufferCap = 4096;
// Output this soon after a resize is taken for a redraw: it neither delays the idle timeout nor
// wakes an idle agent.
constexpr auto kResizeQuiet = std::chrono::milliseconds(1500);
// While idle, a gap in visible output longer than this restarts the count towards waking.
constexpr auto kVisibleForget = std::chrono::milliseconds(3000);
constexpr auto kIdleAfter = std::chrono::milliseconds(2000);
// With bursts of 30 visible characters in quick succession, an idle agent stays idle at 30 and 60
// and is working at 90.
constexpr std::uint64_t kIdleWakeChars = 80;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Keeps at most the last `cap` bytes, starting on a character boundary.
void cap_tail(std::string& buffer, std::size_t cap) {
  if (buffer.size() <= cap) return;
  // Moving the cut forward, never back, keeps the cap: at 4100 bytes with a cap of 4096 it starts
  // at 4, and goes to 5 or beyond if byte 4 lies inside a character.
  std::size_t cut = buffer.size() - cap;
  while (cut < buffer.size() && is_continuation(static_cast<unsigned char>(buffer[cut]))) ++cut;
  buffer.erase(0, cut);
}

// Returns a view into the argument, which must outlive it.
std::string_view last_bytes(std::string_view text, std::size_t count) {
  if (text.size() <= count) return text;
  std::size_t cut = text.size() - count;
  while (cut < text.size() && is_continuation(static_cast<unsigned char>(text[cut]))) ++cut;
  return text.substr(cut);
}

// Decodes one UTF-8 character at `i` (the text is valid UTF-8); advances `i`.
char32_t next_char(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A character cut off at the end is read only as far as it goes. At least one byte is consumed,
  // so loops over the text come to an end.
  if (i + length > text.size()) length = text.size() - i;
  char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  // Each further byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC, the
  // euro sign.
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Counts characters, not bytes: "é €" gives 2.
std::uint64_t count_visible(std::string_view text) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      // Output is mostly ASCII: no decoding needed.
      count += (byte != 0 && byte != ' ' && (byte < 0x09 || byte > 0x0D)) ? 1 : 0;
      ++i;
      continue;
    }
    const char32_t c = next_char(text, i);
    if (!is_white_space(c)) ++count;
  }
  return count;
}

std::string_view trim(std::string_view text) {
  // Trims Unicode white space at both ends.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_char(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back to the lead byte of the last character, since decoding works only forwards.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t probe = start;
    if (!is_white_space(next_char(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Lines split at line feeds; a final line feed starts no empty line and a
// carriage return before a line feed goes with it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return lines;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Accepts one or two digits, as in "1) Yes" or "12. No". Leading blanks are not skipped, so lines
// must be trimmed first.
bool is_option_line(std::string_view line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto closer = [](char c) { return c == ')' || c == '.'; };
  if (line.size() >= 2 && digit(line[0]) && closer(line[1])) return true;
  return line.size() >= 3 && digit(line[0]) && digit(line[1]) && closer(line[2]);
}

}  // namespace

std::string_view agent_state_name(AgentState state) {
  switch (state) {
    case AgentState::idle:
      return "idle";
    case AgentState::working:
      return "working";
    case AgentState::permission:
      return "permission";
    case AgentState::error:
      return "error";
  }
  return "error";
}

std::string strip_ansi_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto escape = text.find('\x1b', i);
    if (escape == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, escape - i));
    i = escape;
    // A sequence cut off at the end of the text is dropped, here and in the branches below.
    if (i + 1 >= text.size()) break;
    const char kind = text[i + 1];
    i += 2;
    if (kind == '[') {
      while (i < text.size()) {
        const auto final_char = static_cast<unsigned char>(text[i++]);
        if (final_char >= 0x40 && final_char <= 0x7E) {
          const bool moves = final_char == 'C' || final_char == 'G' || final_char == 'H' || final_char == 'd' ||
                             final_char == 'f';
          // Screen programs may place words by moving the cursor instead of printing blanks.
          // Without this space "Do", "you" and "want" would run together and the prompt phrases
          // would not match. Several moves in a row still give a single space.
          if (moves && (out.empty() || (out.back() != ' ' && out.back() != '\n'))) out += ' ';
          break;
        }
      }
    } else if (kind == ']') {
      // Text of an operating system command, such as a window title, is discarded up to BEL or up
      // to ESC and the character after it.
      while (i < text.size()) {
        if (text[i] == '\x07') {
          ++i;
          break;
        }
        if (text[i] == '\x1b') {
          i = std::min(text.size(), i + 2);
          break;
        }
        ++i;
      }
    } else if (kind >= 0x20 && kind <= 0x2F) {
      // More intermediate bytes, then the final one (a character set choice
      // such as ESC ( B ends a colour reset).
      while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2F) ++i;
      if (i < text.size() && text[i] >= 0x30 && text[i] <= 0x7E) ++i;
    } else if (static_cast<unsigned char>(kind) >= 0x80) {
      // ESC and one more character; a multi-byte character goes whole.
      while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
    }
  }
  return out;
}

StateDetector::StateDetector(std::string agent_type, Instant now)
    : agent_type_(std::move(agent_type)), last_output_at_(now) {}

// Reports a transition once: an unchanged state gives nothing and leaves the count of visible
// characters alone.
std::optional<AgentState> StateDetector::change_to(AgentState next) {
  if (next == state_) return std::nullopt;
  visible_chars_ = 0;
  state_ = next;
  return next;
}

std::optional<AgentState> StateDetector::process_output(std::string_view chunk, Instant now) {
  const std::string stripped = strip_ansi_escapes(chunk);
  const std::uint64_t visible = count_visible(stripped);
  const bool resized_lately = last_resize_at_ && now - *last_resize_at_ < kResizeQuiet;
  // Chunks holding nothing but escapes or blanks do not refresh the output time, so cursor
  // movements cannot keep an agent working.
  if (visible > 0 && !resized_lately) {
    last_output_at_ = now;
    if (state_ == AgentState::idle) {
      // Must run before the time of the last visible output is overwritten below, or the gap would
      // always be zero.
      if (last_visible_at_ && now - *last_visible_at_ > kVisibleForget) visible_chars_ = 0;
      visible_chars_ += visible;
    }
    last_visible_at_ = now;
  }
  seen_output_ = true;
  // Stored with its escapes, so a sequence split between two chunks is whole again when the joined
  // text is stripped.
  tail_.append(chunk);
  cap_tail(tail_, kBufferCap);
  since_input_.append(chunk);
  cap_tail(since_input_, kBufferCap);

  const std::string prompt_text = strip_ansi_escapes(since_input_);
  bool permission = false;
  if (agent_type_ == "claude-code") {
    permission = (contains(prompt_text, "Allow") && contains(prompt_text, "Deny")) ||
                 contains(prompt_text, "Do you want to") ||
                 (contains(prompt_text, "Yes") && contains(prompt_text, "No") && contains(prompt_text, "proceed")) ||
                 contains(prompt_text, "[Y/n]") || contains(prompt_text, "[y/N]");
  } else {
    permission = contains(prompt_text, "[Y/n]") || contains(prompt_text, "[y/N]") ||
                 (contains(prompt_text, "Allow") && contains(prompt_text, "Deny"));
  }
  // Output means work unless something says otherwise. A permission prompt comes first, then the
  // bare ">" prompt, which gives idle without waiting for the timeout; last, an idle agent stays
  // idle on little output or just after a resize.
  AgentState candidate = AgentState::working;
  if (permission) {
    candidate = AgentState::permission;
  } else {
    const auto lines = split_lines(tail_);
    const std::string last_line = lines.empty() ? std::string{} : strip_ansi_escapes(lines.back());
    const std::string_view trimmed = trim(last_line);
    if (agent_type_ == "claude-code" && trimmed == ">") {
      candidate = AgentState::idle;
    } else if (state_ == AgentState::idle && (visible_chars_ < kIdleWakeChars || resized_lately)) {
      candidate = AgentState::idle;
    }
  }
  return change_to(candidate);
}

// Acts only on a working agent that has produced output, and only after more than 2000 ms; at
// exactly 2000 nothing happens yet.
std::optional<AgentState> StateDetector::check_idle_timeout(Instant now) {
  if (!seen_output_ || state_ != AgentState::working || now - last_output_at_ <= kIdleAfter) return std::nullopt;
  const std::string text = strip_ansi_escapes(since_input_);
  visible_chars_ = 0;
  if (text.size() > 100) {
    logging::logger("quaverlin_lib::pty")
        ->info("[StateDetector] idle timeout ({}), stripped tail: {:?}", agent_type_, last_bytes(text, 600));
  }
  const auto window = last_bytes(text, 500);
  std::vector<std::string_view> kept;
  const auto lines = split_lines(window);
  // Collects up to ten non-blank lines from the bottom up, so the front element is the lowest
  // line. The views point into the stripped text above.
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < 10; ++it) {
    const auto line = trim(*it);
    if (!line.empty()) kept.push_back(line);
  }
  AgentState next = AgentState::idle;
  if (!kept.empty()) {
    if (kept.front().ends_with('?')) {
      next = AgentState::permission;
    } else {
      std::size_t options = 0;
      // One numbered line could be ordinary prose, so two are needed: "1. Yes" and "2. No" mean
      // permission. A line with a selection marker before its number is not counted.
      for (auto line : kept) options += is_option_line(line) ? 1 : 0;
      if (options >= 2) next = AgentState::permission;
    }
  }
  // The guard at the top admits only the working state, so this is always a change and is always
  // reported.
  state_ = next;
  return next;
}

void StateDetector::note_resize(Instant now) { last_resize_at_ = now; }

std::optional<AgentState> StateDetector::note_input(bool submitted) {
  // Otherwise the prompt just answered would still be found at the next output and bring
  // permission back. Keys that submit nothing clear it too.
  since_input_.clear();
  // Any input ends a permission wait, while an idle agent needs a submitted line.
  if (state_ == AgentState::permission || (submitted && state_ == AgentState::idle)) {
    return change_to(AgentState::working);
  }
  return std::nullopt;
}

// Wakes an idle agent without a submission. A permission wait and the buffers stay as they are.
std::optional<AgentState> StateDetector::note_user_typing() {
  if (state_ == AgentState::idle) return change_to(AgentState::working);
  return std::nullopt;
}

}  // namespace quaverlin::terminal
