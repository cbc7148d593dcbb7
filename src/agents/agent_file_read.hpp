#pragma once
// Reading a file that an agent CLI keeps for itself (its session logs, its
// configuration). The agent owns the folders these files are in and may have
// put anything at a file's place: a link is not followed (it could name a file
// the agent may not read), a named pipe or a device cannot hold the caller,
// and no more than a limit is read.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace quaverlin::agents {

// What reading one of the agent's files gave.
enum class FileRead {
  read,       // `bytes` holds the whole file
  missing,    // nothing is at the place
  too_large,  // longer than the limit; nothing of it is kept
  refused,    // a link, a folder, a pipe or another entry that is no plain
              // file, or one we may not open: `reason` says which
};

struct ReadOutcome {
  FileRead kind = FileRead::missing;
  std::string bytes;
  std::string reason;
};

// At most `limit` bytes of `path`; a file that turns out longer (the agent may
// still be appending) is too large. Any other failure is the system's reason.
[[nodiscard]] std::expected<ReadOutcome, std::string> read_limited(const std::filesystem::path& path,
                                                                   std::size_t limit);

}  // namespace quaverlin::agents
