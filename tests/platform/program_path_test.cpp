#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process.hpp"
#include "platform/program_path.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::platform {
namespace {

namespace fs = std::filesystem;

struct StartCase {
  const char* name;
  const char* program;  // as the program was started
  bool on_path;         // found through PATH, or taken in the program's folder
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

// A program folder holding a copy of the stand-in program, and the new
// program an update renames over it.
class ProgramStartedAs : public ::testing::TestWithParam<StartCase> {
 protected:
  void SetUp() override {
    fs::copy_file(PROGRAM_PATH_HOST, program_);
    std::ofstream(next_) << "#!/bin/sh\necho \"new program $1\"\n";
    fs::permissions(next_, fs::perms::owner_all);
  }

  testing::TempDir dir_;
  fs::path program_ = dir_ / "quaverlin";
  fs::path next_ = dir_ / "quaverlin.update";
};

// Once its file is replaced the kernel names the running program
// "<path> (deleted)": the path is then found the way it was started, and the
// one recorded at start stays the program's path.
TEST_P(ProgramStartedAs, FindsItsPathAfterTheFileIsReplaced) {
  const auto& c = GetParam();
  ProcessSpec spec{.program = c.program, .args = {"replace-and-find", next_.string()}};
  if (c.on_path) {
    spec.env["PATH"] = dir_.path().string();
  } else {
    spec.cwd = dir_.path();
  }
  if (std::string_view(c.program) == "absolute") spec.program = program_.string();
  spec.timeout = std::chrono::seconds(30);
  const auto out = run_process(spec);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
  const auto expected = fs::canonical(program_).string();
  EXPECT_EQ(out->stdout_text, expected + "\n" + expected + "\n");
}

INSTANTIATE_TEST_SUITE_P(Starts, ProgramStartedAs,
                         ::testing::Values(StartCase{"bare_name", "quaverlin", true},
                                           StartCase{"relative", "./quaverlin", false},
                                           StartCase{"absolute", "absolute", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaverlin::platform
