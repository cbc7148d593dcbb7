#pragma once
// The Linux update package: one zip archive, signed as a whole, that holds the
// program and every helper program it runs from its own folder, each at the
// archive's top level under its installed name. An update replaces the whole
// set or nothing: every file is written beside its installed one first, then
// each is swapped into place, the main program last, and a failure puts back
// the ones already swapped.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::shell {

// The main program's entry; it is installed at the program's own path.
inline constexpr std::string_view kMainProgramEntry = "quaverlin";
// Installed beside the main program; the main program finds them there.
inline constexpr std::array<std::string_view, 3> kHelperProgramEntries = {"quaverlin_git_shim", "quaverlin_sandbox",
                                                                          "quaverlin_migrate"};

inline constexpr std::size_t kMaxPackageEntries = 64;

struct PackagedProgram {
  std::string name;  // the entry's name
  std::string bytes;
};

// Every program of the set, read out of a (verified) package; the helpers
// first, the main program last. Fails when any of them is missing.
Result<std::vector<PackagedProgram>> read_update_programs(std::string_view package, std::size_t max_bytes);

// Installs the set: the main program at `main_path`, the helpers beside it.
Result<void> install_update_programs(const std::filesystem::path& main_path,
                                     const std::vector<PackagedProgram>& programs);

}  // namespace quaverlin::shell
