#pragma once
// Lists carried in header values, such as the granted scopes of a forge token.

#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::text {

// Cut at every "," and every blank; pieces trimmed of Unicode white space,
// empty ones dropped. "repo, read:org ,, gist" → {"repo", "read:org", "gist"}.
std::vector<std::string> split_scope_list(std::string_view value);

// The same, cut only at ",".
std::vector<std::string> split_comma_list(std::string_view value);

}  // namespace quaverlin::text
