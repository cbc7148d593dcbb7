/*
 * Replaces a program's file while it runs and checks that a restart starts the new file. It then
 * checks which arguments a restart passes on, and that the name of a replaced program is refused
 * as a deep link handler. The first test runs a child process in a temporary folder; the others
 * call the shell functions directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "shell/restart_program.hpp"
#include "shell/scheme_registration.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::shell {
namespace {

namespace fs = std::filesystem;

// A program folder holding a copy of the stand-in program, and the new
// program an update renames over it: a script that says it is the new one.
TEST(ReplacedProgram, RestartRunsTheFileNowAtTheProgramsPath) {
  testing::TempDir dir;
  const fs::path program = dir / "quaverlin";
  const fs::path next = dir / "quaverlin.update";
  fs::copy_file(RESTART_HOST, program);
  // $* joins the arguments with spaces, so the output expected below also shows that the new
  // program was given the one word "restarted".
  std::ofstream(next) << "#!/bin/sh\necho \"new program $*\"\n";
  // A rename keeps the file's mode, so the execute bit has to be set before the update is put in
  // place.
  fs::permissions(next, fs::perms::owner_all);

  const auto out = platform::run_process(
      {.program = program.string(), .args = {"replace-and-restart", next.string()}, .timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
  EXPECT_EQ(out->stdout_text, "new program restarted\n");
}

TEST(RestartArguments, LeaveOutTheDeepLinksOfTheFirstStart) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> restart;
  };
  // The scheme is matched in its exact letter case, and the arguments that stay keep their order.
  const Case cases[] = {
      {{"quaverlin", "quaverlin://share?code=A&token=B"}, {"quaverlin"}},
      {{"quaverlin", "--verbose", "quaverlin://auth?token=T", "other"}, {"quaverlin", "--verbose", "other"}},
      {{"quaverlin"}, {"quaverlin"}},
      // The program's own path is kept whatever it reads as.
      {{"quaverlin://auth"}, {"quaverlin://auth"}},
      {{"quaverlin", "https://example.com/", "Quaverlin://auth"}, {"quaverlin", "https://example.com/", "Quaverlin://auth"}},
  };
  for (const auto& c : cases) EXPECT_EQ(restart_arguments(c.argv), c.restart) << c.argv.back();
}

TEST(SchemeRegistration, RefusesAReplacedProgramsName) {
  testing::TempEnv env;
  env.env().set("HOME", env.home_dir().string());
  const auto data_home = env.xdg_data_home();
  const auto entry = data_home / "applications" / std::string(kDesktopEntryName);
  ASSERT_TRUE(register_deep_link_scheme(data_home, "/opt/quaverlin/quaverlin"));
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), {});

  // Linux adds " (deleted)" to the name of a running program whose file is gone. The refusal must
  // also leave the earlier entry's text as it was.
  EXPECT_FALSE(register_deep_link_scheme(data_home, "/opt/quaverlin/quaverlin (deleted)"));
  std::ifstream again(entry);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), text);
}

}  // namespace
}  // namespace quaverlin::shell
