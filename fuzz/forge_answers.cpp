// The readers of forges' answers on any bytes: the GitHub, GitLab and
// Bitbucket records of pull requests, reviews, files, checks and comments,
// and GitHub's page of review threads (the first part, read as JSON), and
// the texts beside them (the second part): a page's "Link" header, a pull
// request's unified diff, a check's log, and error replies. They never
// crash; a log tail keeps at most its lines plus a heading, a diff split by
// file holds no more than the diff, and the next page of a "Link" header is
// written in it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "forge/bitbucket_records.hpp"
#include "forge/checks.hpp"
#include "forge/error_messages.hpp"
#include "forge/forge_http.hpp"
#include "forge/github_records.hpp"
#include "forge/gitlab_records.hpp"
#include "forge/pull_requests.hpp"
#include "forge/review_threads.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "json/parse.hpp"
#include "records/record.hpp"

namespace {

using namespace quaverlin;
using namespace quaverlin::forge;

template <class T>
std::optional<T> read(const json::Value& value) {
  auto record = records::from_value<T>(value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

template <class T>
void decode(const json::Value& value) {
  (void)read<T>(value);
}

void read_records(const json::Value& value) {
  std::unordered_map<std::string, bool> resolved;
  const auto page = read_review_thread_page(value, resolved);
  fuzz::check(resolved.size() <= page.threads, "a thread page resolves no more threads than it holds");
  decode<github::PullRequest>(value);
  decode<std::vector<github::PullRequest>>(value);
  decode<github::PullRequestDetail>(value);
  decode<std::vector<github::Review>>(value);
  decode<std::vector<github::File>>(value);
  decode<github::User>(value);
  if (auto runs = read<github::CheckRuns>(value)) {
    for (auto& run : runs->check_runs) (void)map_github_check_run(std::move(run));
  }
  ReviewThread thread;
  if (auto comments = read<std::vector<github::ReviewComment>>(value)) {
    for (auto& comment : *comments) thread.comments.push_back(map_github_review_comment(std::move(comment)));
  }
  decode<gitlab::MergeRequest>(value);
  decode<std::vector<gitlab::MergeRequest>>(value);
  decode<gitlab::MergeRequestDetail>(value);
  decode<gitlab::Changes>(value);
  decode<gitlab::Approvals>(value);
  decode<std::vector<gitlab::Diff>>(value);
  decode<std::vector<gitlab::Discussion>>(value);
  decode<std::vector<gitlab::Pipeline>>(value);
  decode<gitlab::User>(value);
  if (auto jobs = read<std::vector<gitlab::Job>>(value)) {
    for (auto& job : *jobs) (void)map_gitlab_job(std::move(job));
  }
  decode<bitbucket::PullRequest>(value);
  decode<bitbucket::Page<bitbucket::PullRequest>>(value);
  decode<bitbucket::PullRequestDetail>(value);
  decode<bitbucket::Page<bitbucket::DiffStatEntry>>(value);
  decode<bitbucket::User>(value);
  if (auto statuses = read<bitbucket::Page<bitbucket::Status>>(value)) {
    for (auto& status : statuses->values) (void)map_bitbucket_status(std::move(status));
  }
  if (auto comments = read<bitbucket::Page<bitbucket::Comment>>(value)) {
    for (auto& comment : comments->values) thread.comments.push_back(map_bitbucket_comment(std::move(comment)));
  }
  if (!thread.comments.empty()) {
    const std::string author = thread.comments.front().author;
    detect_thread_marker_state(thread, author);
    detect_thread_marker_state(thread, "someone-else");
  }
}

std::size_t count_lines(std::string_view text) {
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size(); ++lines) {
    const auto end = text.find('\n', at);
    if (end == std::string_view::npos) return lines + 1;
    at = end + 1;
  }
  return lines;
}

void read_texts(std::string_view text) {
  if (auto next = link_next(text)) {
    fuzz::check(text.find(*next) != std::string_view::npos, "the next page is one of the links");
  }
  constexpr std::size_t kTail = 50;
  const std::string tail = truncate_to_last_lines(text, kTail);
  fuzz::check(tail == text || count_lines(tail) <= kTail + 1, "a log tail keeps its last lines and a heading");

  std::size_t kept = 0;
  for (const auto& [path, diff] : split_unified_diff_by_file(text)) kept += diff.size();
  fuzz::check(kept <= text.size(), "a diff split by file holds no more than the diff");
  const auto [added, removed] = count_diff_lines(text);
  fuzz::check(added >= 0 && removed >= 0 && static_cast<std::size_t>(added + removed) <= count_lines(text),
              "a diff counts at most its lines");

  (void)extract_graphql_error_messages(text);
  (void)extract_json_error_message(text);
  (void)extract_bitbucket_error_message(text);
  (void)url_origin(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts({reinterpret_cast<const char*>(data), size}, 2);
  if (auto value = json::parse(parts[0])) read_records(*value);
  read_texts(parts[1].empty() ? parts[0] : parts[1]);
  return 0;
}
