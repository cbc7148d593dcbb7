#pragma once
// Unified-diff patches of one text file: reading the patch text and applying
// it with exact matching. A hunk applies only where its context and removed
// lines equal consecutive lines of the text byte for byte, line endings
// included; no fuzz, no whitespace leniency.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::workspace_delta {

struct PatchLine {
  enum class Kind { context, removed, added };
  Kind kind = Kind::context;
  std::string text;  // with its line ending, unless the patch says it has none
};

struct PatchHunk {
  std::size_t old_start = 0;
  std::size_t old_count = 0;
  std::size_t new_start = 0;
  std::size_t new_count = 0;
  std::vector<PatchLine> lines;
};

struct TextPatch {
  std::vector<PatchHunk> hunks;
};

// Optional "--- " / "+++ " (and "diff ", "index ") header lines, then hunks
// whose line counts agree with their headers; "\ No newline at end of
// file" after a line takes its line feed away. Nothing for any other text.
std::optional<TextPatch> parse_text_patch(std::string_view patch);

// The text with every hunk applied, or nothing when a hunk finds no place.
// Each hunk is looked for at the line its header names (moved by what the
// hunks before it changed) and then ever farther from there, alternately
// before and after; lines an earlier hunk wrote are never matched again.
std::optional<std::string> apply_text_patch(std::string_view text, const TextPatch& patch);

}  // namespace quaverlin::workspace_delta
