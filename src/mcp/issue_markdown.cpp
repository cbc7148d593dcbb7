/*
 * Builds one Markdown text from an issue record, appending section by section to a single string.
 * The heading, state and URL are written for every issue, the other parts only when they hold
 * something. Field text goes in as it stands, with no Markdown escaping.
 */
#include "mcp/issue_markdown.hpp"

#include <fmt/format.h>

#include "trackers/tracker_http.hpp"

namespace quaverlin::mcp {
namespace {

// The separator depends on what `out` already holds: "bug" and "ui" give "bug, ui", and an empty
// list gives an empty text.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

std::string size_text(const std::optional<std::uint64_t>& size) {
  // An unknown size is left blank, while a known zero prints "0 B". The units step at 1024 and
  // 1048576, so 1023 gives "1023 B" and 1536 gives "1.5 KB".
  if (!size) return "";
  if (*size < 1024) return fmt::format("{} B", *size);
  if (*size < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(*size) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(*size) / 1048576.0);
}

}  // namespace

std::string format_issue_details_markdown(const trackers::IssueDetail& issue) {
  std::string out = fmt::format("# {} \u2014 {}\n\n", issue.id, issue.title);
  out += fmt::format("**State:** {}\n", issue.state);
  out += fmt::format("**URL:** {}\n", issue.url);
  if (!issue.labels.empty()) {
    std::vector<std::string> names;
    for (const auto& label : issue.labels) names.push_back(label.name);
    out += fmt::format("**Labels:** {}\n", joined(names));
  }
  if (!issue.assignees.empty()) out += fmt::format("**Assignees:** {}\n", joined(issue.assignees));
  if (!issue.author.empty()) out += fmt::format("**Author:** {}\n", issue.author);
  // An absent description and an empty one both leave the heading out.
  if (issue.description && !issue.description->empty()) {
    out += fmt::format("\n## Description\n\n{}\n", *issue.description);
  }
  if (!issue.attachments.empty()) {
    out += fmt::format("\n## Attachments ({})\n", issue.attachments.size());
    for (const auto& a : issue.attachments) {
      out += fmt::format("- **{}** (id: {}) {} \u2014 {}\n", a.filename, a.id, size_text(a.size), a.url);
    }
  }
  if (!issue.comments.empty()) {
    // The trackers read this many at most: a list that long was cut there.
    if (issue.comments.size() >= trackers::ListBounds{}.items) {
      out += fmt::format("\n## Comments ({}, cut at {}: the issue's page has them all)\n", issue.comments.size(),
                         trackers::ListBounds{}.items);
    } else {
      out += fmt::format("\n## Comments ({})\n", issue.comments.size());
    }
    for (const auto& c : issue.comments) out += fmt::format("\n**{}** ({})\n{}\n", c.author, c.created_at, c.body);
  }
  return out;
}

}  // namespace quaverlin::mcp
