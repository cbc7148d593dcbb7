#pragma once
// The session-state folder of a worktree: the scrollback, the agent and
// terminal histories and the recording chunks that travel with checkpoints.
// It lies outside the worktree, so nothing in it is ever a change of the
// session's code.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "substrate/zorv/payload_error.hpp"

namespace quaverlin::substrate::zorv {

inline constexpr std::size_t kScrollbackLimit = 104857600;
inline constexpr std::size_t kHistoryChunkLimit = 104857600;
inline constexpr std::size_t kRecordingChunkLimit = 103809024;

// <home>/session-state/<name> for a worktree <home>/w/<name>; otherwise
// <parent>/.quaverlin-session-state/<name>.
std::filesystem::path session_state_dir(const std::filesystem::path& worktree);

struct ScrollbackSnapshot {
  std::filesystem::path path;
  std::optional<std::string> bytes;  // absent: there was no file
};
// Every file of a history folder: (path relative to the folder, stored bytes).
using HistorySnapshot = std::vector<std::pair<std::string, std::string>>;

enum class HistoryKind { agent, terminal };

std::optional<std::uint32_t> parse_chunk_ordinal(std::string_view name, std::string_view extension);
// The largest chunk ordinal in the folder plus one (1 for none); a value
// beyond 32 bits means no ordinal is left.
PayloadResult<std::uint64_t> next_chunk_ordinal(const std::filesystem::path& folder, std::string_view extension);
PayloadResult<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// "scrollback" when written, nothing when an empty scrollback removed it.
PayloadResult<std::optional<std::string>> write_scrollback_state(const std::filesystem::path& worktree,
                                                                 std::string_view bytes);
PayloadResult<ScrollbackSnapshot> read_scrollback_state(const std::filesystem::path& worktree);
PayloadResult<void> restore_scrollback_state(const ScrollbackSnapshot& snapshot);

PayloadResult<std::vector<std::string>> write_history_chunks(HistoryKind kind, const std::filesystem::path& worktree,
                                                             std::string_view bytes);
// Replaces the whole history.
PayloadResult<void> write_history_state(HistoryKind kind, const std::filesystem::path& worktree,
                                        std::string_view bytes);
PayloadResult<void> clear_history_state(HistoryKind kind, const std::filesystem::path& worktree);
PayloadResult<std::optional<HistorySnapshot>> snapshot_history_state(HistoryKind kind,
                                                                     const std::filesystem::path& worktree);
PayloadResult<void> restore_history_state(HistoryKind kind, const std::optional<HistorySnapshot>& snapshot,
                                          const std::filesystem::path& worktree);

// Adds recording chunks after those present; a blank recording or one that
// is only its header writes nothing. A failed call removes its own chunks.
PayloadResult<std::vector<std::string>> write_recording_state(const std::filesystem::path& worktree,
                                                              std::string_view text);
// The same for a recording in a file, read line by line: only the chunk
// being filled is held in memory, whatever the file's size.
PayloadResult<std::vector<std::string>> write_recording_state_from(const std::filesystem::path& worktree,
                                                                   const std::filesystem::path& file);
void clean_partial_recording_chunks(const std::filesystem::path& worktree, const std::vector<std::string>& names);

PayloadResult<void> read_state_dir_snapshot(const std::filesystem::path& root, const std::filesystem::path& folder,
                                            HistorySnapshot& out);

}  // namespace quaverlin::substrate::zorv
