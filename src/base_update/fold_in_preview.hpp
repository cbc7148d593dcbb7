#pragma once
// What a source checkpoint would bring into a session's current line: the
// semantic summary of every file changed between the source and its common
// ancestor with the line's tip (the preview an agent asks for before it
// folds the source in).
#include <filesystem>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <git2/diff.h>


namespace quaverlin::base_update {

struct FoldInPreviewInput {
  std::string source_checkpoint_id;
  std::filesystem::path bare_path;
  std::string short_sid;
};

// The text for the agent, or the error text.
std::expected<std::string, std::string> fold_in_preview_blocking(const FoldInPreviewInput& input);

// One changed file's summary, appended to `summaries`; never fails.
void append_file_semantic_summary(git_repository* repo, const git_diff_delta& delta, std::vector<std::string>& summaries);

}  // namespace quaverlin::base_update
