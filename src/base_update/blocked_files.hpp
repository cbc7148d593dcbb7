#pragma once
// A blocked checkpoint's conflicted files: their three sides read from git,
// the merge records the user decides on, the user's choices turned back into
// file contents, and the names of the merge tool's files.
#include <cstdint>
#include <map>
#include <optional>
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
  // The paths whose text typed by hand still holds conflict markers, which
  // the user saw and wants committed as they are.
  std::vector<std::string> keep_conflict_markers;
};
constexpr auto describe(records::tag<ResumePayload>) {
  using R = ResumePayload;
  using records::field;
  return records::record<R>("ResumePayload", field("sessionId", &R::session_id),
                            field("resolutions", &R::resolutions),
                            field("keepConflictMarkers", &R::keep_conflict_markers).defaulted());
}

// Absent when the path is not in the tree or names a folder.
Result<std::optional<std::string>> read_tree_blob(git_repository* repo, const git_tree* tree, const std::string& path);

// The three sides of each path: base from the checkpoint's parent, ours from
// the checkpoint, theirs from the rewritten tip.
Result<SidesMap> read_blocked_sides(const std::filesystem::path& bare, std::string_view checkpoint,
                                    std::string_view rewritten_tip, const std::vector<std::string>& paths);

// Absent for binary bytes; otherwise the text with ill-formed UTF-8 replaced.
std::optional<std::string> text_unless_binary(std::string_view bytes);

// The merged text with each conflict block replaced by the merge's proposal
// for it; absent while a block has none (the user has to decide it).
std::optional<std::string> clean_merge_proposal(const semantic_merge::FileMergeOutcome& outcome);

// The semantic diff from `base` to `side` as the front end reads it; null
// when either text is missing.
json::Value side_change(std::string_view path, const std::optional<std::string>& base,
                        const std::optional<std::string>& side);

// Each unclean file's record for the front end: its three texts, both
// sides' changes and, as its merged text, the clean proposal when there is
// one (else the text with its conflict blocks). The proposals are also
// kept in `proposals` by path.
std::vector<semantic_merge::FileMergeDto> build_owned_file_merges(const std::vector<substrate::merge::MergedFile>& files,
                                                                  const SidesMap& sides,
                                                                  std::map<std::string, std::string>& proposals);

// The content each choice stands for: "merged" takes the text written in
// the merge tool or by the resolver agent, else the text typed by hand,
// else the clean proposal. A choice that would commit conflict markers is
// refused, unless the markers were typed by hand and kept on purpose.
using ResolvedFiles = std::vector<std::pair<std::string, std::optional<std::string>>>;
Result<ResolvedFiles> resolve_file_choices(const BlockedState& blocked, const std::vector<FileResolutionChoice>& choices,
                                           const std::vector<std::string>& keep_conflict_markers = {});

std::string merge_tool_file_stem(std::string_view path);

}  // namespace quaverlin::base_update
