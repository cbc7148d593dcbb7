#pragma once
// Pasting from the system clipboard into a terminal: the clipboard's image as
// PNG (or saved as a paste image file in the temporary folder), its text, and
// reading back a paste image file of the temporary folder or of the terminals'
// pasted images folders (terminal/pasted_image.hpp), which refuses every other
// file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "error/app_error.hpp"
#include "shell/icon_image.hpp"

namespace quaverlin::shell {

// The clipboard (read on the main thread); none when it holds no image / no text.
Result<std::optional<IconImage>> read_clipboard_image();
Result<std::optional<std::string>> read_clipboard_text();

void register_clipboard_commands(commands::CommandTable& table);

}  // namespace quaverlin::shell
