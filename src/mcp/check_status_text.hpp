#pragma once
// The Markdown report of a commit's CI checks that `list_checks` answers:
// a heading with the forge and the short commit, the counts by outcome, then
// one line per check in the order the forge listed them.

#include <string>
#include <string_view>
#include <vector>

#include "forge/forge_records.hpp"

namespace quaverlin::mcp {

// `forge_label` is the forge kind in lower case ("github", ...); the heading
// shows the first eight characters of `head_sha`.
[[nodiscard]] std::string format_check_statuses(std::string_view forge_label, std::string_view head_sha,
                                                const std::vector<forge::CheckStatus>& checks);

}  // namespace quaverlin::mcp
