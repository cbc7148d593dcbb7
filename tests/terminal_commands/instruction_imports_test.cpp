// The files an agent CLI reads along with the user's standing instructions,
// found as the CLIs find them: `@path` imports outside code, as deep as the
// CLIs follow them, and the further names Gemini CLI's settings give its
// instructions file.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "terminal_commands/instruction_imports.hpp"
#include "terminal_commands/settings_named_programs.hpp"

namespace quaverlin::terminal_commands {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

class InstructionImports : public ::testing::Test {
 protected:
  quaverlin::testing::TempDir dir;
  const fs::path home = fs::canonical(dir.path()) / "home";
  const fs::path folder = home / ".claude";
};

TEST_F(InstructionImports, EachSyntaxNamesTheFilesItsCliReads) {
  struct Case {
    const char* name;
    ImportSyntax syntax;
    std::string text;
    std::vector<fs::path> expected;
  };
  const std::vector<Case> cases{
      {"from the home, absolute, beside it, a part of one", ImportSyntax::claude_code,
       "Read @~/.claude/a.md and @/etc/b.md.\n@c.md#setup\n@./d/e.md @../f.md",
       {folder / "a.md", "/etc/b.md.", folder / "c.md", folder / "d" / "e.md", home / "f.md"}},
      {"a space escaped in a name", ImportSyntax::claude_code, "@my\\ notes.md", {folder / "my notes.md"}},
      {"no import: code, a mail address, a name after another @, a lone /", ImportSyntax::claude_code,
       "`@a.md` and\n```\n@b.md\n```\nme@example.com @@c.md @/ @#d", {}},
      {"Gemini CLI: no home, a # as written", ImportSyntax::gemini_cli, "@~/a.md @b.md#x @./c.md\t@/etc/d.md",
       {folder / "b.md#x", folder / "c.md", "/etc/d.md"}},
      {"Gemini CLI: no URL, nothing but a letter, . or / first", ImportSyntax::gemini_cli,
       "@https://x.example/a.md @1.md @_b.md ``@c.md``", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(folder / "CLAUDE.md", c.text);
    EXPECT_EQ(instruction_imports(folder / "CLAUDE.md", home, c.syntax), c.expected);
  }
}

// Imports of imports count, five files down as the CLIs go; one that
// imports the first, or another twice, is listed once.
TEST_F(InstructionImports, ImportsOfImportsAreFollowedAsDeepAsTheCliFollowsThem) {
  write(folder / "CLAUDE.md", "@1.md @1.md\n");
  for (int i = 1; i <= 6; ++i) write(folder / (std::to_string(i) + ".md"), "@" + std::to_string(i + 1) + ".md @CLAUDE.md");
  const std::vector<fs::path> expected{folder / "1.md", folder / "2.md", folder / "3.md", folder / "4.md",
                                       folder / "5.md"};
  EXPECT_EQ(instruction_imports(folder / "CLAUDE.md", home, ImportSyntax::claude_code), expected);
  EXPECT_TRUE(instruction_imports(folder / "missing.md", home, ImportSyntax::claude_code).empty());
}

// None that leads out of its folder or names the folder itself (which
// would keep the whole folder from the agent).
TEST_F(InstructionImports, GeminisSettingsNameMoreInstructionsFiles) {
  const fs::path gemini = home / ".gemini";
  struct Case {
    std::string settings;
    std::vector<fs::path> expected;
  };
  const std::vector<Case> cases{
      {"// comments as Gemini CLI allows them\n{\"context\": {\"fileName\": [\" AGENTS.md \", \"GEMINI.md\", "
       "\"/CONTEXT.md\", \"../outside.md\", \"\", \".\", \"/\", \"sub/..\", \"../.gemini\", 3]},}",
       {gemini / "AGENTS.md", gemini / "GEMINI.md", gemini / "CONTEXT.md"}},
      {R"({"context": {"fileName": "NOTES.md"}})", {gemini / "NOTES.md"}},
      {R"({"context": {"fileName": {"a": "b"}}, "fileName": "top.md"})", {}},
      {"not settings", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    write(gemini / "settings.json", c.settings);
    const auto settings = read_json_settings(gemini / "settings.json");
    EXPECT_EQ(settings ? gemini_context_files(*settings, gemini) : std::vector<fs::path>{}, c.expected);
  }
}

}  // namespace
}  // namespace quaverlin::terminal_commands
