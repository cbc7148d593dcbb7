#include "forge/checks.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "forge/api_base.hpp"
#include "forge/overloaded.hpp"

namespace quaverlin::forge {
namespace {

template <class T>
PageReader<std::vector<T>, T> link_paged() {
  return {[](std::vector<T>&& page) { return std::move(page); },
          [](const HttpResponse& response, const std::vector<T>&) { return next_from_link_header(response); }};
}

// A log is text; of a larger one than this only the end is read, and its
// lines are taken from there.
constexpr std::size_t kMaxLogBytes = 8 * 1024 * 1024;
constexpr std::size_t kLogTailLines = 200;

// Lines end at "\n"; a final "\n" opens no further line. Counted in place:
// a log may hold millions of lines, and a list of them would cost several
// times the log itself.
std::size_t line_count(std::string_view text) {
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

// The last `shown` of the `lines` lines of `text` under the heading that
// says so, joined by "\n" without their "\r".
std::string last_lines_under_heading(std::string_view text, std::size_t shown, std::size_t lines) {
  std::string out = fmt::format("[... truncated, showing last {} of {} lines ...]\n", shown, lines);
  std::size_t pos = 0;
  for (std::size_t skipped = 0; skipped < lines - shown && pos < text.size(); ++skipped) {
    const auto end = text.find('\n', pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
  }
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.append(line);
    if (end == std::string_view::npos || end + 1 == text.size()) break;
    out.push_back('\n');
    pos = end + 1;
  }
  return out;
}

// The last lines of a job's log. A log longer than kMaxLogBytes came as its
// last bytes only (`cut`): its first line, likely begun before them, is
// dropped, and the heading says lines were left out even where what is left
// holds no more than are shown.
std::string log_tail(const HttpResponse& log) {
  if (!log.cut) return truncate_to_last_lines(log.body, kLogTailLines);
  std::string_view kept = log.body;
  const auto first_break = kept.find('\n');
  kept.remove_prefix(first_break == std::string_view::npos ? kept.size() : first_break + 1);
  const std::size_t lines = line_count(kept);
  return last_lines_under_heading(kept, std::min(lines, kLogTailLines), lines);
}

bool digits_only(std::string_view text) {
  if (text.empty() || text.size() > 19) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A GitLab job's or pipeline's status in the checks' words: a canceled run
// failed, as GitHub's cancelled one does, and one still to start is pending;
// a skipped or manual one is neither.
std::string gitlab_status_word(std::string_view s) {
  if (s == "success") return "success";
  if (s == "failed") return "failure";
  if (s == "canceled" || s == "canceling") return "cancelled";
  if (s == "created" || s == "waiting_for_resource" || s == "preparing" || s == "pending" || s == "running" ||
      s == "scheduled" || s == "waiting_for_callback") {
    return "pending";
  }
  return "neutral";
}

// The pipeline's own outcome where no job tells it: a failure or a run in a
// child or downstream pipeline shows only there (their trigger jobs are not
// among the pipeline's jobs).
std::optional<CheckStatus> gitlab_pipeline_entry(gitlab::Pipeline pipeline, const std::vector<CheckStatus>& jobs) {
  std::string word = gitlab_status_word(pipeline.status);
  const bool failed = is_failed_check_status(word);
  if (!failed && word != "pending") return std::nullopt;
  const bool told = std::any_of(jobs.begin(), jobs.end(), [&](const CheckStatus& job) {
    return failed ? is_failed_check_status(job.status) : job.status == "pending";
  });
  if (told) return std::nullopt;
  CheckStatus out;
  out.name = "pipeline";
  out.status = std::move(word);
  out.url = std::move(pipeline.web_url);
  out.description = fmt::format("Pipeline #{}: {}", pipeline.id, pipeline.status);
  return out;
}

// The project and job in a GitLab check's id: "<job>" for a job of the
// client's own project, "<project>:<job>" for one read under the project its
// pipeline ran in; both digits only.
struct GitLabJobRef {
  std::optional<std::string_view> project;
  std::string_view job;
};
std::optional<GitLabJobRef> gitlab_job_ref(std::string_view check_id) {
  const auto colon = check_id.find(':');
  if (colon == std::string_view::npos) {
    if (!digits_only(check_id)) return std::nullopt;
    return GitLabJobRef{std::nullopt, check_id};
  }
  const auto project = check_id.substr(0, colon);
  const auto job = check_id.substr(colon + 1);
  if (!digits_only(project) || !digits_only(job)) return std::nullopt;
  return GitLabJobRef{project, job};
}

// A merge request's checks are those of its newest pipeline, as GitLab
// lists them for it: that may have run in the source project (a fork) or on
// a merge commit (merged results), where the target project holds none for
// the head commit. Without a merge request, the commit's newest pipeline in
// the project. The jobs are read in the pipeline's own project and their
// ids name it.
Result<std::vector<CheckStatus>> gitlab_checks(const GitLabClient& c, std::string_view sha,
                                               std::optional<std::int64_t> number) {
  std::string pipelines_url;
  if (number) {
    const std::string iid = std::to_string(*number);
    if (!digits_only(iid)) return std::unexpected(AppError::invalid_operation("Invalid merge request number: " + iid));
    pipelines_url = fmt::format("{}/merge_requests/{}/pipelines?per_page=1", c.project_url(), iid);
  } else {
    pipelines_url =
        fmt::format("{}/pipelines?sha={}&per_page=1&order_by=id&sort=desc", c.project_url(), percent_encode(sha));
  }
  auto pipelines = decode_answer<std::vector<gitlab::Pipeline>>("GitLab", c.http->send(c.get(pipelines_url)));
  if (!pipelines) return std::unexpected(std::move(pipelines.error()));
  if (pipelines->empty()) return std::vector<CheckStatus>{};
  auto& pipeline = pipelines->front();
  const std::string pipeline_id = std::to_string(pipeline.id);
  std::optional<std::string> project;
  // Only a merge request's pipelines are read where they ran; the commit's
  // are the project's own.
  if (number && pipeline.project_id) project = std::to_string(*pipeline.project_id);
  if (!digits_only(pipeline_id) || (project && !digits_only(*project))) {
    return std::unexpected(AppError::forge(fmt::format("GitLab answered an invalid pipeline id: {}",
                                                       project ? *project + ":" + pipeline_id : pipeline_id)));
  }
  const std::string project_url = project ? fmt::format("{}/projects/{}", c.api_base, *project) : c.project_url();
  auto jobs = read_pages("GitLab", *c.http,
                         c.get(fmt::format("{}/pipelines/{}/jobs?per_page=100", project_url, pipeline_id)),
                         link_paged<gitlab::Job>());
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  std::vector<CheckStatus> out;
  for (auto& job : jobs->items) {
    auto check = map_gitlab_job(std::move(job));
    if (project && check.id) check.id = *project + ":" + *check.id;
    out.push_back(std::move(check));
  }
  if (auto entry = gitlab_pipeline_entry(std::move(pipeline), out)) out.push_back(std::move(*entry));
  return out;
}

}  // namespace

bool is_failed_check_status(std::string_view status) {
  return status == "failure" || status == "error" || status == "cancelled" || status == "timed_out" ||
         status == "action_required" || status == "startup_failure";
}

CheckStatus map_github_check_run(github::CheckRun run) {
  CheckStatus out;
  out.id = std::to_string(run.id);
  out.name = std::move(run.name);
  if (run.status != "completed") {
    out.status = "pending";
  } else {
    out.status = run.conclusion ? std::move(*run.conclusion) : std::string("neutral");
  }
  out.url = std::move(run.html_url);
  if (run.output) out.description = std::move(run.output->title);
  return out;
}

CheckStatus map_github_commit_status(github::CommitStatus status) {
  CheckStatus out;
  out.name = std::move(status.context);
  out.status = std::move(status.state);
  out.url = std::move(status.target_url);
  out.description = std::move(status.description);
  return out;
}

CheckStatus map_gitlab_job(gitlab::Job job) {
  CheckStatus out;
  out.id = std::to_string(job.id);
  out.name = std::move(job.name);
  out.status = gitlab_status_word(job.status);
  out.url = std::move(job.web_url);
  return out;
}

CheckStatus map_bitbucket_status(bitbucket::Status status) {
  CheckStatus out;
  out.name = std::move(status.name);
  const auto& s = status.state;
  out.status = s == "SUCCESSFUL"   ? "success"
               : s == "INPROGRESS" ? "pending"
               : s == "FAILED"     ? "failure"
               : s == "STOPPED"    ? "error"
                                   : "neutral";
  out.url = std::move(status.url);
  out.description = std::move(status.description);
  return out;
}

Result<std::vector<CheckStatus>> forge_list_pull_request_checks(const ForgeClient& client, std::string_view sha,
                                                                std::optional<std::int64_t> number) {
  return std::visit(
      Overloaded{
          [&](const GitHubClient& c) -> Result<std::vector<CheckStatus>> {
            PageReader<github::CheckRuns, github::CheckRun> reader{
                [](github::CheckRuns&& page) { return std::move(page.check_runs); },
                [](const HttpResponse& response, const github::CheckRuns&) { return next_from_link_header(response); }};
            const std::string commit = fmt::format("{}/commits/{}", c.repo_url(), path_segment(sha));
            // CI that reports through the commit status API shows beside the
            // check runs, as on the forge's own page (one page holds the
            // newest 100 contexts); both are read at once.
            Result<Paged<github::CheckRun>> runs = std::unexpected(AppError::forge(""));
            HttpResult combined;
            run_together({[&] {
                            runs = read_pages("GitHub", *c.http, c.get(commit + "/check-runs?per_page=100"), reader,
                                              kMaxListEntries, kGitHubReadRedirects);
                          },
                          [&] { combined = c.read(commit + "/status?per_page=100"); }});
            if (!runs) return std::unexpected(std::move(runs.error()));
            std::vector<CheckStatus> out;
            for (auto& run : runs->items) out.push_back(map_github_check_run(std::move(run)));
            // The statuses are the secondary read: when they cannot be had (a
            // token without that permission, a passing failure) the check
            // runs stand alone. A server that serves no combined status for
            // a commit whose check runs it listed answers 404: none.
            auto statuses = decode_if_ok<github::CombinedStatus>(combined);
            if (!statuses) {
              if (!combined || combined->status != 404) {
                const std::string cause = !combined      ? combined.error()
                                          : combined->ok() ? std::string("unreadable answer")
                                                           : combined->status_text();
                logging::logger(kForgeLogTarget)->warn("Commit statuses left out: {}", cause);
              }
              return out;
            }
            for (auto& status : statuses->statuses) out.push_back(map_github_commit_status(std::move(status)));
            return out;
          },
          [&](const GitLabClient& c) { return gitlab_checks(c, sha, number); },
          [&](const BitbucketClient& c) -> Result<std::vector<CheckStatus>> {
            PageReader<bitbucket::Page<bitbucket::Status>, bitbucket::Status> reader{
                [](bitbucket::Page<bitbucket::Status>&& page) { return std::move(page.values); },
                [](const HttpResponse&, const bitbucket::Page<bitbucket::Status>& page) { return page.next; }};
            auto statuses = read_pages(
                "Bitbucket", *c.http, c.get(fmt::format("{}/commit/{}/statuses?pagelen=100", c.repo_url(), path_segment(sha))),
                reader);
            if (!statuses) return std::unexpected(std::move(statuses.error()));
            std::vector<CheckStatus> out;
            for (auto& status : statuses->items) out.push_back(map_bitbucket_status(std::move(status)));
            return out;
          }},
      client);
}

std::string truncate_to_last_lines(std::string_view text, std::size_t max_lines) {
  const std::size_t lines = line_count(text);
  if (lines <= max_lines) return std::string(text);
  return last_lines_under_heading(text, max_lines, lines);
}

Result<std::string> forge_check_log_tail(const ForgeClient& client, std::string_view check_id) {
  const auto gitlab_job = gitlab_job_ref(check_id);
  const bool valid = std::holds_alternative<GitLabClient>(client) ? gitlab_job.has_value() : digits_only(check_id);
  if (!valid) return std::unexpected(AppError::invalid_operation("Invalid check id: " + std::string(check_id)));
  return std::visit(
      Overloaded{
          [&](const GitHubClient& c) -> Result<std::string> {
            // The job's log answers with a redirect to a short-lived address
            // elsewhere, fetched without the token (`bare_get_elsewhere`). A
            // redirect on the API's own origin first (a renamed repository's
            // lasting path) is followed with it; the bound leaves room for
            // that many of them and the one to the log.
            std::string answered_by;
            auto answer = follow_same_origin_redirects(
                c.get(fmt::format("{}/actions/jobs/{}/logs", c.repo_url(), check_id)), kGitHubReadRedirects + 1,
                [&](const HttpRequest& sent) {
                  answered_by = sent.url;
                  return c.http->send_keeping_tail(sent, kMaxLogBytes);
                },
                bare_get_elsewhere);
            if (!answer) return std::unexpected(AppError::forge("GitHub API request failed: " + answer.error()));
            if (answer->status == 404 && detail::same_origin(answered_by, c.api_base)) {
              // A check of another app (CircleCI, a deploy preview) has no
              // Actions job: its log is on that app's own page.
              auto run = decode_answer<github::CheckRun>(
                  "GitHub", c.read(fmt::format("{}/check-runs/{}", c.repo_url(), check_id)));
              if (!run || !run->html_url) return std::unexpected(AppError::forge(format_forge_api_error("GitHub", 404, "")));
              return std::unexpected(AppError::forge(fmt::format(
                  "The log of '{}' is not kept by GitHub Actions: it is on the page of the app that ran it, {}",
                  run->name, *run->html_url)));
            }
            auto log = checked_answer("GitHub", std::move(answer));
            if (!log) return std::unexpected(std::move(log.error()));
            return log_tail(*log);
          },
          [&](const GitLabClient& c) -> Result<std::string> {
            const std::string project_url = gitlab_job->project
                                                ? fmt::format("{}/projects/{}", c.api_base, *gitlab_job->project)
                                                : c.project_url();
            auto log = checked_answer(
                "GitLab", c.http->send_keeping_tail(
                              c.get(fmt::format("{}/jobs/{}/trace", project_url, gitlab_job->job)), kMaxLogBytes));
            if (!log) return std::unexpected(std::move(log.error()));
            return log_tail(*log);
          },
          [&](const BitbucketClient&) -> Result<std::string> {
            return std::unexpected(AppError::forge(
                "Build logs are not available via Bitbucket commit statuses. Check the build URL for details."));
          }},
      client);
}

}  // namespace quaverlin::forge
