#pragma once
// The Markdown report of a pull request's review threads that
// `get_review_threads` answers: a summary by review status, then each thread
// with its place in the code, the end of its diff hunk and its comments.
// Nothing from the forge is escaped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "forge/forge_records.hpp"

namespace quaverlin::mcp {

// Threads without a derived status count as open.
[[nodiscard]] std::string format_review_threads_report(std::int64_t pr_number, std::string_view title,
                                                       const std::vector<forge::ReviewThread>& threads);

}  // namespace quaverlin::mcp
