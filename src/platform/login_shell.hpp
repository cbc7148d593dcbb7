#pragma once
// The shell a terminal of the user's own runs: the one the user chose.

#include <filesystem>

namespace quaverlin::platform {

// $SHELL when it names, by an absolute path, a program this process may
// execute; else the shell of the user's account; else /bin/sh.
std::filesystem::path login_shell();

}  // namespace quaverlin::platform
