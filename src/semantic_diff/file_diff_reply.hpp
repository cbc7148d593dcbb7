#pragma once
// The answer a diff view asks for about one file: the unified diff for the
// mode "unified", else what the view draws of the semantic diff, written
// once as JSON text straight from the records.

#include <optional>
#include <string>
#include <string_view>

#include "records/json_text.hpp"

namespace quaverlin::semantic_diff {

// What a semantic diff's reply holds: what a view draws, or the whole
// record (both texts, scopes and byte ranges), as an agent's tool gives it.
enum class SemanticReply { view, whole };

records::JsonText file_diff_reply(std::string_view path, std::string_view old_text, std::string_view new_text,
                                  const std::optional<std::string>& mode, SemanticReply shape = SemanticReply::view);

}  // namespace quaverlin::semantic_diff
