#pragma once
// The answer a diff view asks for about one file: the unified diff for the
// mode "unified", else what the view draws of the semantic diff, written
// once as JSON text straight from the records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_text.hpp"

namespace quaverlin::semantic_diff {

// What a semantic diff's reply holds: what a view draws, or the whole
// record (both texts, scopes and byte ranges), as an agent's tool gives it.
enum class SemanticReply { view, whole };

// A file's mode on each side as git records it (0100644, 0100755, 0120000,
// 0160000) where the two differ: a change git shows though no line changed.
struct ModeChange {
  std::uint32_t old_mode = 0;
  std::uint32_t new_mode = 0;
};

// The change between two sides' modes (0 for a side that is absent): none
// where either is absent or they are the same.
std::optional<ModeChange> mode_change_between(std::uint32_t old_mode, std::uint32_t new_mode);

// git's header lines for it: "old mode 100644\nnew mode 100755\n".
std::string mode_change_lines(const ModeChange& change);

// The texts are compared as the bytes they are; bytes that are not UTF-8
// show as U+FFFD where the reply is written. With `mode_change`, the
// unified diff starts with its lines, and the semantic diff's operations
// with one of kind "mode" ("from 100644 to 100755").
records::JsonText file_diff_reply(std::string_view path, std::string_view old_text, std::string_view new_text,
                                  const std::optional<std::string>& mode, SemanticReply shape = SemanticReply::view,
                                  const std::optional<ModeChange>& mode_change = std::nullopt);

}  // namespace quaverlin::semantic_diff
