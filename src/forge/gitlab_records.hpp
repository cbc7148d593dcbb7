/*
 * Declares the shapes that GitLab's JSON is read into, from merge requests and their diffs to
 * approvals, pipelines and discussions. Members and keys are joined by `describe` overloads, with
 * optional members for keys that may be absent and `defaulted()` for lists that may be missing.
 * Answers build on one another: a merge request leads to its versions and their diffs, and a
 * pipeline to its jobs, asked for by id. GitLab splits differently from GitHub: approvals come
 * apart from reviewers, and comments arrive already grouped into discussions. The values therefore
 * need converting, not just renaming, to fit the forge-neutral records.
 */
#pragma once
// GitLab's REST answers (version 4) as the merge-request reads take them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::forge::gitlab {

struct UserRef {
  std::string username;
  std::optional<std::string> avatar_url;
};
// The record's name speaks of an author, but the type also serves reviewers, approvers and the
// writers of notes, so a key added here as required would be demanded in all those places.
constexpr auto describe(records::tag<UserRef>) {
  return records::record<UserRef>("GitLabMRAuthor", records::field("username", &UserRef::username),
                                  records::field("avatar_url", &UserRef::avatar_url));
}

struct MergeRequest {
  // The number within its project, the one seen in the web address and used in the project's
  // requests. GitLab also has a global `id`, not read here; mixing them would address another
  // merge request.
  std::int64_t iid = 0;
  std::string web_url;
  std::string title;
  // GitLab says "opened" where GitHub says "open", and has "merged" as a state of its own, so code
  // comparing states must not share its words between the two.
  std::string state;
  std::optional<bool> draft;
  std::string source_branch;
  std::string target_branch;
  // The projects of the two branches: another source project is a fork.
  std::optional<std::int64_t> source_project_id;
  // Compare only when both ids are set. Source 7 and target 3 mean a fork; but an empty optional
  // also compares unequal to 3, and so a missing id would pass for a fork.
  std::optional<std::int64_t> target_project_id;
};
constexpr auto describe(records::tag<MergeRequest>) {
  using R = MergeRequest;
  return records::record<R>("GitLabMR", records::field("iid", &R::iid), records::field("web_url", &R::web_url),
                            records::field("title", &R::title), records::field("state", &R::state),
                            records::field("draft", &R::draft), records::field("source_branch", &R::source_branch),
                            records::field("target_branch", &R::target_branch),
                            records::field("source_project_id", &R::source_project_id),
                            records::field("target_project_id", &R::target_project_id));
}

// The merge request as a merge left it: "merged" once it is, else GitLab's
// reason in `merge_error`.
struct MergeAnswer {
  // Optional along with the reason below, so an answer with neither still reads; it must then not
  // be taken as merged.
  std::optional<std::string> state;
  std::optional<std::string> merge_error;
};
constexpr auto describe(records::tag<MergeAnswer>) {
  using R = MergeAnswer;
  return records::record<R>("GitLabMergeAnswer", records::field("state", &R::state),
                            records::field("merge_error", &R::merge_error));
}

struct MergeRequestDetail {
  std::int64_t iid = 0;
  std::string web_url;
  std::string title;
  std::string state;
  std::string source_branch;
  std::string target_branch;
  // The commit at the head of the source branch, required here and not read by the shorter
  // `MergeRequest`.
  std::string sha;
  UserRef author;
  std::optional<std::string> description;
  std::optional<bool> draft;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<UserRef>> reviewers;
  // Opposite in sense to `mergeable` in the forge-neutral record: true here speaks against
  // merging. It covers conflicts only, and an absent value means not known.
  std::optional<bool> has_conflicts;
};
constexpr auto describe(records::tag<MergeRequestDetail>) {
  using R = MergeRequestDetail;
  return records::record<R>(
      "GitLabMRDetail", records::field("iid", &R::iid), records::field("web_url", &R::web_url),
      records::field("title", &R::title), records::field("state", &R::state),
      records::field("source_branch", &R::source_branch), records::field("target_branch", &R::target_branch),
      records::field("sha", &R::sha), records::field("author", &R::author),
      records::field("description", &R::description), records::field("draft", &R::draft),
      records::field("labels", &R::labels), records::field("reviewers", &R::reviewers),
      records::field("has_conflicts", &R::has_conflicts));
}

// One file's change. Unlike `github::File` it has no line counts, so additions and deletions have
// to be counted from the text in `diff`.
struct Diff {
  std::string old_path;
  std::string new_path;
  // Three flags take the place of GitHub's single status word. With none set the file was modified
  // in place; for a rename `old_path` and `new_path` differ.
  bool new_file = false;
  bool renamed_file = false;
  bool deleted_file = false;
  std::string diff;
};
constexpr auto describe(records::tag<Diff>) {
  using R = Diff;
  return records::record<R>("GitLabDiff", records::field("old_path", &R::old_path),
                            records::field("new_path", &R::new_path), records::field("new_file", &R::new_file),
                            records::field("renamed_file", &R::renamed_file),
                            records::field("deleted_file", &R::deleted_file), records::field("diff", &R::diff));
}

struct Changes {
  std::vector<Diff> changes;
};
// "changes" is required, in contrast to "diffs" of `MergeRequestVersionDiffs`: an answer without
// it is refused rather than read as a merge request that changes nothing.
constexpr auto describe(records::tag<Changes>) {
  return records::record<Changes>("GitLabMRChanges", records::field("changes", &Changes::changes));
}

// One version of a merge request's diff: the commits it compares.
struct MergeRequestVersion {
  std::int64_t id = 0;
  // GitLab wants all three commits to place a new comment on a diff. They must come from the same
  // version, or the position may not match the lines shown.
  std::string head_commit_sha;
  std::string base_commit_sha;
  std::string start_commit_sha;
};
constexpr auto describe(records::tag<MergeRequestVersion>) {
  using R = MergeRequestVersion;
  return records::record<R>("GitLabMRVersion", records::field("id", &R::id),
                            records::field("head_commit_sha", &R::head_commit_sha),
                            records::field("base_commit_sha", &R::base_commit_sha),
                            records::field("start_commit_sha", &R::start_commit_sha));
}

// One version with the diffs of its files.
struct MergeRequestVersionDiffs {
  std::vector<Diff> diffs;
};
constexpr auto describe(records::tag<MergeRequestVersionDiffs>) {
  // `defaulted()` makes a missing "diffs" an empty list, so an empty result doesn't prove that the
  // key was sent.
  return records::record<MergeRequestVersionDiffs>("GitLabMRVersionDiffs",
                                                   records::field("diffs", &MergeRequestVersionDiffs::diffs).defaulted());
}

// GitLab wraps each approving user in an object of its own, so the name lies one step deeper, at
// `user.username`.
struct Approver {
  UserRef user;
};
constexpr auto describe(records::tag<Approver>) {
  return records::record<Approver>("GitLabApprover", records::field("user", &Approver::user));
}

struct Approvals {
  std::vector<Approver> approved_by;
};
constexpr auto describe(records::tag<Approvals>) {
  return records::record<Approvals>("GitLabApproval",
                                    records::field("approved_by", &Approvals::approved_by).defaulted());
}

// Only the name is read. It is a separate type from `UserRef`, and has no avatar.
struct User {
  std::string username;
};
constexpr auto describe(records::tag<User>) {
  return records::record<User>("GlUser", records::field("username", &User::username));
}

// Jobs are asked for by project and pipeline id together. For a fork's merge request the target
// project's id would miss them, which is why `project_id` is kept; it is optional, so a fallback
// is needed.
struct Pipeline {
  std::int64_t id = 0;
  std::string status;
  std::string web_url;
  // The project the pipeline ran in: a fork's merge request runs its
  // pipelines in the fork.
  std::optional<std::int64_t> project_id;
};
constexpr auto describe(records::tag<Pipeline>) {
  using R = Pipeline;
  return records::record<R>("GitLabPipeline", records::field("id", &R::id), records::field("status", &R::status),
                            records::field("web_url", &R::web_url), records::field("project_id", &R::project_id));
}

struct Job {
  std::int64_t id = 0;
  std::string name;
  // A single word covers both progress and outcome, such as "running" or "failed", where a GitHub
  // check run splits them into `status` and `conclusion`.
  std::string status;
  std::optional<std::string> web_url;  // GitLab may send null
};
constexpr auto describe(records::tag<Job>) {
  using R = Job;
  return records::record<R>("GitLabJob", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("status", &R::status), records::field("web_url", &R::web_url));
}

struct NotePosition {
  std::optional<std::string> new_path;
  std::optional<std::string> old_path;
  // Which of the two lines is set tells the side: only `new_line` for an added line, only
  // `old_line` for a removed one, and both for an unchanged line. Reading `new_line` alone would
  // lose comments on removed code.
  std::optional<std::int64_t> new_line;
  std::optional<std::int64_t> old_line;
};
constexpr auto describe(records::tag<NotePosition>) {
  using R = NotePosition;
  return records::record<R>("GitLabNotePosition", records::field("new_path", &R::new_path),
                            records::field("old_path", &R::old_path), records::field("new_line", &R::new_line),
                            records::field("old_line", &R::old_line));
}

struct Note {
  std::int64_t id = 0;
  UserRef author;
  std::string body;
  std::string created_at;
  std::optional<std::string> updated_at;
  // Whether the note takes part in its discussion's resolution: GitLab
  // sends `resolved` only on such notes, never on its system notes ("changed
  // this line in version 2 of the diff"). Absent reads as not.
  std::optional<bool> resolvable;
  // Means something only when `resolvable` is set and true. In a discussion with a resolved note
  // and a system note, the latter has no value here, and counting it as unresolved would keep the
  // thread open.
  std::optional<bool> resolved;
  std::optional<std::string> type;
  // Empty for a note that isn't tied to a diff; even when set, its paths and lines are optional
  // and need their own tests.
  std::optional<NotePosition> position;
};
constexpr auto describe(records::tag<Note>) {
  using R = Note;
  return records::record<R>("GitLabNote", records::field("id", &R::id), records::field("author", &R::author),
                            records::field("body", &R::body), records::field("created_at", &R::created_at),
                            records::field("updated_at", &R::updated_at),
                            records::field("resolvable", &R::resolvable), records::field("resolved", &R::resolved),
                            records::field("type", &R::type), records::field("position", &R::position));
}

// A thread ready made: the notes come grouped, with no reply links to follow as in GitHub's
// comments. It has no resolved flag of its own, so that must be worked out from its notes.
struct Discussion {
  std::string id;
  std::vector<Note> notes;
};
constexpr auto describe(records::tag<Discussion>) {
  // `defaulted()` allows a discussion without notes, so code must check for an empty list before
  // taking the first note.
  return records::record<Discussion>("GitLabDiscussion", records::field("id", &Discussion::id),
                                     records::field("notes", &Discussion::notes).defaulted());
}

}  // namespace quaverlin::forge::gitlab
