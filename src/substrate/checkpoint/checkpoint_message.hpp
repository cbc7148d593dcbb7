#pragma once
// Checkpoint commit messages: a title, an optional description and a block
// of "Quaverlin-" trailers, and the parser that reads them back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::substrate::checkpoint {

struct ParsedCheckpointMessage {
  std::string title;
  std::string description;
  std::string kind = "manual_restore_point";
  bool has_kind_trailer = false;
  // The last "Quaverlin-Kind:" line's value as written, trimmed ("manual"
  // where `kind` says "manual_restore_point"); empty without such a line.
  std::string kind_word;
  std::optional<std::string> merged_from_checkpoint_id;
  std::optional<std::int64_t> dvr_time_ms;
  // The commits base updates rewrote this one from, the first rewrite first.
  std::vector<std::string> rebased_from;
};

// The one reader of a checkpoint commit's message: every test of whether a
// commit is a checkpoint, of its kind or of any of its trailers goes
// through it. Only the trailers
// that end the message count (with those of the message a rebase or an
// import copied); any earlier line is the description's.
ParsedCheckpointMessage parse_checkpoint_message(std::string_view message);

// title "\n\n" [description "\n\n"] "Quaverlin-Kind: manual\n" ["Quaverlin-Dvr-Time-Ms: " ms "\n"]
std::string manual_checkpoint_message(std::string_view title, const std::optional<std::string>& description,
                                      std::optional<std::int64_t> dvr_time_ms);

}  // namespace quaverlin::substrate::checkpoint
