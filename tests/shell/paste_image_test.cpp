// Reading back a paste image through the desktop's command: only a regular
// file of a bounded size is read, and nothing that could keep the call
// waiting (a FIFO named like a paste in the shared temporary folder).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"
#include "shell/paste_image.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pasted_image.hpp"

namespace quaverlin::shell {
namespace {

using namespace std::chrono_literals;

class PasteImageCommand : public ::testing::Test {
 protected:
  PasteImageCommand() { register_clipboard_commands(table); }

  commands::CommandAnswer read_back(const std::filesystem::path& path) {
    std::string args_json = R"({"path":)";
    json::write_quoted(args_json, path.string());
    const auto args = json::parse(args_json + "}");
    return table.invoke(state, "pty_read_paste_image_bytes", commands::InvokePayload(*args)).value();
  }

  // The answer of a read that is refused, with what it says.
  static void expect_refused(const commands::CommandAnswer& answer, std::string_view says) {
    // The start of the answer: a read that was let through answers the whole file.
    EXPECT_FALSE(answer.ok) << answer.json.substr(0, 200);
    EXPECT_NE(answer.json.find(says), std::string::npos) << answer.json.substr(0, 200);
  }

  // Under the system's temporary folder, where the command reads.
  quaverlin::testing::TempDir temp;
  runtime::Runtime runtime{runtime::RuntimeOptions{.io_threads = 1, .blocking_threads = 1}};
  app::AppState state{runtime};
  commands::CommandTable table;
};

TEST_F(PasteImageCommand, AnswersAPasteFileInBase64) {
  std::ofstream(temp / "quaverlin-paste-1.png") << "PNG";
  std::ofstream(temp / "other.png") << "PNG";
  const auto answer = read_back(temp / "quaverlin-paste-1.png");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"("UE5H")");
  expect_refused(read_back(temp / "other.png"), "paste image filename does not match expected prefix");
}

TEST_F(PasteImageCommand, AFifoNamedLikeAPasteIsRefusedAtOnce) {
  const auto fifo = temp / "quaverlin-paste-fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return read_back(fifo); });
  // Generous: only a read that waits for a writer takes this long.
  const bool answered = reading.wait_for(30s) == std::future_status::ready;
  if (!answered) {
    // A writer that comes and goes lets the read end.
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    if (writer >= 0) ::close(writer);
  }
  const auto answer = reading.get();
  ASSERT_TRUE(answered) << "the read waited for a writer of the FIFO";
  expect_refused(answer, "not a regular file");
}

TEST_F(PasteImageCommand, AFileLargerThanThePasteLimitIsRefused) {
  const auto big = temp / "quaverlin-paste-big.png";
  std::ofstream(big).close();
  // Sparse: as large as it says without taking the room.
  std::filesystem::resize_file(big, terminal::kMaxPasteImageBytes + 1);
  expect_refused(read_back(big), "file too large");
}

// An image pasted into a terminal is read back from the data folder's pasted
// images, wherever the temporary folder is.
TEST_F(PasteImageCommand, ReadsAnImagePastedIntoATerminal) {
  const std::filesystem::path tmp = temp / "tmp";
  std::filesystem::create_directories(tmp);
  std::ofstream(temp / "quaverlin-paste-1.png") << "PNG";
  const char* was = std::getenv("TMPDIR");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  state.publish_data_dir(temp / "data");
  auto path = terminal::pty_paste_image(terminal::pasted_images_folder(temp / "data", "sess-1"), "PNG", "image/png");
  ASSERT_TRUE(path);
  const auto answer = read_back(*path);
  const auto outside = read_back(temp / "quaverlin-paste-1.png");
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"("UE5H")");
  expect_refused(outside, "paste image path is not under the system temp directory or the pasted images folder");
}

}  // namespace
}  // namespace quaverlin::shell
