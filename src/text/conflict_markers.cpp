/*
 * Both checks split the text into lines and look for one that begins with a marker; the second
 * first gathers the marker lines of the earlier versions in a set.
 */
#include "text/conflict_markers.hpp"

#include <algorithm>
#include <set>

#include "text/lines.hpp"

namespace quaverlin::text {

namespace {

// A prefix test, so a longer row such as "==========" counts too.
bool is_marker_line(std::string_view line) {
  return std::ranges::any_of(std::initializer_list<std::string_view>{"<<<<<<<", "|||||||", "=======", ">>>>>>>"},
                             [&](std::string_view marker) { return line.starts_with(marker); });
}

}  // namespace

bool holds_conflict_markers(std::string_view text) {
  return std::ranges::any_of(split_lines_dropping_cr(text), is_marker_line);
}

bool holds_new_conflict_markers(std::string_view text, std::span<const std::optional<std::string>> earlier) {
  std::set<std::string_view> known;
  for (const auto& version : earlier) {
    if (!version) continue;
    for (std::string_view line : split_lines_dropping_cr(*version)) {
      if (is_marker_line(line)) known.insert(line);
    }
  }
  // Whole lines are compared: a known "<<<<<<< a" does not excuse "<<<<<<< b".
  return std::ranges::any_of(split_lines_dropping_cr(text),
                             [&](std::string_view line) { return is_marker_line(line) && !known.contains(line); });
}

}  // namespace quaverlin::text
