/*
 * Builds the report by appending to one string: the title, the counts, then a section per thread
 * in the order given. Counts and section labels take the status through the same helper, so they
 * agree. Hunks are cut into views first, and only their last lines are copied into the report.
 */
#include "mcp/review_threads_report.hpp"

#include <fmt/format.h>

namespace quaverlin::mcp {
namespace {

constexpr std::string_view kDash = " \xE2\x80\x94 ";
constexpr std::size_t kHunkTailLines = 4;

forge::ReviewThreadStatus status_of(const forge::ReviewThread& thread) {
  return thread.derived_status.value_or(forge::ReviewThreadStatus::open);
}

std::string_view label_of(forge::ReviewThreadStatus status) {
  switch (status) {
    case forge::ReviewThreadStatus::ready_for_review:
      return "READY FOR REVIEW";
    case forge::ReviewThreadStatus::completed:
      return "COMPLETED";
    case forge::ReviewThreadStatus::open:
      break;
  }
  // Reached by the open case and by a value outside the enumeration, so the function returns a
  // label for both.
  return "OPEN";
}

// The lines of a hunk: a carriage return before a line feed dropped, a final
// line feed starting no empty line.
std::vector<std::string_view> hunk_lines(std::string_view hunk) {
  // The views point into the caller's hunk and are valid only while that string lives unchanged.
  std::vector<std::string_view> lines;
  while (!hunk.empty()) {
    const auto end = hunk.find('\n');
    auto line = hunk.substr(0, end);
    // The carriage return goes only where a line feed followed it: "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without a line feed this was the last line; going on would add 1 to npos and wrap to 0,
    // removing nothing and looping forever.
    if (end == std::string_view::npos) break;
    hunk.remove_prefix(end + 1);
  }
  return lines;
}

void append_thread(std::string& out, std::size_t number, const forge::ReviewThread& thread) {
  out += fmt::format("\n---\n\n## Thread {} (id: `{}`){}[{}]", number, thread.id, kDash, label_of(status_of(thread)));
  if (thread.path) {
    out += " " + *thread.path;
    // A line number is shown only after a path; a thread without a path shows neither.
    if (thread.line) out += fmt::format(":{}", *thread.line);
  }
  if (thread.outdated) out += " (outdated)";
  out += "\n";
  if (thread.diff_hunk) {
    const auto lines = hunk_lines(*thread.diff_hunk);
    const std::size_t first = lines.size() > kHunkTailLines ? lines.size() - kHunkTailLines : 0;
    out += "\n```diff\n";
    for (std::size_t i = first; i < lines.size(); ++i) {
      out.append(lines[i]);
      out += "\n";
    }
    out += "```\n";
  }
  for (const auto& comment : thread.comments) {
    out += fmt::format("\n**{}** ({})\n{}\n", comment.author, comment.created_at, comment.body);
  }
}

}  // namespace

std::string format_review_threads_report(std::int64_t pr_number, std::string_view title,
                                         const std::vector<forge::ReviewThread>& threads) {
  std::string out = fmt::format("# PR #{}: {}\n\n", pr_number, title);
  if (threads.empty()) return out + "No review threads.";
  std::size_t ready = 0;
  std::size_t completed = 0;
  for (const auto& thread : threads) {
    const auto status = status_of(thread);
    ready += status == forge::ReviewThreadStatus::ready_for_review ? 1 : 0;
    completed += status == forge::ReviewThreadStatus::completed ? 1 : 0;
  }
  // Open is what the other two leave: 5 threads with 1 ready and 2 completed give 2. A thread adds
  // to at most one counter, so the subtraction cannot wrap.
  out += fmt::format("**{} thread{}**{}{} open, {} ready for review, {} completed\n", threads.size(),
                     threads.size() == 1 ? "" : "s", kDash, threads.size() - ready - completed, ready, completed);
  for (std::size_t i = 0; i < threads.size(); ++i) append_thread(out, i + 1, threads[i]);
  return out;
}

}  // namespace quaverlin::mcp
