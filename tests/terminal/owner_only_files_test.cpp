// A terminal's tape (every byte typed into it among them) and its history of
// submitted lines are their user's alone, whatever the umask: made 0600 in
// folders made 0700, and an older file made readable by others is kept to its
// owner once it is written again.

#include "terminal/owner_only_files.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "terminal/recording_writer.hpp"
#include "terminal/terminal_history.hpp"

namespace quaverlin::terminal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 0777;
}

// A file as one made with the usual umask before files were kept to their owner.
void make_readable_by_all(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  ::chmod(file.c_str(), 0644);
  ASSERT_EQ(mode_of(file), 0644u);
}

class OwnerOnlyFiles : public ::testing::Test {
 protected:
  OwnerOnlyFiles() : umask_before(::umask(022)) {}
  ~OwnerOnlyFiles() override { ::umask(umask_before); }

  mode_t umask_before;
  quaverlin::testing::TempDir temp;
  fs::path data = temp / "data";
};

TEST_F(OwnerOnlyFiles, TapesAreMadeAndKeptOwnerOnly) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an existing tape" : "a new tape");
    const fs::path recordings = data / (existing ? "old" : "new") / "recordings";
    const fs::path tape = session_recording_path(recordings, "s1");
    if (existing) make_readable_by_all(tape, "");

    auto sender = open_session_recording({nullptr, "s1", "codex", recordings, 80, 24});
    ASSERT_TRUE(sender) << sender.error().text();
    (*sender)->input("secret\n");
    ASSERT_TRUE((*sender)->flush_for(5s));
    EXPECT_EQ(mode_of(tape), 0600u);
    if (!existing) {
      EXPECT_EQ(mode_of(recordings), 0700u);
      EXPECT_EQ(mode_of(tape.parent_path()), 0700u);
    }

    // A checkpoint's rotation begins a fresh tape, owner-only as well.
    auto captured = (*sender)->capture_for(5s);
    ASSERT_TRUE(captured && *captured) << "no capture";
    EXPECT_EQ(mode_of(**captured), 0600u);
    EXPECT_EQ(mode_of(tape), 0600u);
    (*sender)->stop();
    EXPECT_TRUE((*sender)->wait_finished(5s));
  }
}

TEST_F(OwnerOnlyFiles, HistoriesAreMadeAndKeptOwnerOnly) {
  const std::string stored = R"({"ts":1,"text":"old"})";
  struct Case {
    const char* name;
    bool existing;
    std::function<void(const HistorySources&)> write;
  };
  const std::vector<Case> cases{
      {"a new history", false,
       [](const HistorySources& sources) { ASSERT_TRUE(pty_append_history(nullptr, sources, "s1", {{2, "x"}})); }},
      {"an existing history appended to", true,
       [](const HistorySources& sources) { ASSERT_TRUE(pty_append_history(nullptr, sources, "s1", {{2, "x"}})); }},
      {"an existing history the checkpoint's is merged into", true,
       [&stored](const HistorySources& sources) {
         HistorySources merging = sources;
         merging.checkpoint_history = [&stored](std::string_view) { return std::optional<std::string>(stored); };
         ASSERT_TRUE(pty_get_history(merging, "s1"));
       }},
  };
  for (const auto& [name, existing, write] : cases) {
    SCOPED_TRACE(name);
    const fs::path folder = data / name;
    const fs::path history = terminal_history_path(folder, "s1");
    if (existing) make_readable_by_all(history, R"({"ts":5,"text":"local"})" "\n");
    write(HistorySources{folder, {}});
    EXPECT_EQ(mode_of(history), 0600u);
    if (!existing) {
      EXPECT_EQ(mode_of(history.parent_path()), 0700u);
    }
  }
}

}  // namespace
}  // namespace quaverlin::terminal
