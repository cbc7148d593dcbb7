#pragma once
// What the listings of every tracker share: the base state options, the
// supported sorts, and the page numbers of trackers that page by number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trackers/issue_records.hpp"

namespace quaverlin::trackers {

inline constexpr std::size_t kListPageSize = 100;

// The cursor as an unsigned 32-bit decimal with an optional "+"; page 1
// for none or anything else.
[[nodiscard]] std::uint32_t page_number(const std::optional<std::string>& cursor);
// The next page's cursor on a full page, else nothing.
[[nodiscard]] std::optional<std::string> next_page_cursor(std::uint32_t page, std::size_t answered);

// "open"/"Open" and "closed"/"Closed" (the labels given).
[[nodiscard]] std::vector<IssueStatusOption> base_state_options(std::string_view open_label = "Open",
                                                                std::string_view closed_label = "Closed");
// After the base options, each name once as its own id and label; names
// that read "open" or "closed" in any case are left out.
void append_named_states(std::vector<IssueStatusOption>& states, const std::vector<std::string>& names);

[[nodiscard]] std::vector<IssueSort> all_sorts();

// Whether a target state asks to close: "close" or "closed", and for Jira
// and Linear also "done" (compared exactly).
[[nodiscard]] bool is_closing_state(std::string_view state, bool done_closes);
// Whether a target state only asks to open or close ("open", "opened",
// "reopen", "close", "closed", "done"); any other text names one of the
// tracker's own statuses, as the status catalogue lists them.
[[nodiscard]] bool is_open_close_word(std::string_view state);

}  // namespace quaverlin::trackers
