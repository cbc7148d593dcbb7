#pragma once
// What npm leaves after installing the skills tool from its lock file: its
// record of the install, the package's manifest and the command. The
// program checks these before each run; a Node.js stand-in then runs in
// the tool's place.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "skills_tool/skills_tool.hpp"

namespace quaverlin::testing {

struct ToolInstall {
  std::string version{skills_tool::kVersion};
  std::string integrity{skills_tool::kIntegrity};
  std::string manifest_version{skills_tool::kVersion};
  bool script = true;
};

inline void lay_skills_tool(const std::filesystem::path& dir, const ToolInstall& install) {
  auto write = [](const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  };
  std::filesystem::remove_all(dir);
  write(dir / "node_modules" / ".package-lock.json",
        fmt::format(R"({{"name":"quaverlin-skills-tool","lockfileVersion":3,"requires":true,"packages":{{)"
                    R"("node_modules/yaml":{{"version":"2.8.3","integrity":"sha512-yaml"}},)"
                    R"("node_modules/skills":{{"version":"{}","integrity":"{}","bin":{{"skills":"bin/cli.mjs"}}}}}}}})",
                    install.version, install.integrity));
  write(dir / "node_modules" / "skills" / "package.json",
        fmt::format(R"({{"name":"skills","version":"{}","bin":{{"skills":"./bin/cli.mjs"}}}})",
                    install.manifest_version));
  if (install.script) write(dir / "node_modules" / "skills" / "bin" / "cli.mjs", "// the tool\n");
}

}  // namespace quaverlin::testing
