#include "terminal_commands/terminal_commands.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "json/parse.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::terminal_commands {
namespace {

class TerminalCommandsTest : public ::testing::Test {
 protected:
  TerminalCommandsTest() : runtime(runtime::RuntimeOptions{2, 8, {}}), state(runtime) {
    state.publish_data_dir(temp / "data");
    register_terminal_commands(table);
  }

  commands::CommandAnswer invoke(std::string_view name, std::string_view args) {
    auto answer = table.invoke(state, name, commands::InvokePayload(*json::parse(args)));
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(commands::CommandAnswer{});
  }

  quaverlin::testing::TempDir temp;
  runtime::Runtime runtime;
  app::AppState state;
  commands::CommandTable table;
};

TEST_F(TerminalCommandsTest, HistoryRoundTrip) {
  EXPECT_EQ(invoke("pty_append_history", R"({"sessionId":"s1","lines":[{"ts":5,"text":"a"},{"ts":5,"text":"b"}]})"),
            (commands::CommandAnswer{true, "null"}));
  EXPECT_EQ(invoke("pty_get_history", R"({"sessionId":"s1"})"),
            (commands::CommandAnswer{true, R"([{"ts":5,"text":"a"},{"ts":5,"text":"b"}])"}));
  auto remote = table.dispatch_web_remote(state, "pty_get_history", *json::parse(R"({"session_id":"s1"})"));
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->as_array().size(), 2u);
}

TEST_F(TerminalCommandsTest, RecordingsAsBytesAndSummaries) {
  EXPECT_EQ(invoke("get_recording_info", R"({"sessionId":"s1"})"),
            (commands::CommandAnswer{true, R"({"exists":false,"duration_ms":null,"file_size":null})"}));
  std::filesystem::create_directories(temp / "data" / "recordings" / "s1");
  std::ofstream(temp / "data" / "recordings" / "s1" / "live.cast") << "{\"timestamp\":1}\n[3.5,\"o\",\"\"]\n";
  EXPECT_EQ(invoke("get_recording_info", R"({"sessionId":"s1"})").json,
            R"({"exists":true,"duration_ms":2500,"file_size":29})");
  const auto data = invoke("get_recording_data", R"({"sessionId":"s1"})");
  EXPECT_TRUE(data.ok);
  EXPECT_TRUE(data.json.starts_with("[123,34,116")) << data.json;
  EXPECT_FALSE(invoke("get_recording_data", R"({"sessionId":"../x"})").ok);
}

TEST_F(TerminalCommandsTest, ExportAndImportStayOnTheDesktop) {
  std::ofstream(temp / "file.cast") << "AB";
  EXPECT_EQ(invoke("import_recording", R"({"filePath":")" + (temp / "file.cast").string() + "\"}"),
            (commands::CommandAnswer{true, "[65,66]"}));
  auto remote = table.dispatch_web_remote(state, "import_recording",
                                          *json::parse(R"({"file_path":")" + (temp / "file.cast").string() + "\"}"));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), "Not available in web remote mode");
}

TEST_F(TerminalCommandsTest, KeyframesGoOnTheLiveTapeOnly) {
  auto refused = [&](std::string_view args) {
    const auto answer = invoke("write_recording_keyframe", args);
    return answer.ok ? std::string("ok") : answer.json;
  };
  EXPECT_NE(refused(R"({"sessionId":"s1","data":"x"})").find("Terminal manager not initialized"), std::string::npos);
  state.publish_terminals(std::make_shared<terminal::PtyManager>());
  // No tape: nothing is created.
  EXPECT_NE(refused(R"({"sessionId":"s1","data":"x"})").find("Recording not found"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(temp / "data" / "recordings" / "s1" / "live.cast"));
  EXPECT_NE(refused(R"({"sessionId":"../s1","data":"x"})").find("Invalid session ID"), std::string::npos);

  std::filesystem::create_directories(temp / "data" / "recordings" / "s1");
  std::ofstream(temp / "data" / "recordings" / "s1" / "live.cast") << "{\"version\":2,\"timestamp\":1}\n";
  auto remote = table.dispatch_web_remote(state, "write_recording_keyframe",
                                          *json::parse(R"({"session_id":"s1","data":"a \"screen\"\nline"})"));
  ASSERT_TRUE(remote) << remote.error();
  std::ifstream tape(temp / "data" / "recordings" / "s1" / "live.cast");
  std::string header, keyframe;
  std::getline(tape, header);
  std::getline(tape, keyframe);
  // The client's text travels base64-encoded: quotes and line breaks are safe.
  EXPECT_TRUE(keyframe.starts_with("[")) << keyframe;
  EXPECT_TRUE(keyframe.ends_with(R"(,"k","YSAic2NyZWVuIgpsaW5l"])")) << keyframe;
}

}  // namespace
}  // namespace quaverlin::terminal_commands
