/*
 * Summarises what a source checkpoint adds, by diffing the merge base of source and line tip
 * against the source and appending one semantic summary per changed file. fold_in_preview_blocking
 * validates the source and builds the diff, then hands each delta to append_file_semantic_summary.
 * One SummaryBudget is shared by the whole walk, so files early in the diff use it up first and
 * later ones may only be listed as left out.
 */
#include "base_update/fold_in_preview.hpp"

#include <git2.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "environment/binary_content.hpp"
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

// A side of a changed file: its blob's size from the object's header
// alone, before anything is inflated. A side that is not there, or whose
// object can't be found, is an empty text.
struct BlobSide {
  git_oid id{};
  std::uint64_t size = 0;
  // Tells an empty blob (size 0, present) from a side that doesn't exist (size 0, not present).
  bool present = false;
};

BlobSide measure_side(git_repository* repo, const git_oid& id) {
  // libgit2 gives a zero id to the missing side of an added or deleted file.
  if (git_oid_is_zero(&id)) return {};
  auto size = environment::blob_size(repo, id);
  if (!size) {
    // The failure is treated as an absent side, so libgit2's stored error is cleared and can't
    // turn up in a later, unrelated error text.
    git_error_clear();
    return {};
  }
  return {id, *size, true};
}

// The blob of a side that is there, held for its bytes to be viewed in
// place; none when it can't be read.
GitPtr<git_blob> lookup_side(git_repository* repo, const BlobSide& side) {
  if (!side.present) return nullptr;
  git_blob* blob = nullptr;
  if (git_blob_lookup(&blob, repo, &side.id) != 0) {
    git_error_clear();
    return nullptr;
  }
  return GitPtr<git_blob>(blob);
}

// The view points into the blob's own memory, so the caller must keep the GitPtr alive while using
// it. A null blob gives an empty view.
std::string_view blob_bytes(const GitPtr<git_blob>& blob) {
  if (!blob) return {};
  return {static_cast<const char*>(git_blob_rawcontent(blob.get())),
          static_cast<std::size_t>(git_blob_rawsize(blob.get()))};
}

// The bytes as text: the bytes themselves when they are UTF-8, else a copy
// in `replaced` with every ill-formed sequence replaced by U+FFFD.
std::string_view as_text(std::string_view bytes, std::string& replaced) {
  if (text::is_valid_utf8(bytes)) return bytes;
  // The returned view now points into `replaced`, which must outlive it and stay unchanged.
  replaced = text::lossy_utf8(bytes);
  return replaced;
}

// A summary draws on neither the lines' scopes nor copies of both texts.
constexpr semantic_diff::DiffBudget kSummaryBudget{.line_scopes = false, .contents = false};

environment::SemanticSummaryResult message(std::string text) {
  environment::SemanticSummaryResult result;
  result.text = std::move(text);
  return result;
}

std::expected<GitPtr<git_tree>, std::string> tree_of_commit(git_repository* repo, const git_oid& id) {
  git_commit* commit = nullptr;
  if (int rc = git_commit_lookup(&commit, repo, &id); rc != 0) return std::unexpected(environment::git2_error_text(rc));
  // Owned before the tree is read, so the commit is freed on the failure path too.
  GitPtr<git_commit> owned(commit);
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, commit); rc != 0) return std::unexpected(environment::git2_error_text(rc));
  return GitPtr<git_tree>(tree);
}

}  // namespace

void append_file_semantic_summary(git_repository* repo, const git_diff_delta& delta, const FoldInPreviewInput& limits,
                                  SummaryBudget& budget, environment::SemanticSummaryResult& result) {
  using environment::LeftOutReason;
  const char* path = delta.new_file.path ? delta.new_file.path : delta.old_file.path;
  if (path == nullptr || !text::is_valid_utf8(path)) return;
  const std::string name(path);
  // Once the budget is spent, later files are only named; even their sizes are not looked up.
  if (budget.spent) {
    result.left_out.push_back({name});
    return;
  }
  const BlobSide old_side = measure_side(repo, delta.old_file.id);
  const BlobSide new_side = measure_side(repo, delta.new_file.id);
  environment::LeftOutFile measured{name, LeftOutReason::past_limit, old_side.size, new_side.size};
  // A side exactly at the limit still passes. A file that is too large does not spend the budget,
  // so the walk goes on to summarise the files after it.
  if (old_side.size > limits.file_size_limit || new_side.size > limits.file_size_limit) {
    measured.reason = LeftOutReason::too_large;
    result.left_out.push_back(std::move(measured));
    return;
  }
  // std::min keeps the unsigned subtraction from wrapping once `read` exceeds the limit. With a
  // limit of 1000 and 700 read, 300 remain: sides of 200 and 100 pass, while 200 and 101 mark the
  // budget spent.
  if (old_side.size + new_side.size > limits.read_limit - std::min(budget.read, limits.read_limit)) {
    budget.spent = true;
    result.left_out.push_back({name});
    return;
  }
  const auto old_blob = lookup_side(repo, old_side);
  const auto new_blob = lookup_side(repo, new_side);
  const std::string_view old_bytes = blob_bytes(old_blob);
  const std::string_view new_bytes = blob_bytes(new_blob);
  // Counted before the binary test, so a file that turns out to be binary uses up read budget as
  // well.
  budget.read += old_bytes.size() + new_bytes.size();
  if (environment::diffs_as_binary(repo, name, old_bytes, new_bytes)) {
    measured.reason = LeftOutReason::binary;
    result.left_out.push_back(std::move(measured));
    return;
  }
  std::string old_replaced;
  std::string new_replaced;
  auto summary = semantic_diff::format_semantic_diff_summary(semantic_diff::compute_semantic_diff(
      name, as_text(old_bytes, old_replaced), as_text(new_bytes, new_replaced), kSummaryBudget));
  const std::size_t separator = result.text.empty() ? 0 : 1;
  // The line feed counts too: with 80 bytes of text and a limit of 100, a 19-byte summary fits and
  // a 20-byte one doesn't. Marking the budget spent also keeps a shorter summary of a later file
  // from being added.
  if (summary.size() + separator > limits.text_limit - std::min(result.text.size(), limits.text_limit)) {
    budget.spent = true;
    result.left_out.push_back({name});
    return;
  }
  if (separator != 0) result.text += '\n';
  result.text += summary;
}

std::expected<environment::SemanticSummaryResult, std::string> fold_in_preview_blocking(const FoldInPreviewInput& input) {
  const auto& given = input.source_checkpoint_id;
  git_oid source{};
  // git_oid_fromstrn pads a shorter hex string with zeros and doesn't look up abbreviations, so
  // callers need to pass the full id.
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
  // Tested before the merge base, which for two equal commits would be the source itself and give
  // the "already an ancestor" sentence instead.
  if (git_oid_equal(&*tip, &source)) return message("Source and current tip are the same checkpoint; nothing to fold in.");
  git_oid base{};
  if (int rc = git_merge_base(&base, repo->get(), &*tip, &source); rc != 0) {
    return std::unexpected(fmt::format("get_checkpoint_semantic_diff: no common ancestor between current tip {} and source {}: {}",
                                       environment::oid_hex(*tip), source_hex, environment::git2_error_text(rc)));
  }
  // With a line A-B-C and source B, the merge base is B itself, so the source holds nothing the
  // line lacks.
  if (git_oid_equal(&base, &source)) return message("Source is already an ancestor of the current tip; nothing new to fold in.");
  auto base_tree = tree_of_commit(repo->get(), base);
  if (!base_tree) return std::unexpected("get_checkpoint_semantic_diff: read LCA tree: " + base_tree.error());
  auto source_tree = tree_of_commit(repo->get(), source);
  if (!source_tree) return std::unexpected("get_checkpoint_semantic_diff: read source tree: " + source_tree.error());
  git_diff* raw = nullptr;
  // Diffing from the merge base and not from the tip leaves out the line's own changes: if the
  // line went A-B and the source A-C, only what changed from A to C is shown.
  if (int rc = git_diff_tree_to_tree(&raw, repo->get(), base_tree->get(), source_tree->get(), nullptr); rc != 0) {
    return std::unexpected("get_checkpoint_semantic_diff: diff trees: " + environment::git2_error_text(rc));
  }
  GitPtr<git_diff> diff(raw);
  const std::size_t count = git_diff_num_deltas(diff.get());
  if (count == 0) return message("No file changes between source and current line's ancestor.");
  environment::SemanticSummaryResult result;
  SummaryBudget budget;
  for (std::size_t i = 0; i < count; ++i) {
    append_file_semantic_summary(repo->get(), *git_diff_get_delta(diff.get(), i), input, budget, result);
  }
  return result;
}

}  // namespace quaverlin::base_update
