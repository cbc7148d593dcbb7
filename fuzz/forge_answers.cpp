// The readers of forges' answers on any bytes: the GitHub, GitLab and
// Bitbucket records of pull requests, reviews, files, checks and comments,
// GitHub's page of review threads, the answers to the writes (a created pull
// request, comment, reply, edit or discussion) and the repositories of
// listings and creations (the first part, read as JSON), and the texts
// beside them (the second part): a page's "Link" header, a pull request's
// unified diff, a check's log, error replies, branch names and the ids a
// caller hands in. They never crash; a log tail keeps at most its lines plus
// a heading, a diff split by file holds no more than the diff, the next page
// of a "Link" header is written in it, every mapped record is written as
// JSON that reads back, a branch's ref path has no empty or dot segment, an
// id reads as a number exactly when it is a signed decimal in range, and a
// repository search address carries the caller's texts percent-encoded.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "forge/bitbucket_mapping.hpp"
#include "forge/bitbucket_records.hpp"
#include "forge/checks.hpp"
#include "forge/error_messages.hpp"
#include "forge/forge_http.hpp"
#include "forge/github_records.hpp"
#include "forge/gitlab_records.hpp"
#include "forge/pull_request_writes.hpp"
#include "forge/pull_requests.hpp"
#include "forge/repo_mapping.hpp"
#include "forge/repo_records.hpp"
#include "forge/review_threads.hpp"
#include "forge/review_writes.hpp"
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

template <class T>
void written_reads_back(const T& record, std::string_view what) {
  auto back = records::from_json<T>(records::to_json(record));
  fuzz::check(back.has_value() && records::to_json(*back) == records::to_json(record), what);
}

// A mapping that may refuse (an unknown state): what it keeps reads back.
template <class T>
void written_reads_back(const error::Result<T>& record, std::string_view what) {
  if (record) written_reads_back(*record, what);
}

// The answers of the writes, mapped as the writes map them.
void read_write_answers(const json::Value& value) {
  if (auto pr = read<github::PullRequest>(value)) {
    written_reads_back(pull_request_info(std::move(*pr)), "a created GitHub pull request reads back");
  }
  if (auto mr = read<gitlab::MergeRequest>(value)) {
    written_reads_back(pull_request_info(std::move(*mr)), "a created GitLab merge request reads back");
  }
  if (auto pr = read<bitbucket::PullRequest>(value)) {
    written_reads_back(map_bitbucket_pull_request(*pr), "a Bitbucket pull request reads back");
    written_reads_back(pull_request_info(std::move(*pr)), "a created Bitbucket pull request reads back");
  }
  if (auto page = read<bitbucket::Page<bitbucket::PullRequest>>(value)) {
    for (auto& pr : page->values) (void)map_bitbucket_pull_request(std::move(pr));
  }
  if (auto comment = read<github::ReviewComment>(value)) {
    written_reads_back(map_github_review_comment(std::move(*comment)), "a GitHub review comment reads back");
  }
  if (auto note = read<gitlab::Note>(value)) {
    written_reads_back(map_gitlab_note(std::move(*note)), "a GitLab note reads back");
  }
  if (auto comment = read<bitbucket::Comment>(value)) {
    written_reads_back(map_bitbucket_comment(std::move(*comment)), "a Bitbucket comment reads back");
  }
  if (auto discussion = read<gitlab::Discussion>(value)) {
    ReviewThread thread;
    thread.id = discussion->id;
    if (!discussion->notes.empty()) {
      if (const auto& first = discussion->notes.front().position) {
        thread.line = first->new_line;
        thread.original_line = first->old_line;
        thread.path = first->new_path;
      }
    }
    for (auto& note : discussion->notes) thread.comments.push_back(map_gitlab_note(std::move(note)));
    written_reads_back(thread, "a new GitLab discussion reads back");
  }
}

// A forge that names no default branch gets "main".
void read_repositories(const json::Value& value) {
  auto check = [](const ForgeRepo& repo, bool named) {
    written_reads_back(repo, "a mapped repository reads back");
    fuzz::check(named || repo.default_branch == "main", "a repository without a default branch has main");
  };
  auto github = [&](GitHubRepo repo) {
    const bool named = repo.default_branch.has_value();
    // An entry with no address to clone is left out of the lists.
    if (auto mapped = github_repo_to_forge_repo(std::move(repo))) check(*mapped, named);
  };
  auto gitlab = [&](GitLabProject project) {
    const bool named = project.default_branch.has_value();
    check(gitlab_project_to_forge_repo(std::move(project)), named);
  };
  auto bitbucket = [&](BitbucketRepoItem repo) {
    const bool named = repo.mainbranch.has_value();
    check(bitbucket_repo_to_forge_repo(std::move(repo)), named);
  };
  if (auto repo = read<GitHubRepo>(value)) github(std::move(*repo));
  if (auto repos = read<std::vector<GitHubRepo>>(value)) {
    for (auto& repo : *repos) github(std::move(repo));
  }
  if (auto project = read<GitLabProject>(value)) gitlab(std::move(*project));
  if (auto projects = read<std::vector<GitLabProject>>(value)) {
    for (auto& project : *projects) gitlab(std::move(project));
  }
  if (auto repo = read<BitbucketRepoItem>(value)) bitbucket(std::move(*repo));
  if (auto page = read<bitbucket::Page<BitbucketRepoItem>>(value)) {
    for (auto& repo : page->values) bitbucket(std::move(repo));
  }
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
  read_write_answers(value);
  read_repositories(value);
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

// A branch as GitHub's refs API path: "heads" and one percent-encoded
// segment for each of the name's, none of them empty or a dot segment.
void read_branch(std::string_view branch) {
  const auto path = github_branch_ref_path(branch);
  if (!path) return;
  fuzz::check(path->starts_with("heads/"), "a branch's ref path is under heads");
  std::size_t segments = 0;
  for (std::size_t at = 0;;) {
    const auto end = path->find('/', at);
    const std::string_view segment = std::string_view(*path).substr(at, end == std::string::npos ? end : end - at);
    fuzz::check(!segment.empty() && segment != "." && segment != "..", "a ref path has no empty or dot segment");
    ++segments;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  fuzz::check(segments == 1 + static_cast<std::size_t>(std::count(branch.begin(), branch.end(), '/')) + 1,
              "a ref path keeps the branch's segments");
}

void read_decimal(std::string_view text) {
  const auto value = parse_signed_decimal(text);
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool shaped = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  const std::string_view number = text.starts_with('+') ? text.substr(1) : text;
  std::int64_t expected = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), expected);
  const bool in_range = shaped && error == std::errc() && end == number.data() + number.size();
  fuzz::check(value.has_value() == in_range && (!value || *value == expected),
              "an id reads as a number exactly when it is a signed decimal in range");
}

void read_search_url(std::string_view text) {
  const auto cut = std::min(text.find('\n'), text.size());
  const std::string workspace(text.substr(0, cut));
  const std::optional<std::string> search =
      cut < text.size() ? std::optional<std::string>(text.substr(cut + 1)) : std::nullopt;
  const std::string url = bitbucket_repository_search_url(workspace, 3, search);
  const auto start = url.find("/2.0/repositories/");
  fuzz::check(start != std::string::npos, "a search address lists repositories");
  const std::string_view rest = std::string_view(url).substr(start + 18);
  fuzz::check(std::all_of(rest.begin(), rest.end(),
                          [](char c) {
                            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   std::string_view("-._~%?&=").find(c) != std::string_view::npos;
                          }),
              "a search address carries its texts percent-encoded");
  fuzz::check(std::count(rest.begin(), rest.end(), '?') == 1, "a search address has one query");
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
  for (const long status : {200L, 401L, 404L, 422L, 500L}) {
    for (const std::string_view forge : {"GitHub", "GitLab", "Bitbucket"}) {
      fuzz::check(format_forge_api_error(forge, status, text).starts_with(std::string(forge) + " error: "),
                  "a forge's error names the forge");
    }
  }
  (void)bitbucket_pull_request_state(std::string(text));
  read_branch(text);
  read_decimal(text);
  read_search_url(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts({reinterpret_cast<const char*>(data), size}, 2);
  if (auto value = json::parse(parts[0])) read_records(*value);
  read_texts(parts[1].empty() ? parts[0] : parts[1]);
  return 0;
}
