/*
 * Writes the report in two passes over the checks: one counts them by bucket for the summary line,
 * the other writes an entry for each. The bucket derived from a status is also the index into the
 * counts, markers and words.
 */
#include "mcp/check_status_text.hpp"

#include <array>

#include <fmt/format.h>

#include "forge/checks.hpp"

namespace quaverlin::mcp {
namespace {

// The values index kMarkers, kWords and the counts, and set the order of the summary, so a change
// here must be made in all three.
enum Bucket { kPassed, kFailed, kPending, kOther };

Bucket bucket_of(std::string_view status) {
  if (status == "success") return kPassed;
  if (forge::is_failed_check_status(status)) return kFailed;
  if (status == "pending") return kPending;
  // An unrecognised status is counted as other, but its entry still shows the status text itself.
  return kOther;
}

constexpr std::array<std::string_view, 4> kMarkers = {"\xE2\x9C\x85", "\xE2\x9D\x8C", "\xE2\x8F\xB3",
                                                      "\xE2\x9E\x96"};
constexpr std::array<std::string_view, 4> kWords = {"passed", "failed", "pending", "other"};
constexpr std::string_view kDash = " \xE2\x80\x94 ";

}  // namespace

std::string format_check_statuses(std::string_view forge_label, std::string_view head_sha,
                                  const std::vector<forge::CheckStatus>& checks) {
  std::string out = fmt::format("# CI/CD Checks for {} ({})\n\n", forge_label, head_sha.substr(0, 8));
  if (checks.empty()) return out + "No checks found.";
  std::array<std::size_t, 4> counts{};
  for (const auto& check : checks) ++counts[bucket_of(check.status)];
  out += fmt::format("**{} check{}**", checks.size(), checks.size() == 1 ? "" : "s");
  std::string summary;
  for (std::size_t b = 0; b < counts.size(); ++b) {
    // Empty buckets are left out: counts of 2, 0, 1, 0 give "2 passed, 1 pending".
    if (counts[b] == 0) continue;
    if (!summary.empty()) summary += ", ";
    summary += fmt::format("{} {}", counts[b], kWords[b]);
  }
  out += std::string(kDash) + summary + "\n";
  for (const auto& check : checks) {
    out += fmt::format("\n{} **{}**{}{}", kMarkers[bucket_of(check.status)], check.name, kDash, check.status);
    if (check.url) out += fmt::format(" ([details]({}))", *check.url);
    if (check.description && !check.description->empty()) out += "\n  " + *check.description;
    out += "\n";
  }
  return out;
}

}  // namespace quaverlin::mcp
