// Our own copies once an update has replaced the program's file while it
// runs: a copy is ours when it runs the file now at the program's path.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::port_guard {
namespace {

namespace fs = std::filesystem;

std::string read_line(platform::ChildProcess& child) {
  std::string line;
  char c = 0;
  while (::read(child.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

void write_line(platform::ChildProcess& child, const std::string& line) {
  const std::string text = line + "\n";
  ASSERT_EQ(::write(child.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

platform::ChildProcess start(const fs::path& program, const char* mode) {
  auto child = platform::ChildProcess::spawn(
      {.program = program.string(), .args = {mode}},
      {.in = platform::Stdio::pipe(), .out = platform::Stdio::pipe(), .err = platform::Stdio::inherit()});
  if (!child) throw std::runtime_error(child.error().display());
  return std::move(*child);
}

TEST(PortGuardAfterAnUpdate, OurCopyIsOneThatRunsTheFileNowAtTheProgramsPath) {
  quaverlin::testing::TempDir dir;
  const fs::path program = dir / "quaverlin";
  fs::copy_file(COPY_HOST, program);
  auto checker = start(program, "check");
  ASSERT_EQ(read_line(checker), "ready");
  auto old_copy = start(program, "hold");
  const std::string old_port = read_line(old_copy);

  // The update renames the new program over the file both run.
  fs::copy_file(COPY_HOST, dir / "quaverlin.update");
  fs::rename(dir / "quaverlin.update", program);
  auto new_copy = start(program, "hold");
  const std::string new_port = read_line(new_copy);
  ASSERT_FALSE(old_port.empty());
  ASSERT_FALSE(new_port.empty());

  write_line(checker, new_port);
  EXPECT_EQ(read_line(checker), "ours");
  write_line(checker, old_port);
  EXPECT_EQ(read_line(checker), "other");

  for (auto* child : {&checker, &old_copy, &new_copy}) {
    child->stdin_pipe().reset();
    const auto ended = child->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
  }
}

}  // namespace
}  // namespace quaverlin::port_guard
