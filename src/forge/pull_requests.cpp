/*
 * Reads pull requests from GitHub, GitLab and Bitbucket and turns the three kinds of answer into
 * one set of records. Each public read visits the connected client, sends that forge's requests,
 * decodes the JSON and maps it; records and lists then pass one check of web address and state
 * before a caller sees them. Detail and file reads run several requests at once and join the
 * results afterwards. A failed main request fails the call, while side data of a detail, such as
 * reviews, approvals or statistics, is logged and left out. The diff helpers at the end work on
 * plain text and supply patches and line counts where a forge does not send them ready made.
 */
#include "forge/pull_requests.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "forge/bitbucket_mapping.hpp"
#include "forge/bitbucket_records.hpp"
#include "forge/github_records.hpp"
#include "forge/gitlab_records.hpp"
#include "forge/overloaded.hpp"
#include "http_fetch/url_parts.hpp"

namespace quaverlin::forge {
namespace {

// Three causes are told apart in order: no answer at all, an answer with an error status, and a
// success status. The last can only mean an unreadable body, because the caller comes here after
// decoding has already failed.
void log_secondary(std::string_view what, const HttpResult& answer) {
  std::string cause;
  if (!answer) {
    cause = answer.error();
  } else if (!answer->ok()) {
    cause = answer->status_text();
  } else {
    cause = "unreadable answer";
  }
  logging::logger(kPullRequestLogTarget)->warn("{} left out: {}", what, cause);
}

// For answers whose body is the bare array of entries: the body has no room for a next address, so
// that is taken from the response's Link header and the page itself is ignored.
template <class T>
PageReader<std::vector<T>, T> link_paged() {
  return {[](std::vector<T>&& page) { return std::move(page); },
          [](const HttpResponse& response, const std::vector<T>&) { return next_from_link_header(response); }};
}

// For answers that wrap the entries in an object: the entries sit in `values` and the address of
// the next page in `next`, so the response headers are not needed.
template <class T>
PageReader<bitbucket::Page<T>, T> bitbucket_paged() {
  return {[](bitbucket::Page<T>&& page) { return std::move(page.values); },
          [](const HttpResponse&, const bitbucket::Page<T>& page) { return page.next; }};
}

// Folds GitHub's separate merge marks into one state word, so that callers can tell a merged pull
// request from one closed without merging.
std::string github_state(const std::string& state, const std::optional<bool>& merged,
                         const std::optional<std::string>& merged_at) {
  // Only a closed pull request can have been merged; the list answer has
  // no `merged` flag, only the time of the merge.
  if (state != "closed") return state;
  // The flag decides when it is there, and the time only when it is not: closed with merged=false
  // stays "closed", while closed without the flag but with a merge time becomes "merged".
  if (merged) return *merged ? "merged" : state;
  return merged_at ? "merged" : state;
}

// The record is used up: its strings are moved into the result, in the field order of
// PullRequestInfo. The fork flag matters beyond display, since the branch deletion after a GitHub
// merge leaves the branch alone when it is set.
PullRequestInfo from_github(github::PullRequest&& pr) {
  const bool from_fork = head_in_other_repository(pr.head.repo, pr.base.repo);
  return {pr.number,
          std::move(pr.html_url),
          std::move(pr.title),
          github_state(pr.state, pr.merged, pr.merged_at),
          pr.draft.value_or(false),
          std::move(pr.head.ref),
          std::move(pr.base.ref),
          from_fork};
}

// The state keeps GitLab's own word ("opened", not "open"), which is why
// is_known_pull_request_state accepts both spellings.
PullRequestInfo from_gitlab(gitlab::MergeRequest&& mr) {
  // Both project ids must be present and differ. With either one missing the merge request counts
  // as coming from the same project.
  const bool from_fork =
      mr.source_project_id && mr.target_project_id && *mr.source_project_id != *mr.target_project_id;
  return {mr.iid,
          std::move(mr.web_url),
          std::move(mr.title),
          std::move(mr.state),
          mr.draft.value_or(false),
          std::move(mr.source_branch),
          std::move(mr.target_branch),
          from_fork};
}

// Bitbucket users: their name (nickname, username, display name), avatar and key.
std::string person_name(const bitbucket::Person& person) {
  // The first name present wins. The same choice feeds the keys that match author, reviewers and
  // participants in bitbucket_detail, so changing the order here changes who is taken for the same
  // person there.
  if (person.nickname) return *person.nickname;
  if (person.username) return *person.username;
  return person.display_name;
}

// Both the links object and the avatar inside it may be absent, and either gap gives no avatar.
std::optional<std::string> person_avatar(const bitbucket::Person& person) {
  if (person.links && person.links->avatar) return person.links->avatar->href;
  return std::nullopt;
}

// Makes the key under which two mentions of one user are compared. Only keys are lowered; the name
// shown to the user keeps its capitals.
std::string lower_key(std::string text) {
  // User names are ASCII on Bitbucket; other bytes are kept as they are.
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The approval flag is looked at before the state, so an approving participant is "approved"
// whatever the state says. Any state other than "changes_requested", a missing one included, reads
// as "pending".
std::string participant_state(const bitbucket::Participant& participant) {
  if (participant.approved) return "approved";
  if (participant.state == "changes_requested") return "changes_requested";
  return "pending";
}

std::string lower_ascii(std::string text) { return lower_key(std::move(text)); }

// A forge's web address and state as kept: an address that may not be a
// link is dropped (the pull request stands without one), and a state this
// system does not know refuses the answer, unquoted (it may be megabytes).
std::optional<AppError> keep_link_and_state(std::string_view forge, std::string& url, std::string_view state) {
  // The address is cleared in the caller's record through the reference, so a caller has to pass
  // the field it will hand on, not a copy.
  if (!is_pull_request_web_url(url)) url.clear();
  if (!is_known_pull_request_state(state)) {
    return AppError::forge(fmt::format("Failed to parse {} response: the pull request's state is unknown", forge));
  }
  return std::nullopt;
}

// Turns the check into a Result for a single pull request: the record comes back with its address
// possibly emptied, or the refusal takes its place.
Result<PullRequestInfo> kept(std::string_view forge, PullRequestInfo pr) {
  if (auto refused = keep_link_and_state(forge, pr.url, pr.state)) return std::unexpected(std::move(*refused));
  return pr;
}

// A list's entries as kept; the refused ones are left out.
template <class Answer>
Paged<PullRequestInfo> kept_entries(std::string_view forge, Paged<Answer>&& answers) {
  // `complete` is copied from the paging and says nothing about refused entries: of 100 entries
  // with one unknown state, 99 are returned and the flag stays as it was.
  Paged<PullRequestInfo> out{{}, answers.complete};
  std::size_t refused = 0;
  for (auto& answer : answers.items) {
    auto pr = pull_request_info(std::move(answer));
    if (pr) {
      out.items.push_back(std::move(*pr));
    } else {
      ++refused;
    }
  }
  // One line for the whole list, with the count, rather than one for each entry.
  if (refused > 0) {
    logging::logger(kPullRequestLogTarget)
        ->warn("{} pull requests of the {} list left out: their state is unknown", refused, forge);
  }
  return out;
}

// --- detail -----------------------------------------------------------------

Result<PullRequestDetail> github_detail(const GitHubClient& client, std::int64_t number) {
  const std::string pr_url = fmt::format("{}/pulls/{}", client.repo_url(), number);
  HttpResult record;
  // Starts as a failure, so that reviews which were never read cannot pass for an empty list. The
  // task below overwrites it.
  Result<Paged<github::Review>> reviews = std::unexpected(AppError::forge(""));
  // The two reads go out together, and each task writes only its own local variable. The code
  // after this call relies on both tasks having finished, because it reads those locals without
  // any lock.
  run_together({[&] { record = client.read(pr_url); },
                [&] {
                  reviews = read_pages<std::vector<github::Review>, github::Review>(
                      "GitHub", *client.http, client.get(pr_url + "/reviews?per_page=100"),
                      link_paged<github::Review>(), kMaxListEntries, kGitHubReadRedirects);
                }});
  // The record is the one answer the detail cannot do without, so its failure ends the call.
  // Failed reviews only cost the reviewers' states.
  auto pr = decode_answer<github::PullRequestDetail>("GitHub", std::move(record));
  if (!pr) return std::unexpected(std::move(pr.error()));
  if (!reviews) {
    logging::logger(kPullRequestLogTarget)->warn("Pull request reviews left out: {}", reviews.error().text());
  }
  // Keyed by login, so a user who was asked and has also reviewed, perhaps several times, ends up
  // as one entry.
  std::map<std::string, PullRequestReviewer> by_login;
  // Requested reviewers go in first as "pending"; the reviews read below are then laid over them.
  for (auto& user : pr->requested_reviewers.value_or(std::vector<github::User>{})) {
    by_login.insert_or_assign(user.login, PullRequestReviewer{user.login, "pending", user.avatar_url});
  }
  if (reviews) {
    for (auto& review : reviews->items) {
      // A review of an account deleted since names nobody to list.
      if (!review.user) continue;
      const auto& user = *review.user;
      // GitHub writes review states in capitals, so "APPROVED" becomes "approved" and can be
      // compared with the words used here.
      std::string state = lower_ascii(review.state);
      const auto found = by_login.find(user.login);
      // A later review replaces an earlier one, except that a comment does not wipe out a verdict.
      // Reviews "approved" then "commented" leave "approved"; "commented" then "approved" also
      // give "approved"; a comment over "pending" gives "commented".
      if (state == "commented" && found != by_login.end() && found->second.state != "commented" &&
          found->second.state != "pending") {
        continue;
      }
      by_login.insert_or_assign(user.login, PullRequestReviewer{user.login, std::move(state), user.avatar_url});
    }
  }
  PullRequestDetail out;
  out.number = pr->number;
  out.url = std::move(pr->html_url);
  out.title = std::move(pr->title);
  out.description = std::move(pr->body);
  out.state = github_state(pr->state, pr->merged, pr->merged_at);
  out.draft = pr->draft.value_or(false);
  out.head_branch = std::move(pr->head.ref);
  out.base_branch = std::move(pr->base.ref);
  out.head_sha = std::move(pr->head.sha);
  out.author = std::move(pr->user.login);
  out.author_avatar_url = std::move(pr->user.avatar_url);
  // Counts missing from the answer are shown as zero.
  out.additions = pr->additions.value_or(0);
  out.deletions = pr->deletions.value_or(0);
  out.changed_files = pr->changed_files.value_or(0);
  out.mergeable = pr->mergeable;
  for (auto& label : pr->labels.value_or(std::vector<github::Label>{})) out.labels.push_back(std::move(label.name));
  // The map hands the reviewers over sorted by login, not in the order in which they reviewed.
  for (auto& [login, reviewer] : by_login) out.reviewers.push_back(std::move(reviewer));
  return out;
}

// Joins three reads: the merge request itself, its diffs for the statistics, and its approvals for
// the reviewers' states. Only the first can fail the call.
Result<PullRequestDetail> gitlab_detail(const GitLabClient& client, std::int64_t number) {
  const std::string mr_url = fmt::format("{}/merge_requests/{}", client.project_url(), number);
  HttpResult record;
  // The statistics come from the diffs, GitLab's one current read of a merge
  // request's changes (its "/changes" is deprecated).
  Result<Paged<gitlab::Diff>> diffs = std::unexpected(AppError::forge(""));
  HttpResult approvals;
  // Each task fills its own local, and all three locals are read only after run_together has
  // returned.
  run_together({[&] { record = client.http->send(client.get(mr_url + "?include_diverged_commits_count=true")); },
                [&] {
                  diffs = read_pages<std::vector<gitlab::Diff>, gitlab::Diff>(
                      "GitLab", *client.http, client.get(mr_url + "/diffs?per_page=100"), link_paged<gitlab::Diff>());
                },
                [&] { approvals = client.http->send(client.get(mr_url + "/approvals")); }});
  auto mr = decode_answer<gitlab::MergeRequestDetail>("GitLab", std::move(record));
  if (!mr) return std::unexpected(std::move(mr.error()));
  PullRequestDetail out;
  if (diffs) {
    // GitLab's line totals are counted here from the diff texts, one entry for each changed file,
    // so they cover the entries that were read and the text each of them carries.
    out.changed_files = static_cast<std::int64_t>(diffs->items.size());
    for (const auto& diff : diffs->items) {
      const auto [added, deleted] = count_diff_lines(diff.diff);
      out.additions += added;
      out.deletions += deleted;
    }
  } else {
    // The totals keep their starting values in this case, so a reader of the detail sees no
    // changes rather than an error. The log line is the only trace.
    logging::logger(kForgeLogTarget)->warn("Merge request statistics could not be read: {}", diffs.error().text());
  }
  // Stays empty when the approvals cannot be read, and each reviewer below is then "pending".
  std::set<std::string> approved;
  if (auto decoded = decode_if_ok<gitlab::Approvals>(approvals)) {
    for (auto& entry : decoded->approved_by) approved.insert(std::move(entry.user.username));
  } else {
    log_secondary("Merge request approvals", approvals);
  }
  // Walks the assigned reviewers only, so someone who approved without being assigned as a
  // reviewer does not appear in the list.
  for (auto& reviewer : mr->reviewers.value_or(std::vector<gitlab::UserRef>{})) {
    const bool yes = approved.contains(reviewer.username);
    out.reviewers.push_back({reviewer.username, yes ? "approved" : "pending", reviewer.avatar_url});
  }
  out.number = mr->iid;
  out.url = std::move(mr->web_url);
  out.title = std::move(mr->title);
  out.description = std::move(mr->description);
  out.state = std::move(mr->state);
  out.draft = mr->draft.value_or(false);
  out.head_branch = std::move(mr->source_branch);
  out.base_branch = std::move(mr->target_branch);
  out.head_sha = std::move(mr->sha);
  out.author = std::move(mr->author.username);
  out.author_avatar_url = std::move(mr->author.avatar_url);
  // Conflicts are the opposite of mergeable, hence the negation. Without the field `mergeable`
  // stays unset, which is different from false.
  if (mr->has_conflicts) out.mergeable = !*mr->has_conflicts;
  out.labels = mr->labels.value_or(std::vector<std::string>{});
  return out;
}

// Bitbucket answers a pull request's diff and diffstat with a redirect to
// the repository's own diff of the two commits, on the same API host.
constexpr std::size_t kBitbucketDiffRedirects = 3;

// Shared by the detail, which adds up the line counts, and the file list, which needs each entry.
// The redirect allowance is required, since the first answer is not the diffstat itself.
Result<Paged<bitbucket::DiffStatEntry>> bitbucket_diffstat(const BitbucketClient& client, std::int64_t number) {
  return read_pages<bitbucket::Page<bitbucket::DiffStatEntry>, bitbucket::DiffStatEntry>(
      "Bitbucket", *client.http,
      client.get(fmt::format("{}/pullrequests/{}/diffstat?pagelen=100", client.repo_url(), number)),
      bitbucket_paged<bitbucket::DiffStatEntry>(), kMaxListEntries, kBitbucketDiffRedirects);
}

// Reads the record and the diffstat together, then merges Bitbucket's two overlapping lists of
// people, reviewers and participants, into one list without the author and without repeats.
Result<PullRequestDetail> bitbucket_detail(const BitbucketClient& client, std::int64_t number) {
  HttpResult record;
  Result<Paged<bitbucket::DiffStatEntry>> stats = std::unexpected(AppError::forge(""));
  run_together({[&] { record = client.http->send(client.get(fmt::format("{}/pullrequests/{}", client.repo_url(), number))); },
                [&] { stats = bitbucket_diffstat(client, number); }});
  auto pr = decode_answer<bitbucket::PullRequestDetail>("Bitbucket", std::move(record));
  if (!pr) return std::unexpected(std::move(pr.error()));
  PullRequestDetail out;
  if (stats) {
    out.changed_files = static_cast<std::int64_t>(stats->items.size());
    for (const auto& entry : stats->items) {
      out.additions += entry.lines_added.value_or(0);
      out.deletions += entry.lines_removed.value_or(0);
    }
  } else {
    logging::logger(kPullRequestLogTarget)->warn("Pull request statistics left out: {}", stats.error().text());
  }
  // The author can turn up among the participants of their own pull request, so this key is used
  // to keep them out of both loops below.
  const std::string author_key = lower_key(person_name(pr->author));
  std::map<std::string, const bitbucket::Participant*> participants;
  // The map above holds pointers into this vector. It must stay unchanged and alive until the
  // loops below are done, as adding to it could move its elements and leave the pointers dangling.
  const auto all_participants = pr->participants.value_or(std::vector<bitbucket::Participant>{});
  // Two participants with the same key leave the later one in the map.
  for (const auto& participant : all_participants) participants[lower_key(person_name(participant.user))] = &participant;
  std::set<std::string> listed;
  for (const auto& reviewer : pr->reviewers.value_or(std::vector<bitbucket::Person>{})) {
    const std::string key = lower_key(person_name(reviewer));
    if (key == author_key) continue;
    // Remembered so that the second loop does not list this reviewer again as a participant.
    listed.insert(key);
    const auto found = participants.find(key);
    if (found != participants.end()) {
      // The reviewer entry gives only the name; whether they approved is known from their
      // participant entry. A reviewer without one has not acted yet and is "pending".
      out.reviewers.push_back({person_name(reviewer), participant_state(*found->second),
                               person_avatar(found->second->user)});
    } else {
      out.reviewers.push_back({person_name(reviewer), "pending", person_avatar(reviewer)});
    }
  }
  // Adds the people who took part without being asked for a review. With reviewers [r1] and
  // participants [R1 approved, p2 not approved, the author], the result is r1 as "approved" and p2
  // as "pending".
  for (const auto& participant : all_participants) {
    const std::string key = lower_key(person_name(participant.user));
    if (key == author_key || listed.contains(key)) continue;
    listed.insert(key);
    out.reviewers.push_back(
        {person_name(participant.user), participant_state(participant), person_avatar(participant.user)});
  }
  out.number = pr->id;
  out.url = std::move(pr->links.html.href);
  out.title = std::move(pr->title);
  out.description = std::move(pr->description);
  // Bitbucket's state words differ from the ones kept here, so they are mapped before
  // forge_get_pull_request_detail checks the state.
  out.state = bitbucket_pull_request_state(pr->state);
  out.draft = pr->draft.value_or(false);
  // Copied and not moved, because the head id below may still need the branch name.
  out.head_branch = pr->source.branch.name;
  out.base_branch = std::move(pr->destination.branch.name);
  // When the answer names no source commit the branch name takes its place, so `head_sha` from
  // Bitbucket is not certain to be a commit id.
  out.head_sha = pr->source.commit ? std::move(pr->source.commit->hash) : pr->source.branch.name;
  out.author = person_name(pr->author);
  out.author_avatar_url = person_avatar(pr->author);
  return out;
}

// --- files ------------------------------------------------------------------

Result<std::vector<PullRequestFile>> github_files(const GitHubClient& client, std::int64_t number) {
  // Here the files are the whole answer, so a failed read fails the call instead of being logged
  // as in the detail.
  auto files = read_pages<std::vector<github::File>, github::File>(
      "GitHub", *client.http, client.get(fmt::format("{}/pulls/{}/files?per_page=100", client.repo_url(), number)),
      link_paged<github::File>(), kMaxListEntries, kGitHubReadRedirects);
  if (!files) return std::unexpected(std::move(files.error()));
  std::vector<PullRequestFile> out;
  out.reserve(files->items.size());
  for (auto& file : files->items) {
    // The values follow the field order of PullRequestFile. Status and patch are passed on in
    // GitHub's own form.
    out.push_back({std::move(file.filename), std::move(file.status), file.additions, file.deletions,
                   std::move(file.patch), std::move(file.previous_filename)});
  }
  return out;
}

Result<std::vector<PullRequestFile>> gitlab_files(const GitLabClient& client, std::int64_t number) {
  auto diffs = read_pages<std::vector<gitlab::Diff>, gitlab::Diff>(
      "GitLab", *client.http,
      client.get(fmt::format("{}/merge_requests/{}/diffs?per_page=100", client.project_url(), number)),
      link_paged<gitlab::Diff>());
  if (!diffs) return std::unexpected(std::move(diffs.error()));
  return gitlab_pull_request_files(std::move(diffs->items));
}

// Bitbucket has no single read with both figures and text, so the diffstat gives the list of files
// and their counts, and the whole diff, split by file, gives the patches. The two are joined by
// path.
Result<std::vector<PullRequestFile>> bitbucket_files(const BitbucketClient& client, std::int64_t number) {
  Result<Paged<bitbucket::DiffStatEntry>> stats = std::unexpected(AppError::forge(""));
  HttpResult diff;
  run_together({[&] { stats = bitbucket_diffstat(client, number); },
                [&] {
                  auto request = client.get(fmt::format("{}/pullrequests/{}/diff", client.repo_url(), number));
                  // The diff is read as text and split by line, not decoded as JSON.
                  request.headers.emplace_back("Accept", "text/plain");
                  diff = send_following_same_origin(*client.http, std::move(request), kBitbucketDiffRedirects);
                }});
  // Without the diff every file would read as one without changes.
  auto whole = checked_answer("Bitbucket", std::move(diff));
  // Checked before the diffstat, so when both reads fail the diff's error is the one returned.
  if (!whole) return std::unexpected(std::move(whole.error()));
  const std::string text = std::move(whole->body);
  if (!stats) return std::unexpected(std::move(stats.error()));
  std::unordered_map<std::string, std::string> patches;
  // If the diff holds two parts for one path, the later one is kept.
  for (auto& [path, patch] : split_unified_diff_by_file(text)) patches.insert_or_assign(std::move(path), std::move(patch));
  std::vector<PullRequestFile> out;
  out.reserve(stats->items.size());
  for (auto& entry : stats->items) {
    PullRequestFile file;
    // The new path comes first and the old one serves a removed file. This has to agree with the
    // keys of split_unified_diff_by_file: a rename of a.txt to b.txt is found under "b.txt", a
    // removed a.txt under "a.txt".
    file.path = entry.new_file ? entry.new_file->path : entry.old_file ? entry.old_file->path : std::string();
    // Any status outside these three is reported as "modified", so callers meet only four words
    // from Bitbucket.
    file.status = entry.status == "added" || entry.status == "removed" || entry.status == "renamed" ? entry.status
                                                                                                     : "modified";
    if (entry.status == "renamed" && entry.old_file) file.previous_path = entry.old_file->path;
    // A file without a part of its own in the diff is still listed, with its patch left unset.
    if (const auto found = patches.find(file.path); found != patches.end()) file.patch = found->second;
    file.additions = entry.lines_added.value_or(0);
    file.deletions = entry.lines_removed.value_or(0);
    out.push_back(std::move(file));
  }
  return out;
}

}  // namespace

// The address has to be within the size limit, have an origin that can be read, and hold no spaces
// or control characters.
bool is_pull_request_web_url(std::string_view url) {
  if (url.size() > kMaxPullRequestUrlBytes || !http_fetch::url_origin(url)) return false;
  // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then be -61 and fall under the
  // `<= 0x20` test. The cast makes it 195, so non-ASCII bytes pass.
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

// The words are compared exactly, capitals included: "OPEN" is unknown here. "opened" and "locked"
// are GitLab's, which reach this check unmapped.
bool is_known_pull_request_state(std::string_view state) {
  return state == "open" || state == "closed" || state == "merged" || state == "opened" || state == "locked";
}

// Each overload maps its forge's record and then checks it. Single reads, lists and newly created
// pull requests all come through these, so a rule added in `kept` applies to all of them; the
// detail is checked separately.
Result<PullRequestInfo> pull_request_info(github::PullRequest&& pr) { return kept("GitHub", from_github(std::move(pr))); }
Result<PullRequestInfo> pull_request_info(gitlab::MergeRequest&& mr) { return kept("GitLab", from_gitlab(std::move(mr))); }
Result<PullRequestInfo> pull_request_info(bitbucket::PullRequest&& pr) {
  return kept("Bitbucket", map_bitbucket_pull_request(std::move(pr)));
}

// No text, or a word other than "all" and "closed", gives the open list. That includes "merged",
// which has no list of its own.
PullRequestListState parse_pull_request_list_state(const std::optional<std::string>& text) {
  if (text == "all") return PullRequestListState::all;
  if (text == "closed") return PullRequestListState::closed;
  return PullRequestListState::open;
}

// One request and one mapping for each forge. The deletion of a GitHub head branch after a merge
// uses this to learn the branch's name and whether it lies in a fork.
Result<PullRequestInfo> forge_get_pull_request(const ForgeClient& client, std::int64_t number) {
  return std::visit(
      Overloaded{
          [&](const GitHubClient& c) -> Result<PullRequestInfo> {
            auto pr =
                decode_answer<github::PullRequest>("GitHub", c.read(fmt::format("{}/pulls/{}", c.repo_url(), number)));
            if (!pr) return std::unexpected(std::move(pr.error()));
            return pull_request_info(std::move(*pr));
          },
          [&](const GitLabClient& c) -> Result<PullRequestInfo> {
            auto mr = decode_answer<gitlab::MergeRequest>(
                "GitLab", c.http->send(c.get(fmt::format("{}/merge_requests/{}", c.project_url(), number))));
            if (!mr) return std::unexpected(std::move(mr.error()));
            return pull_request_info(std::move(*mr));
          },
          [&](const BitbucketClient& c) -> Result<PullRequestInfo> {
            auto pr = decode_answer<bitbucket::PullRequest>(
                "Bitbucket", c.http->send(c.get(fmt::format("{}/pullrequests/{}", c.repo_url(), number))));
            if (!pr) return std::unexpected(std::move(pr.error()));
            return pull_request_info(std::move(*pr));
          }},
      client);
}

// Lists come most recently updated first on each forge, so when paging stops early it is the
// oldest activity that is missing. `complete` carries whether paging got to the end.
Result<Paged<PullRequestInfo>> forge_list_pull_requests(const ForgeClient& client, PullRequestListState state) {
  return std::visit(
      Overloaded{
          [&](const GitHubClient& c) -> Result<Paged<PullRequestInfo>> {
            // GitHub counts merged pull requests as closed, so "closed" brings both; github_state
            // then tells them apart by the time of the merge.
            const char* word = state == PullRequestListState::open     ? "open"
                               : state == PullRequestListState::closed ? "closed"
                                                                       : "all";
            auto prs = read_pages<std::vector<github::PullRequest>, github::PullRequest>(
                "GitHub", *c.http,
                c.get(fmt::format("{}/pulls?state={}&per_page=100&sort=updated&direction=desc", c.repo_url(), word)),
                link_paged<github::PullRequest>(), kMaxListEntries, kGitHubReadRedirects);
            if (!prs) return std::unexpected(std::move(prs.error()));
            return kept_entries("GitHub", std::move(*prs));
          },
          [&](const GitLabClient& c) -> Result<Paged<PullRequestInfo>> {
            // GitLab's word for an open merge request is "opened", unlike the other two.
            const char* word = state == PullRequestListState::open     ? "opened"
                               : state == PullRequestListState::closed ? "closed"
                                                                       : "all";
            auto mrs = read_pages<std::vector<gitlab::MergeRequest>, gitlab::MergeRequest>(
                "GitLab", *c.http,
                c.get(fmt::format("{}/merge_requests?state={}&per_page=100&order_by=updated_at&sort=desc",
                                  c.project_url(), word)),
                link_paged<gitlab::MergeRequest>());
            if (!mrs) return std::unexpected(std::move(mrs.error()));
            return kept_entries("GitLab", std::move(*mrs));
          },
          [&](const BitbucketClient& c) -> Result<Paged<PullRequestInfo>> {
            // Bitbucket is asked for states by name, repeated as parameters, so "all" has to spell
            // out each of them.
            const char* query = state == PullRequestListState::open ? "state=OPEN"
                                : state == PullRequestListState::closed
                                    ? "state=MERGED&state=DECLINED&state=SUPERSEDED"
                                    : "state=OPEN&state=MERGED&state=DECLINED&state=SUPERSEDED";
            const std::string url = fmt::format("{}/pullrequests?{}&pagelen=50&sort=-updated_on", c.repo_url(), query);
            logging::logger(kBitbucketLogTarget)->info("Bitbucket list_pull_requests URL: {}", url);
            auto prs = read_pages<bitbucket::Page<bitbucket::PullRequest>, bitbucket::PullRequest>(
                "Bitbucket", *c.http, c.get(url), bitbucket_paged<bitbucket::PullRequest>());
            if (!prs) return std::unexpected(std::move(prs.error()));
            return kept_entries("Bitbucket", std::move(*prs));
          }},
      client);
}

Result<PullRequestDetail> forge_get_pull_request_detail(const ForgeClient& client, std::int64_t number) {
  auto detail = std::visit(Overloaded{[&](const GitHubClient& c) { return github_detail(c, number); },
                                      [&](const GitLabClient& c) { return gitlab_detail(c, number); },
                                      [&](const BitbucketClient& c) { return bitbucket_detail(c, number); }},
                           client);
  // Returns before the check below, which reads the detail's fields and may only do so when there
  // is a detail.
  if (!detail) return detail;
  // The details are built field by field and do not pass through pull_request_info, so the address
  // and state are checked here instead.
  if (auto refused = keep_link_and_state(forge_name(client), detail->url, detail->state)) {
    return std::unexpected(std::move(*refused));
  }
  return detail;
}

std::vector<PullRequestFile> gitlab_pull_request_files(std::vector<gitlab::Diff>&& diffs) {
  std::vector<PullRequestFile> out;
  out.reserve(diffs.size());
  for (auto& diff : diffs) {
    PullRequestFile file;
    // The flags are tried in this order, so a file marked both new and renamed is "added". With no
    // flag set the file is "modified".
    file.status = diff.new_file ? "added" : diff.deleted_file ? "removed" : diff.renamed_file ? "renamed" : "modified";
    // Both paths are compared here, before the new one is moved out below. The old path is kept
    // only when it really differs.
    if (diff.renamed_file && diff.old_path != diff.new_path) file.previous_path = diff.old_path;
    // The count must come before the diff text is moved into `patch`; afterwards there would be
    // nothing dependable left to count.
    std::tie(file.additions, file.deletions) = count_diff_lines(diff.diff);
    file.path = std::move(diff.new_path);
    file.patch = std::move(diff.diff);
    out.push_back(std::move(file));
  }
  return out;
}

Result<std::vector<PullRequestFile>> forge_list_pull_request_files(const ForgeClient& client, std::int64_t number) {
  return std::visit(Overloaded{[&](const GitHubClient& c) { return github_files(c, number); },
                               [&](const GitLabClient& c) { return gitlab_files(c, number); },
                               [&](const BitbucketClient& c) { return bitbucket_files(c, number); }},
                    client);
}

// Gives the login name of the account whose token the client carries, under the same kind of name
// that the reviewer lists use.
Result<std::string> forge_get_current_username(const ForgeClient& client) {
  return std::visit(
      Overloaded{[&](const GitHubClient& c) -> Result<std::string> {
                   auto user = decode_answer<github::User>("GitHub", c.read(c.api_base + "/user"));
                   if (!user) return std::unexpected(std::move(user.error()));
                   return std::move(user->login);
                 },
                 [&](const GitLabClient& c) -> Result<std::string> {
                   auto user = decode_answer<gitlab::User>("GitLab", c.http->send(c.get(c.api_base + "/user")));
                   if (!user) return std::unexpected(std::move(user.error()));
                   return std::move(user->username);
                 },
                 [&](const BitbucketClient& c) -> Result<std::string> {
                   auto user =
                       decode_answer<bitbucket::User>("Bitbucket", c.http->send(c.get(c.api_base + "/user")));
                   if (!user) return std::unexpected(std::move(user.error()));
                   // The nickname comes before the username, as in person_name, so the result can
                   // be matched with reviewer names. An account with neither yields "unknown"
                   // instead of a failure.
                   if (user->nickname) return std::move(*user->nickname);
                   if (user->username) return std::move(*user->username);
                   return std::string("unknown");
                 }},
      client);
}

namespace {

// A C-quoted name at the start of `text`, as git writes a path holding a
// double quote, a backslash, a control character or (under core.quotePath)
// any byte above 0x7F: "caf\303\251.md". `text` is left after the closing
// quote. Nothing when it is no such name.
std::optional<std::string> read_quoted_name(std::string_view& text) {
  // `text` is changed only when the closing quote is found. On each failing path it is left as it
  // was, so the caller can still use the raw text.
  if (!text.starts_with('"')) return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash as the last character escapes nothing, so the name is refused.
    if (++i == text.size()) return std::nullopt;
    switch (c = text[i]) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\':
      case '"': out.push_back(c); break;
      default: {
        // Three octal digits, the first at most 3: one byte.
        const auto octal = [](char d) { return d >= '0' && d <= '7'; };
        // The length is tested before the two further digits are read, which keeps the reads
        // inside the text. A first digit of at most 3 keeps the value within one byte: \377 is
        // 255.
        if (c < '0' || c > '3' || i + 2 >= text.size() || !octal(text[i + 1]) || !octal(text[i + 2])) {
          return std::nullopt;
        }
        // Each digit gives three bits. For \303 this is 3*64 + 0*8 + 3 = 195 (0xC3), and for \251
        // it is 2*64 + 5*8 + 1 = 169 (0xA9); together they are the UTF-8 bytes of one accented
        // letter.
        out.push_back(static_cast<char>(((c - '0') << 6) | ((text[i + 1] - '0') << 3) | (text[i + 2] - '0')));
        // Skips the second and third digit; the loop's own step moves past the first position.
        i += 2;
      }
    }
  }
  // The text ended without a closing quote.
  return std::nullopt;
}

// The name of a "--- " or "+++ " line, with its "a/" or "b/": quoted, or as
// it stands less the tab git ends a name holding a space with.
std::optional<std::string> file_line_name(std::string_view rest) {
  // `rest` is this function's own view, so what read_quoted_name cuts from it does not reach the
  // caller.
  if (rest.starts_with('"')) return read_quoted_name(rest);
  if (rest.ends_with('\t')) rest.remove_suffix(1);
  return std::string(rest);
}

// Removes the prefix once and only at the start: "b/b/x" becomes "b/x", a real folder named b
// being kept.
std::string without_prefix(std::string name, std::string_view prefix) {
  if (name.starts_with(prefix)) name.erase(0, prefix.size());
  return name;
}

// The new name of "diff --git <old> <new>": each name quoted or not. An
// unquoted old name holds no double quote, so a quote starts the new name;
// with neither quoted, the text after the last " b/" (the whole line when
// there is none).
std::string header_new_name(std::string_view line) {
  // The line must start with "diff --git ", as the one caller makes sure before storing it; substr
  // would throw on a shorter line.
  std::string_view rest = line.substr(std::string_view("diff --git ").size());
  // The old name is read only to step over it. After the space is removed, `rest` begins with the
  // new name, quoted or not.
  if (rest.starts_with('"')) {
    if (read_quoted_name(rest) && rest.starts_with(' ')) rest.remove_prefix(1);
  } else if (const auto quote = rest.find(" \""); quote != std::string_view::npos) {
    // The match begins at the space, so one more character is enough to leave `rest` on the
    // opening quote.
    rest.remove_prefix(quote + 1);
  } else if (const auto b = line.rfind(" b/"); b != std::string_view::npos) {
    // For "diff --git a/x b/y" this gives "y"; the three characters of " b/" are skipped.
    return std::string(line.substr(b + 3));
  } else {
    return std::string(line);
  }
  if (auto name = read_quoted_name(rest)) return without_prefix(std::move(*name), "b/");
  return without_prefix(std::string(rest), "b/");
}

}  // namespace

// Returns one pair of path and patch for each file part, in the order of the diff. The header line
// itself is left out of the patch, but the lines between it and the first hunk are kept.
std::vector<std::pair<std::string, std::string>> split_unified_diff_by_file(std::string_view diff) {
  std::vector<std::pair<std::string, std::string>> out;
  // The part being read: its "diff --git" line, the names of its "---" and
  // "+++" lines (read before its first hunk only, where a line holds no
  // file's text), and its lines after the header.
  std::optional<std::string> header;
  std::optional<std::string> old_name;
  std::optional<std::string> new_name;
  bool in_hunks = false;
  std::string patch;
  const auto finish = [&] {
    // Before the first header there is no part to close. Lines found there are dropped when that
    // header clears the patch, and a text without headers gives an empty result.
    if (!header) return;
    // Keyed by the path the pull request gives the file: the new name, or the
    // old one of a deleted file.
    std::string path = new_name && *new_name != "/dev/null" ? without_prefix(std::move(*new_name), "b/")
                       : old_name && *old_name != "/dev/null" ? without_prefix(std::move(*old_name), "a/")
                                                              : header_new_name(*header);
    // A part for which no path could be found is left out. The patch is moved away here, and the
    // clear() at the next header makes the string usable again.
    if (!path.empty()) out.emplace_back(std::move(path), std::move(patch));
  };
  std::size_t pos = 0;
  while (pos < diff.size()) {
    auto end = diff.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = diff.substr(pos);
      pos = diff.size();
    } else {
      line = diff.substr(pos, end - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      pos = end + 1;
    }
    // Lines inside a hunk begin with a space, "+", "-" or a backslash, so file text that happens
    // to contain these words is not taken for a new part.
    if (line.starts_with("diff --git ")) {
      finish();
      header = std::string(line);
      old_name.reset();
      new_name.reset();
      in_hunks = false;
      patch.clear();
      continue;
    }
    // Set before the two name checks and reset only at the next file header. A removed line "-- x"
    // shows up in a hunk as "--- x" and must not replace the old name.
    if (line.starts_with("@@")) in_hunks = true;
    if (!in_hunks && line.starts_with("--- ")) old_name = file_line_name(line.substr(4));
    if (!in_hunks && line.starts_with("+++ ")) new_name = file_line_name(line.substr(4));
    // The line break goes between lines, so a patch has none at its end.
    if (!patch.empty()) patch.push_back('\n');
    patch.append(line);
  }
  // The last part has no following header to close it, so it is closed here.
  finish();
  return out;
}

std::pair<std::int64_t, std::int64_t> count_diff_lines(std::string_view diff) {
  std::int64_t added = 0;
  std::int64_t deleted = 0;
  // One pass, by first character. Before the first hunk the file headers
  // ("--- a/f", "+++ b/f") count for nothing; from it on a line starting "+"
  // or "-" is a changed one, so that an added "++i;" ("+++i;") or a removed
  // "-- note" ("--- note") counts as the line it is. For hunks whose line
  // counts add up this is the count by hunk (between its hunk headers such a
  // patch holds only changed and context lines and "\ " notes); for others
  // it is the best count there is.
  bool in_hunks = false;
  for (std::size_t pos = 0; pos < diff.size();) {
    // When no line break is left, find returns the largest size_t and min turns that into the end
    // of the text. `pos` then lands past the end and stops the loop.
    const auto end = std::min(diff.find('\n', pos), diff.size());
    const std::string_view line = diff.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("@@")) in_hunks = true;
    // With "--- a/f", "+++ b/f", "@@ -1 +1 @@", "-x", "+++i;" the first two lines are skipped here
    // and the last two are counted, giving one added and one deleted.
    if (!in_hunks && (line.starts_with("+++") || line.starts_with("---"))) continue;
    if (line.starts_with('+')) ++added;
    if (line.starts_with('-')) ++deleted;
  }
  return {added, deleted};
}

}  // namespace quaverlin::forge
