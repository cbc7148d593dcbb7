/*
 * Appends to the summary text a bracketed note for each left-out file while the byte budget lasts,
 * then one closing line counting the files that got none. Notes keep the order of the list.
 */
#include "mcp/semantic_summary_reply.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quaverlin::mcp {

namespace {

// Every reason but binary gets the size wording, so the caller must keep past_limit files away
// from here.
std::string left_out_note(const environment::LeftOutFile& file, const SummaryReplyWording& wording) {
  if (file.reason == environment::LeftOutReason::binary) {
    return fmt::format("[not summarised \xE2\x80\x94 binary: {}]", file.path);
  }
  return fmt::format("[not summarised \xE2\x80\x94 larger than {} bytes: {} ({} bytes {}, {} bytes {})]",
                     kSummaryFileBytes, file.path, file.head_size, wording.old_side, file.worktree_size,
                     wording.new_side);
}

}  // namespace

std::string summary_reply_within_cap(environment::SemanticSummaryResult summary, const SummaryReplyWording& wording) {
  if (summary.left_out.empty()) return std::move(summary.text);
  std::string reply = std::move(summary.text);
  // One blank line after the last summary (each ends with a line break).
  if (!reply.empty() && !reply.ends_with('\n')) reply += '\n';
  if (!reply.empty() && !reply.ends_with("\n\n")) reply += '\n';
  // The min stops the unsigned subtraction from wrapping: a text longer than the cap leaves room
  // 0, and only the count line follows it.
  std::size_t room = kToolOutputCap - std::min(kToolOutputCap, reply.size());
  // The last note's room is kept for it.
  constexpr std::size_t kCountNoteBytes = 128;
  room -= std::min(room, kCountNoteBytes);
  std::size_t not_told = 0;
  bool first = true;
  for (const auto& file : summary.left_out) {
    if (file.reason == environment::LeftOutReason::past_limit) {
      ++not_told;
      continue;
    }
    auto note = left_out_note(file, wording);
    // The 1 is for the line break: a 49-byte note just fits in a room of 50. Once one file is
    // counted instead, the later ones are too, even if a shorter note would fit.
    if (not_told != 0 || note.size() + 1 > room) {
      ++not_told;
      continue;
    }
    if (!first) reply += '\n';
    first = false;
    reply += note;
    room -= note.size() + 1;
  }
  if (not_told != 0) {
    if (!first) reply += '\n';
    reply += fmt::format("[truncated \xE2\x80\x94 {} more changed file{} not summarised{}]", not_told,
                         not_told == 1 ? "" : "s", wording.narrowing);
  }
  return reply;
}

}  // namespace quaverlin::mcp
