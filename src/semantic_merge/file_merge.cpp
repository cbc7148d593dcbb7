/*
 * Decides a file's merge first from which versions exist and which are equal, and goes on to the
 * content merge only when both sides exist and differ from each other and from any base. The
 * content merge turns away binary and non-UTF-8 input before the AST merge sees it, then condenses
 * the resulting report into an outcome. An absent version is a null optional, which is distinct
 * from a present but empty file.
 */
#include "semantic_merge/file_merge.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "semantic_merge/ast_merge.hpp"
#include "text/utf8.hpp"

namespace quaverlin::semantic_merge {

namespace {

using SC = StructuralCase;

// Callers pass a null `merged` with `clean` true when the file ends up deleted, and with `clean`
// false when a deletion meets a modification.
FileMergeOutcome fast(std::string description, std::optional<std::string> merged, bool clean, SC c) {
  return FileMergeOutcome{std::move(description), std::move(merged), std::nullopt, clean, c};
}

}  // namespace

// A zero at offset 8,191 counts; one at offset 8,192 does not.
bool looks_binary(std::string_view bytes) {
  const auto head = bytes.substr(0, std::min<std::size_t>(bytes.size(), 8192));
  return head.find('\0') != std::string_view::npos;
}

FileMergeOutcome semantic_three_way_merge(std::string_view path, std::string_view base, std::string_view ours,
                                          std::string_view theirs) {
  const bool binary = looks_binary(base) || looks_binary(ours) || looks_binary(theirs);
  const bool utf8 = !binary && text::is_valid_utf8(base) && text::is_valid_utf8(ours) && text::is_valid_utf8(theirs);
  if (!utf8) {
    const std::string_view label = binary ? "binary" : "non-UTF-8 text";
    // Reachable from merge_file_three_way too: with no base, an empty ours and a binary theirs,
    // base is passed as "" and equals ours, so theirs is taken whole.
    if (base == ours) return fast(fmt::format("{}: only theirs changed", label), std::string(theirs), true, SC::theirs_only);
    if (base == theirs) return fast(fmt::format("{}: only ours changed", label), std::string(ours), true, SC::ours_only);
    return FileMergeOutcome{fmt::format("{} content diverged on both sides", label), std::nullopt, std::nullopt, false,
                            std::nullopt};
  }
  auto report = synthesize_ast_merge(path, base, ours, theirs);
  FileMergeOutcome out;
  out.clean = report.clean;
  if (report.clean) {
    const auto applied = std::count_if(report.hunks.begin(), report.hunks.end(),
                                       [](const MergeHunk& h) { return is_auto_applied(h.hunk_class); });
    out.description = fmt::format("semantic three-way merge: {} auto-applied hunks", applied);
    // Copied, because the whole report is moved into the outcome below; the hunk counts must also
    // be taken before that move. An unclean merge leaves this field unset.
    out.merged_text = report.merged_text;
  } else {
    const auto manual = std::count_if(report.hunks.begin(), report.hunks.end(), [](const MergeHunk& h) {
      return h.resolution.state == ResolutionState::manual;
    });
    out.description = fmt::format("semantic three-way merge: {} manual hunks remain", manual);
  }
  out.report = std::move(report);
  return out;
}

FileMergeOutcome merge_file_three_way(std::string_view path, const std::optional<std::string>& base,
                                      const std::optional<std::string>& ours,
                                      const std::optional<std::string>& theirs) {
  if (ours && theirs) {
    // Tested before the base is looked at, so three identical versions report as converged, not as
    // one side changed.
    if (*ours == *theirs) return fast("both sides converged on the same content", *ours, true, SC::converged);
    // Both sides added the file with different content. This must come before the lines that
    // dereference `base`.
    if (!base) return semantic_three_way_merge(path, "", *ours, *theirs);
    if (*base == *ours) return fast("only theirs changed; ours matches base", *theirs, true, SC::theirs_only);
    if (*base == *theirs) return fast("only ours changed; theirs matches base", *ours, true, SC::ours_only);
    return semantic_three_way_merge(path, *base, *ours, *theirs);
  }
  // Theirs is null from here on, so only the base tells an addition from a deletion.
  if (ours) {
    if (!base) return fast("only ours added the file", *ours, true, SC::ours_added);
    if (*base == *ours) return fast("theirs deleted; ours unchanged", std::nullopt, true, SC::theirs_deleted_ours_unchanged);
    return fast("theirs deleted the file; ours modified it", std::nullopt, false, SC::theirs_deleted_ours_modified);
  }
  if (!theirs) return fast("both sides deleted the file", std::nullopt, true, SC::both_deleted);
  // Ours is null and theirs is present here, mirroring the branch above.
  if (!base) return fast("only theirs added the file", *theirs, true, SC::theirs_added);
  if (*base == *theirs) return fast("ours deleted; theirs unchanged", std::nullopt, true, SC::ours_deleted_theirs_unchanged);
  return fast("ours deleted the file; theirs modified it", std::nullopt, false, SC::ours_deleted_theirs_modified);
}

}  // namespace quaverlin::semantic_merge
