#pragma once
// A machine of a test's own for version managers: stand-in mise, direnv and
// friends on a PATH of the test's own (each records how it was called) and a
// fixture home, with no manager variables from outside.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::environments {

namespace fs = std::filesystem;

inline void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

inline std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A machine of the test's own: HOME, a PATH holding only the stand-ins named
// (and the system folders, for sh), and no manager variables from outside.
struct Machine {
  explicit Machine(const std::vector<std::string>& installed) {
    for (const auto& name : installed) install(name, "exit 0");
    env.set("HOME", home().string());
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    for (const char* name : {"NVM_DIR", "ASDF_DATA_DIR", "ASDF_DIR", "PYENV_ROOT", "RBENV_ROOT", "VOLTA_HOME"}) {
      env.set(name, std::nullopt);
    }
  }
  // A stand-in program: it appends "<args> @ <cwd>" to calls/<name>, then runs `body`.
  void install(const std::string& name, const std::string& body) {
    const fs::path program = dir / "bin" / name;
    write(program, "#!/bin/sh\necho \"$* @ $(pwd)\" >> '" + (dir / "calls").string() + "/" + name + "'\n" + body + "\n");
    fs::create_directories(dir / "calls");
    ::chmod(program.c_str(), 0755);
  }
  std::string calls(const std::string& name) const { return read(dir / "calls" / name); }
  fs::path home() const { return dir / "home"; }
  fs::path project() const { return dir / "project"; }

  testing::TempDir dir;
  testing::ScopedEnv env;
};

}  // namespace quaverlin::environments
