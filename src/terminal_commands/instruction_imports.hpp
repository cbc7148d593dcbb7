#pragma once
// The files an agent CLI reads along with the user's standing instructions:
// those that Claude Code's CLAUDE.md and Gemini CLI's GEMINI.md pull in with
// `@path` imports, and the further names Gemini CLI's settings give its
// instructions file.

#include <filesystem>
#include <vector>

#include "json/value.hpp"

namespace quaverlin::terminal_commands {

enum class ImportSyntax {
  // "@~/x.md" from the home, "@x.md#part" for x.md, "\ " a space in a name.
  claude_code,
  // Names taken as written, from the folder of the file that holds them.
  gemini_cli,
};

// Every file the imports of `file` name, and those the files they name
// import in turn, as deep as the CLIs follow them (five files down); a
// relative name from the folder of the file that holds it. An import is an
// "@" that starts a line or follows a space, up to the next space, outside
// text between backticks (code). Missing files are listed too. Each path is
// as named, lexically normal, listed once; a file that does not read (or is
// larger than a settings file may be) imports nothing.
std::vector<std::filesystem::path> instruction_imports(const std::filesystem::path& file,
                                                       const std::filesystem::path& home, ImportSyntax syntax);

// The names Gemini CLI's settings (read_json_settings) give its
// instructions file besides GEMINI.md (`context.fileName`, one name or a
// list), each in its folder `folder`; none that leads out of it or is the
// folder itself.
std::vector<std::filesystem::path> gemini_context_files(const json::Value& settings,
                                                        const std::filesystem::path& folder);

}  // namespace quaverlin::terminal_commands
