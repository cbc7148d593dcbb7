#include "base_update/fold_in_preview.hpp"

#include <git2.h>

#include <vector>

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/summary.hpp"
#include "substrate/merge/checkpoint_merge.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "text/utf8.hpp"

namespace quaverlin::base_update {

namespace {

using environment::GitPtr;

std::string blob_text(git_repository* repo, const git_oid& id) {
  if (git_oid_is_zero(&id)) return {};
  git_blob* blob = nullptr;
  if (git_blob_lookup(&blob, repo, &id) != 0) return {};
  GitPtr<git_blob> owned(blob);
  return text::lossy_utf8(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob)),
                                           static_cast<std::size_t>(git_blob_rawsize(blob))));
}

std::expected<GitPtr<git_tree>, std::string> tree_of_commit(git_repository* repo, const git_oid& id) {
  git_commit* commit = nullptr;
  if (int rc = git_commit_lookup(&commit, repo, &id); rc != 0) return std::unexpected(environment::git2_error_text(rc));
  GitPtr<git_commit> owned(commit);
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, commit); rc != 0) return std::unexpected(environment::git2_error_text(rc));
  return GitPtr<git_tree>(tree);
}

}  // namespace

void append_file_semantic_summary(git_repository* repo, const git_diff_delta& delta, std::vector<std::string>& summaries) {
  const char* path = delta.new_file.path ? delta.new_file.path : delta.old_file.path;
  if (path == nullptr || !text::is_valid_utf8(path)) return;
  const std::string old_text = blob_text(repo, delta.old_file.id);
  const std::string new_text = blob_text(repo, delta.new_file.id);
  summaries.push_back(semantic_diff::format_semantic_diff_summary(semantic_diff::compute_semantic_diff(path, old_text, new_text)));
}

std::expected<std::string, std::string> fold_in_preview_blocking(const FoldInPreviewInput& input) {
  const auto& given = input.source_checkpoint_id;
  git_oid source{};
  if (given.empty() || given.size() > GIT_OID_HEXSZ || git_oid_fromstrn(&source, given.data(), given.size()) != 0) {
    return std::unexpected(fmt::format("get_checkpoint_semantic_diff: source_checkpoint_id {} is not a valid git oid: {}",
                                       given, "not a hexadecimal object id"));
  }
  auto repo = environment::open_repository(input.bare_path);
  if (!repo) return std::unexpected(fmt::format("get_checkpoint_semantic_diff: open bare repo: {}", repo.error().text()));
  auto line = substrate::publish::current_line_ref(repo->get(), input.short_sid);
  if (!line) {
    return std::unexpected(fmt::format("get_checkpoint_semantic_diff: resolve current line ref: {}", line.error().message));
  }
  const std::string source_hex = environment::oid_hex(source);
  if (!substrate::merge::is_session_checkpoint(repo->get(), input.short_sid, source_hex)) {
    return std::unexpected(fmt::format("Checkpoint {} is not reachable from this session's line refs.", given));
  }
  auto tip = substrate::peel_ref_name(repo->get(), *line);
  if (!tip) {
    return std::unexpected(fmt::format("get_checkpoint_semantic_diff: resolve line tip {}: {}", *line, "the ref does not resolve"));
  }
  if (git_oid_equal(&*tip, &source)) return std::string("Source and current tip are the same checkpoint; nothing to fold in.");
  git_oid base{};
  if (int rc = git_merge_base(&base, repo->get(), &*tip, &source); rc != 0) {
    return std::unexpected(fmt::format("get_checkpoint_semantic_diff: no common ancestor between current tip {} and source {}: {}",
                                       environment::oid_hex(*tip), source_hex, environment::git2_error_text(rc)));
  }
  if (git_oid_equal(&base, &source)) return std::string("Source is already an ancestor of the current tip; nothing new to fold in.");
  auto base_tree = tree_of_commit(repo->get(), base);
  if (!base_tree) return std::unexpected("get_checkpoint_semantic_diff: read LCA tree: " + base_tree.error());
  auto source_tree = tree_of_commit(repo->get(), source);
  if (!source_tree) return std::unexpected("get_checkpoint_semantic_diff: read source tree: " + source_tree.error());
  git_diff* raw = nullptr;
  if (int rc = git_diff_tree_to_tree(&raw, repo->get(), base_tree->get(), source_tree->get(), nullptr); rc != 0) {
    return std::unexpected("get_checkpoint_semantic_diff: diff trees: " + environment::git2_error_text(rc));
  }
  GitPtr<git_diff> diff(raw);
  std::vector<std::string> summaries;
  const std::size_t count = git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < count; ++i) append_file_semantic_summary(repo->get(), *git_diff_get_delta(diff.get(), i), summaries);
  if (count == 0) return std::string("No file changes between source and current line's ancestor.");
  std::string out;
  for (std::size_t i = 0; i < summaries.size(); ++i) out += (i ? "\n" : "") + summaries[i];
  return out;
}

}  // namespace quaverlin::base_update
