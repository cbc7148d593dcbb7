#pragma once
// The limits of the tools that answer with semantic summaries of many
// files (a worktree's changes, what a checkpoint would bring), and their
// reply: the summaries, then a note on each file left out, within the tool
// output cap.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "environment/workspace_semantic_summary.hpp"
#include "mcp/output_cap.hpp"

namespace quaverlin::mcp {

// A side larger than this is measured, never read.
inline constexpr std::uint64_t kSummaryFileBytes = kToolOutputCap;
// The changed files' bytes one semantic summary reads at most: a few dozen
// files of the largest size it reads.
inline constexpr std::uint64_t kSummaryReadBytes = 16 * kToolOutputCap;
// The room the summary's notes on the files it left out take at most.
inline constexpr std::size_t kLeftOutNoteBytes = 16 * 1024;
// The summaries' own text at most, the notes' room kept.
inline constexpr std::size_t kSummaryTextBytes = kToolOutputCap - kLeftOutNoteBytes;

// How the notes name the two sides of a file and how the agent narrows
// the call.
struct SummaryReplyWording {
  std::string_view old_side;   // "in HEAD"
  std::string_view new_side;   // "now"
  std::string_view narrowing;  // "; pass `path` for one file", or empty
};

inline constexpr SummaryReplyWording kWorktreeSummaryWording{"in HEAD", "now", "; pass `path` for one file"};

// The summaries with a note on each file left out after them, within the
// tool output cap: the files never read (and the notes that don't fit) are
// counted in a last note, as workspace_diff tells its cut.
std::string summary_reply_within_cap(environment::SemanticSummaryResult summary, const SummaryReplyWording& wording);

}  // namespace quaverlin::mcp
