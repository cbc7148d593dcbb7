/*
 * Sets SHELL for the length of a scope and checks the shell chosen: the variable's value if that
 * can run, otherwise some other absolute path to an executable file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/executables.hpp"
#include "platform/login_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::platform {
namespace {

namespace fs = std::filesystem;

TEST(LoginShell, IsTheUsersChoiceWhenItCanRun) {
  testing::TempDir dir;
  const fs::path shell = dir.path() / "my-shell";
  std::ofstream(shell) << "#!/bin/sh\n";
  // A file made by a stream gets no execute bit, so it is added here; the plain file in the next
  // test goes without.
  fs::permissions(shell, fs::perms::owner_all);
  testing::ScopedEnv env("SHELL", shell.string());
  EXPECT_EQ(login_shell(), shell);
}

// A $SHELL that cannot be run (relative, missing, not executable, empty) is
// passed over for a shell that can.
TEST(LoginShell, PassesOverAChoiceThatCannotRun) {
  testing::TempDir dir;
  const fs::path plain = dir.path() / "plain";
  std::ofstream(plain) << "not a program\n";
  for (const std::string& value : {std::string("bash"), (dir.path() / "missing").string(), plain.string(), std::string()}) {
    testing::ScopedEnv env("SHELL", value);
    const fs::path shell = login_shell();
    EXPECT_TRUE(shell.is_absolute()) << value << " -> " << shell;
    EXPECT_TRUE(is_executable_file(shell)) << value << " -> " << shell;
    // This matters most for plain, which is absolute and exists: only its missing execute
    // permission disqualifies it.
    EXPECT_NE(shell, fs::path(value)) << value;
  }
}

}  // namespace
}  // namespace quaverlin::platform
