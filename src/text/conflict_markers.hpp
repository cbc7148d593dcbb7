#pragma once
// Conflict-marker lines ("<<<<<<<", "|||||||", "=======", ">>>>>>>" at the
// start of a line), the trace a merge leaves in a file it could not settle.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quaverlin::text {

// True when a line of the text starts with a conflict marker.
bool holds_conflict_markers(std::string_view text);

// True when the text holds a conflict-marker line that none of `earlier`
// (the versions it was merged from; absent ones hold nothing) holds, so a
// file that already carried marker-like lines on purpose is not mistaken
// for an unsettled merge.
bool holds_new_conflict_markers(std::string_view text, std::span<const std::optional<std::string>> earlier);

}  // namespace quaverlin::text
