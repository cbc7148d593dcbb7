#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/process.hpp"
#include "shell/program_path.hpp"
#include "shell/scheme_registration.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::shell {
namespace {

namespace fs = std::filesystem;

// A program folder holding a copy of the stand-in program, and the new
// program an update renames over it: a script that says it is the new one.
class ReplacedProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(RESTART_HOST, program_);
    std::ofstream(next_) << "#!/bin/sh\necho \"new program $1\"\n";
    fs::permissions(next_, fs::perms::owner_all);
  }

  platform::ProcessOutput run(platform::ProcessSpec spec) {
    spec.timeout = std::chrono::seconds(30);
    auto ran = platform::run_process(spec);
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().display());
    return ran ? *ran : platform::ProcessOutput{};
  }

  testing::TempDir dir_;
  fs::path program_ = dir_ / "quaverlin";
  fs::path next_ = dir_ / "quaverlin.update";
};

TEST_F(ReplacedProgram, RestartRunsTheFileNowAtTheProgramsPath) {
  const auto out = run({.program = program_.string(), .args = {"replace-and-restart", next_.string()}});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "new program restarted\n");
}

struct StartCase {
  const char* name;
  const char* program;  // as the program was started
  bool on_path;         // found through PATH, or taken in the program's folder
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class ProgramStartedAs : public ReplacedProgram, public ::testing::WithParamInterface<StartCase> {};

// Once its file is replaced the kernel names the running program
// "<path> (deleted)": the path is then found the way it was started.
TEST_P(ProgramStartedAs, FindsItsPathAfterTheFileIsReplaced) {
  const auto& c = GetParam();
  platform::ProcessSpec spec{.program = c.program, .args = {"replace-and-find", next_.string()}};
  if (c.on_path) {
    spec.env["PATH"] = dir_.path().string();
  } else {
    spec.cwd = dir_.path();
  }
  if (std::string_view(c.program) == "absolute") spec.program = program_.string();
  const auto out = run(spec);
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, fs::canonical(program_).string() + "\n");
}

INSTANTIATE_TEST_SUITE_P(Starts, ProgramStartedAs,
                         ::testing::Values(StartCase{"bare_name", "quaverlin", true},
                                           StartCase{"relative", "./quaverlin", false},
                                           StartCase{"absolute", "absolute", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SchemeRegistration, RefusesAReplacedProgramsName) {
  testing::TempEnv env;
  env.env().set("HOME", env.home_dir().string());
  const auto data_home = env.xdg_data_home();
  const auto entry = data_home / "applications" / std::string(kDesktopEntryName);
  ASSERT_TRUE(register_deep_link_scheme(data_home, "/opt/quaverlin/quaverlin"));
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), {});

  EXPECT_FALSE(register_deep_link_scheme(data_home, "/opt/quaverlin/quaverlin (deleted)"));
  std::ifstream again(entry);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), text);
}

}  // namespace
}  // namespace quaverlin::shell
