#pragma once
// What `git rev-list` prints, as the history page reads it: the single
// number of `--count`, and one full commit id per line otherwise.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "environment/git_library.hpp"

namespace quaverlin::environment {

// The number `--count` prints, white space around it allowed; nothing for
// any other text.
std::optional<std::uint64_t> parse_rev_list_count(std::string_view output);

// One id per line-feed-ended line, each exactly 40 hexadecimal digits;
// nothing when a line is anything else.
std::optional<std::vector<git_oid>> parse_rev_list_ids(std::string_view output);

}  // namespace quaverlin::environment
