#pragma once
// A blocked checkpoint's conflicted files: their three sides read from git,
// the merge records the user decides on, the user's choices turned back into
// file contents, and the names of the merge tool's files.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base_update/run_state.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"
#include "records/describe.hpp"

struct git_repository;
struct git_tree;

namespace quaverlin::base_update {

enum class ResolutionChoice { merged, ours, theirs, skip };
constexpr auto describe(records::tag<ResolutionChoice>) {
  using E = ResolutionChoice;
  return records::enumeration<E>("ResolutionChoice",
                                 {{E::merged, "merged"}, {E::ours, "ours"}, {E::theirs, "theirs"}, {E::skip, "skip"}});
}

struct FileResolutionChoice {
  std::string path;
  ResolutionChoice choice = ResolutionChoice::merged;
  std::optional<std::string> custom_merged_text;
};
constexpr auto describe(records::tag<FileResolutionChoice>) {
  using R = FileResolutionChoice;
  using records::field;
  return records::record<R>("FileResolutionChoice", field("path", &R::path), field("choice", &R::choice),
                            field("customMergedText", &R::custom_merged_text).defaulted());
}

struct ResumePayload {
  std::string session_id;
  std::vector<FileResolutionChoice> resolutions;
  // The paths whose merged text (typed by hand or left by a merge tool)
  // still holds conflict markers, which the user saw and wants committed as
  // they are: those of the merge shown for the file, no others.
  std::vector<std::string> keep_conflict_markers;
  // The checkpoint the decisions were made for: once the run has moved on
  // to another, they are refused rather than committed there. A page that
  // predates it sends none and resumes whatever is blocked.
  std::optional<std::string> checkpoint_id;
};
constexpr auto describe(records::tag<ResumePayload>) {
  using R = ResumePayload;
  using records::field;
  return records::record<R>("ResumePayload", field("sessionId", &R::session_id),
                            field("resolutions", &R::resolutions),
                            field("keepConflictMarkers", &R::keep_conflict_markers).defaulted(),
                            field("checkpointId", &R::checkpoint_id).defaulted());
}

// Absent when the path is not in the tree or names a folder.
Result<std::optional<std::string>> read_tree_blob(git_repository* repo, const git_tree* tree, const std::string& path);

// The three sides of each file the merge left unclean, by its path: base
// from the checkpoint's parent, ours from the checkpoint, theirs from the
// rewritten tip, each read where the merge read it (a moved file at its old
// path on the side that did not move it).
Result<SidesMap> read_blocked_sides(const std::filesystem::path& bare, std::string_view checkpoint,
                                    std::string_view rewritten_tip,
                                    const std::vector<substrate::merge::MergedFile>& files);

// Absent for binary bytes; otherwise the text with ill-formed UTF-8 replaced.
std::optional<std::string> text_unless_binary(std::string_view bytes);

// Whether `text` holds a conflict-marker line none of the file's sides held:
// a merge not settled yet. A line the file had all along (a heading's
// underline) is none. Every check of a blocked file's settled text asks this.
bool holds_unsettled_markers(std::string_view text, const FileSides& sides);

// The merged text with each conflict block replaced by the merge's proposal
// for it; absent while a block has none (the user has to decide it) or the
// result still holds markers.
std::optional<std::string> clean_merge_proposal(const semantic_merge::FileMergeOutcome& outcome,
                                                const FileSides& sides);

// Whether every version of the file is valid UTF-8 (an absent one is).
bool sides_are_utf8(const FileSides& sides);

// Whether the file's line ends are CRLF: every line feed of ours and of
// theirs (those present) ends a CRLF, and one of them has a line feed.
bool sides_use_crlf(const FileSides& sides);

// The semantic diff from `base` to `side` as the front end reads it; null
// when either text is missing.
json::Value side_change(std::string_view path, const std::optional<std::string>& base,
                        const std::optional<std::string>& side);

// Each unclean file's record for the front end: its three texts, both
// sides' changes and, as its merged text, the clean proposal when there is
// one (else the text with its conflict blocks). The proposals are also
// kept in `proposals` by path, and the record says whether it has one: the
// front end offers "merged" by it, as resolve_file_choices takes it. A path
// in `merged_clean` (the replay merged both sides' edits cleanly there, as
// for a file both sides moved) has the file's merged text as its proposal.
std::vector<semantic_merge::FileMergeDto> build_owned_file_merges(const std::vector<substrate::merge::MergedFile>& files,
                                                                  const SidesMap& sides,
                                                                  std::map<std::string, std::string>& proposals,
                                                                  const std::set<std::string>& merged_clean = {});

// The content each choice stands for: "merged" takes the text the user
// typed, else the text written in the merge tool or by the resolver agent,
// else the clean proposal; a whole side taken brings that side's mode along.
// A typed text gets the file's CRLF line ends back when it has no CR, and
// is refused for a file that is not UTF-8. A choice that would commit new
// conflict markers is refused; a path whose markers the user keeps on
// purpose may keep those of the merge shown for it (its record's merged
// text), never others.
using ResolvedFiles = std::vector<substrate::base_update::FileResolution>;
Result<ResolvedFiles> resolve_file_choices(const BlockedState& blocked, const std::vector<FileResolutionChoice>& choices,
                                           const std::vector<std::string>& keep_conflict_markers = {});

std::string merge_tool_file_stem(std::string_view path);

}  // namespace quaverlin::base_update
