/*
 * Builds the commit message of a manual checkpoint and reads a checkpoint message back into its
 * parts. Parsing cuts the text into lines, walks upwards from the last one to find where the
 * closing trailers begin, then reads the trailers from there and takes what lies between the title
 * and that point as the description. The lines are views into the caller's text; the strings in
 * the result are copies. Parsing reports no error: an absent or unreadable part is left at its
 * default.
 */
#include "substrate/checkpoint/checkpoint_message.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace quaverlin::substrate::checkpoint {

namespace {

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// Unknown and empty words fall through to manual_restore_point, which is also how "manual" gets
// its kind.
std::string kind_of(std::string_view value) {
  if (value == "wip" || value == "merge" || value == "external") return std::string(value);
  if (value == "auto") return "recovery";
  return "manual_restore_point";
}

bool is_trailer(std::string_view line) {
  // The prefix is 10 characters long, so the colon is looked for from index 10. The line is not
  // trimmed first, so an indented one counts as text.
  return line.starts_with("Quaverlin-") && line.find(':', 10) != std::string_view::npos;
}

// Where the trailer lines that end lines[1, end) begin (the title is none).
std::size_t trailer_run_start(const std::vector<std::string_view>& lines, std::size_t end) {
  while (end > 1 && is_trailer(lines[end - 1])) --end;
  return end;
}

// Whether lines[begin, end) is the block a rebase or an import appends.
bool names_copied_commit(const std::vector<std::string_view>& lines, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (lines[i].starts_with("Quaverlin-Rebased-From-Oid:") || lines[i].starts_with("Quaverlin-Imported-From-Oid:")) {
      return true;
    }
  }
  return false;
}

}  // namespace

ParsedCheckpointMessage parse_checkpoint_message(std::string_view message) {
  std::vector<std::string_view> lines;
  while (!message.empty()) {
    const auto nl = message.find('\n');
    std::string_view line = nl == std::string_view::npos ? message : message.substr(0, nl);
    message.remove_prefix(nl == std::string_view::npos ? message.size() : nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  ParsedCheckpointMessage parsed;
  if (lines.empty()) return parsed;
  parsed.title = std::string(trimmed(lines[0]));
  // Trailers are the lines that end the message, so that a description line
  // that looks like one stays text. A rebase or an import appends its block
  // after a blank line to the copied commit's message: the trailers that end
  // that message still count.
  std::size_t end = lines.size();
  while (end > 1 && trimmed(lines[end - 1]).empty()) --end;
  std::size_t run_end = end;
  std::size_t start = trailer_run_start(lines, run_end);
  while (start < run_end && names_copied_commit(lines, start, run_end)) {
    std::size_t before = start;
    while (before > 1 && trimmed(lines[before - 1]).empty()) --before;
    const std::size_t earlier = trailer_run_start(lines, before);
    if (earlier == before) break;
    run_end = before;
    start = earlier;
  }
  // Reads on to end, not run_end, so the appended blocks count too. The blank lines between blocks
  // match no prefix, a later line replaces an earlier one, and rebased_from collects them in
  // order.
  for (std::size_t i = start; i < end; ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with("Quaverlin-Kind:")) {
      parsed.kind_word = std::string(trimmed(line.substr(15)));
      parsed.kind = kind_of(parsed.kind_word);
      parsed.has_kind_trailer = true;
    } else if (line.starts_with("Quaverlin-Merged-From-Checkpoint:")) {
      parsed.merged_from_checkpoint_id = std::string(trimmed(line.substr(33)));
    } else if (line.starts_with("Quaverlin-Rebased-From-Oid:")) {
      parsed.rebased_from.emplace_back(trimmed(line.substr(27)));
    } else if (line.starts_with("Quaverlin-Dvr-Time-Ms:")) {
      const auto value = trimmed(line.substr(22));
      std::int64_t ms = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      // The whole value must be a number: "1200" is kept, while "1200ms" or an overflowing value
      // clears the time, even one an earlier line set.
      if (ec == std::errc() && ptr == value.data() + value.size() && !value.empty()) {
        parsed.dvr_time_ms = ms;
      } else {
        parsed.dvr_time_ms.reset();
      }
    }
  }
  std::vector<std::string_view> description;
  for (std::size_t i = 1; i < start; ++i) {
    if (i == 1 && trimmed(lines[i]).empty()) continue;
    description.push_back(lines[i]);
  }
  while (!description.empty() && trimmed(description.back()).empty()) description.pop_back();
  for (std::size_t i = 0; i < description.size(); ++i) {
    if (i > 0) parsed.description.push_back('\n');
    parsed.description.append(description[i]);
  }
  return parsed;
}

std::string manual_checkpoint_message(std::string_view title, const std::optional<std::string>& description,
                                      std::optional<std::int64_t> dvr_time_ms) {
  std::string message(title);
  message += "\n\n";
  // The blank line after the description ends the parser's upward walk, so a last description line
  // that looks like a trailer stays text.
  if (description) message += *description + "\n\n";
  message += "Quaverlin-Kind: manual\n";
  if (dvr_time_ms) message += fmt::format("Quaverlin-Dvr-Time-Ms: {}\n", *dvr_time_ms);
  return message;
}

}  // namespace quaverlin::substrate::checkpoint
