#pragma once
// Payload trees in git: finding a checkpoint's payload commit, reading items
// at paths, listing and joining chunks, building a payload tree from a
// session-state folder over the previous payload, resolving the complete
// payload of a payload commit, and writing a payload tree out as files.
// Trees are combined in memory, so a checkpoint's cost does not grow with
// the length of its session.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "environment/git_library.hpp"
#include "substrate/zorv/payload_error.hpp"

namespace quaverlin::substrate::zorv {

using environment::GitPtr;

struct ChunkFile {
  std::uint32_t ordinal = 0;
  std::string bytes;
};

// Names that may be written as one file or folder: valid UTF-8, not empty,
// ".", "..", ".git", and without "/", "\" or ":".
bool is_plain_entry_name(std::string_view name);

// None when the ref is missing or unreadable; "peel payload ref" when it
// does not peel to a commit.
PayloadResult<GitPtr<git_commit>> find_payload_commit(git_repository* repo, std::string_view sid,
                                                      std::string_view checkpoint_hex);
PayloadResult<std::optional<std::string>> read_blob_at_path(git_repository* repo, const git_tree* tree,
                                                            const std::string& path);
PayloadResult<GitPtr<git_tree>> find_tree_at_path(git_repository* repo, const git_tree* tree,
                                                  const std::string& path);
PayloadResult<std::optional<std::string>> read_history_chunks_at_path(git_repository* repo, const git_tree* tree,
                                                                      const std::string& path,
                                                                      std::string_view label);
PayloadResult<std::vector<ChunkFile>> collect_recording_chunks(git_repository* repo, const git_tree* tree,
                                                               const std::string& path);
PayloadResult<std::vector<ChunkFile>> list_chunk_files(const std::filesystem::path& folder,
                                                       std::string_view extension);
PayloadResult<std::optional<std::string>> join_history_chunks(const std::vector<ChunkFile>& chunks);
PayloadResult<std::optional<std::string>> join_recording_chunks(const std::vector<ChunkFile>& chunks,
                                                                std::string_view tail);
void append_jsonl_chunk(std::string& out, std::string_view chunk);

// The tree of `folder` laid over `base` (none: an empty tree): history
// folders replace the base's whole, other files replace files of the same
// name, everything else of the base stays. Files are stored in the encoding
// of the folder that holds them. None when nothing is left.
PayloadResult<std::optional<git_oid>> build_payload_tree(git_repository* repo, const git_tree* base,
                                                         const std::filesystem::path& folder);
// `own` laid over `base` by the same rule, in git alone.
PayloadResult<std::optional<git_oid>> overlay_payload_tree(git_repository* repo, const git_tree* base,
                                                           const git_tree* own);
// The complete payload of a payload commit: its tree over the complete
// payload of its first parent.
PayloadResult<std::optional<git_oid>> complete_payload_tree(git_repository* repo, const git_commit* payload);
// Records that `tree` is the complete payload of `payload` (a payload
// commit written over the complete payload of its first parent).
void remember_complete_payload_tree(git_repository* repo, const git_oid& payload, const git_oid& tree);
// Writes a payload tree into `folder` as stored (no decoding); entries whose
// names are not plain names are skipped; history folders of the tree replace
// those on disk when `replace_histories` is set.
PayloadResult<void> materialize_payload_tree(git_repository* repo, const git_tree* tree,
                                             const std::filesystem::path& folder, bool replace_histories = false);

}  // namespace quaverlin::substrate::zorv
