#pragma once
// Taking a terminal's live tape for a checkpoint without reading it: the tape
// is moved aside into a capture file of its own (a rename), the checkpoint
// streams that file into its payload, and the capture file goes once the
// payload is stored. A checkpoint that fails puts the capture back in front
// of whatever was recorded since. The recording writer does both for a
// running terminal (it reopens its tape after); the functions here serve it
// and a terminal whose writer no longer runs.

#include <filesystem>
#include <optional>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::terminal {

// A fresh name beside `tape` for its captured bytes.
[[nodiscard]] std::filesystem::path capture_file_for(const std::filesystem::path& tape);

// Puts capture files of `tape` that an ended run left behind (it was killed
// before its checkpoint stored them) back in front of the tape, oldest
// first; captures this process still answers for are left alone. Failures
// are logged and leave the rest for a later try. Only while no writer holds
// the tape.
void put_back_leftover_captures(const std::filesystem::path& tape);

// Moves the tape, with any leftover captures put back first, to a capture
// file: its path, or none when there is no tape, it is empty or not a
// regular file (a link planted at its place is never taken; an unusable tape
// is logged).
[[nodiscard]] std::optional<std::filesystem::path> take_live_tape(const std::filesystem::path& tape);

// Copies the tape a writer holds open as `fd` into a new capture file at
// `captured`, read through the descriptor: for a tape whose name was removed
// under its writer.
Result<void> copy_removed_tape(int fd, const std::filesystem::path& captured);

// Puts `captured` back as the start of `tape`: what the tape holds now
// follows it without its header line (the captured bytes bring their own);
// without a tape the capture simply becomes it again. Streams in small
// blocks; on failure the capture file stays where it is.
Result<void> put_back_captured_tape(const std::filesystem::path& tape, const std::filesystem::path& captured);

// Removes a capture file whose bytes are stored; never fails, `context`
// names the caller in the warning.
void remove_capture_file(const std::filesystem::path& captured, std::string_view context);

}  // namespace quaverlin::terminal
