#pragma once
// An issue as Markdown for an agent: title, state, address, labels,
// assignees, author, description, attachments with their ids, comments.

#include <string>

#include "trackers/issue_records.hpp"

namespace quaverlin::mcp {

[[nodiscard]] std::string format_issue_details_markdown(const trackers::IssueDetail& issue);

}  // namespace quaverlin::mcp
