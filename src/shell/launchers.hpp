#pragma once
// Starting programs outside the application: a code editor on a folder, a
// system terminal in a folder. Only programs of the known tables, or the
// program the user chose in the settings, are started; always with an
// argument vector, never through a shell, and never on the word of a
// web-remote client (these commands are the desktop's own).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"
#include "error/app_error.hpp"

namespace quaverlin::shell {

struct EditorInfo {
  std::string id;
  std::string name;
};

struct KnownEditor {
  std::string_view id;
  std::string_view name;
  std::string_view program;
};

std::span<const KnownEditor> known_editors();

// The known editors found on the search path, in table order.
std::vector<EditorInfo> detect_editors();

struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;

  friend bool operator==(const Launch&, const Launch&) = default;
};

// The folder text as neovide's "cd" takes it: "\" doubled, then "|" and " " escaped.
std::string neovide_escape(std::string_view folder);

// How an editor opens `folder`. `editor` is a known id, or the program the
// user chose in the settings (a name on the search path or a path).
Launch editor_launch(std::string_view editor, const std::filesystem::path& folder);

// A file of the folder, and the line the editor puts the cursor on.
struct EditorTarget {
  std::filesystem::path file;  // absolute, inside the folder
  std::optional<std::uint32_t> line;
};
// How an editor opens `folder` with `target` in view at its line, in the
// form each editor takes ("--goto file:line", "+line file", "--line n file").
Launch editor_launch_at(std::string_view editor, const std::filesystem::path& folder, const EditorTarget& target);

// The editor `open_editor` uses: the id given (a known id or the settings'
// choice; anything else is refused), else the settings' choice, else the
// first detected editor.
Result<std::string> choose_editor(const std::optional<std::string>& requested, std::string_view configured,
                                  const std::vector<EditorInfo>& detected);

// Terminals tried, in order, after the user's choice and $TERMINAL.
std::span<const std::string_view> fallback_terminals();
Launch terminal_launch(std::string_view terminal, const std::filesystem::path& folder);

// Starts a program that outlives the call; the error text of the operating system.
Result<void> spawn_detached_program(const Launch& launch);

// The file `file` names in `folder`: relative to the folder, in the exact
// form of text/exact_path.hpp (a name that is not UTF-8 as the file lists
// give it), and inside the folder once `..` and links are resolved; else
// invalid_operation "The file {file} is not in {folder}".
Result<EditorTarget> editor_target(const std::filesystem::path& folder, std::string_view file,
                                   std::optional<std::uint32_t> line);

// With `file` (editor_target) the editor opens that file, at `line` when given.
Result<void> open_editor(const std::filesystem::path& folder, const std::optional<std::string>& editor_id,
                         std::string_view configured, const std::optional<std::string>& file = std::nullopt,
                         std::optional<std::uint32_t> line = std::nullopt);
Result<void> open_terminal(const std::filesystem::path& folder, std::string_view configured);

void register_launcher_commands(commands::CommandTable& table);

}  // namespace quaverlin::shell
