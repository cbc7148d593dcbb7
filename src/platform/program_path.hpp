#pragma once
// The program's own file: what the restart starts, what an update replaces,
// what the desktop entry for quaverlin:// links runs, and the folder its
// companion programs lie in. It is found once at start, before an update or a
// package upgrade can put a new file in its place: from then on the kernel
// names the running file "<path> (deleted)", and starting that again would
// start the old program.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quaverlin::platform {

// The kernel's name for a running program whose file was removed or replaced.
inline constexpr std::string_view kReplacedProgramSuffix = " (deleted)";

// Where this program runs from, found now: /proc/self/exe, or, when that names
// a file already replaced, `argv0` found the way the shell found it (through
// PATH for a bare name, against the current folder otherwise), links resolved.
// Nothing when neither names an existing file.
std::optional<std::filesystem::path> find_program_path(const char* argv0);

// Finds the program's path for the rest of the run; only the first call counts.
// main() calls it before anything else.
void record_program_path(const char* argv0);

// The program's path recorded at start (found on first use, without argv[0],
// in a program that recorded none).
std::optional<std::filesystem::path> program_path();

}  // namespace quaverlin::platform
