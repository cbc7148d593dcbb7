// Terminal output over the web remote, on a real terminal: a burst reaches a
// client that reads byte for byte and in order (UTF-8 split anywhere, escape
// sequences, invalid bytes, a line of a megabyte), and a client that stops
// reading is let go of, sees the hole, still gets the end, and finds the
// scroll-back ending where the stream ends.
//
// QUAVERLIN_TERMINAL_BURST_MIB sets the burst's size; the default, 100 MiB,
// is far beyond every buffer on the way (the stream's ring, the socket, the
// client's queue).

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "terminal/mixed_output.hpp"
#include "terminal/pty_manager.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::web_remote {
namespace {

std::size_t burst_bytes() {
  const char* mib = std::getenv("QUAVERLIN_TERMINAL_BURST_MIB");
  const long value = mib != nullptr ? std::strtol(mib, nullptr, 10) : 0;
  return static_cast<std::size_t>(value > 0 ? value : 100) * 1024 * 1024;
}

// Output as agents write it, and worse: text with multi-byte characters,
// colours, bytes that are no UTF-8 at all, and one line of a megabyte.
void write_burst(const std::filesystem::path& file, std::size_t size) {
  std::ofstream out(file, std::ios::binary);
  std::size_t written = 0;
  const std::string long_line(1024 * 1024, 'L');
  for (std::size_t line = 0; written < size; ++line) {
    std::string text = "line " + std::to_string(line) + " \xc3\xa9t\xc3\xa9 \xf0\x9f\x99\x82 \x1b[3" +
                       std::to_string(line % 8) + "mcolour\x1b[0m \xff\xfe\x80 end\r\n";
    if (line == 1000) text = long_line + "\r\n";
    text.resize(std::min(text.size(), size - written));
    out << text;
    written += text.size();
  }
}

std::string sha256_of(const std::filesystem::path& file) {
  platform::ProcessSpec spec;
  spec.program = "sha256sum";
  spec.args = {file.string()};
  spec.timeout = std::chrono::seconds(60);
  auto out = platform::run_process(spec);
  if (!out) throw std::runtime_error(out.error().display());
  return out->stdout_text.substr(0, 64);
}

struct TerminalRemote : ServerFixture {
  TerminalRemote() {
    app.show_project();
    auto terminals = std::make_shared<terminal::PtyManager>();
    terminals->set_app(&app.state().events());
    app.state().publish_terminals(terminals);
  }
  ~TerminalRemote() {
    if (auto terminals = app.state().terminals()) terminals->shutdown_all();
  }

  // Steps that start `script` (raw mode: the bytes pass the terminal as they are).
  std::string spawn_step(const std::string& id, const std::string& script) {
    return R"({"op":"request","conn":"a","command":"pty_spawn","params":{"session_id":")" + id +
           R"(","command":"/bin/sh","args":["-c",)" + json_string("stty raw -echo; " + script) +
           R"(],"cwd":)" + json_string(app.repo_path()) + R"(,"cols":80,"rows":24}})";
  }
  std::string open_step() { return R"({"op":"open","conn":"a","token":")" + server->ws_token() + R"("})"; }
};

TEST(TerminalStreamOverWebRemote, ABurstReachesAClientThatReadsEveryByteInOrder) {
  TerminalRemote f;
  const auto file = f.app.env().root() / "burst.bin";
  const std::size_t size = burst_bytes();
  write_burst(file, size);
  const std::string steps = "[" + f.open_step() + "," + f.spawn_step("burst", "cat " + file.string()) + "," +
                            R"({"op":"read_output","conn":"a","terminal":"burst","timeout_ms":120000}])";
  auto results = f.run_client(steps).as_array();
  ASSERT_EQ(results.size(), 3U) << json::to_string(json::Value(results));
  EXPECT_EQ(json::to_string(results[1]), R"({"id":1,"result":"spawned"})");
  const json::Value& read = results[2];
  ASSERT_NE(read.find("bytes"), nullptr) << json::to_string(read);
  EXPECT_EQ(read.find("bytes")->as_unsigned(), size);
  EXPECT_EQ(read.find("holes")->as_unsigned(), 0U);
  EXPECT_EQ(read.find("repeated")->as_unsigned(), 0U);
  EXPECT_EQ(read.find("sha256")->as_string(), sha256_of(file));
  EXPECT_EQ(json::to_string(*read.find("exit")), R"({"exitCode":0,"signal":null})");
}

// The connection reads small pieces of the output itself and leaves bursts
// to the terminal's reader thread: through thousands of turns the client
// gets every byte once and in order, then the end.
TEST(TerminalStreamOverWebRemote, OutputReadInTurnsByTheConnectionAndTheReaderThreadReachesTheClientWhole) {
  TerminalRemote f;
  const auto file = f.app.env().root() / "expected.bin";
  const std::string expected = terminal::testing::MixedOutput::expected();
  std::ofstream(file, std::ios::binary) << expected;
  const std::string steps = "[" + f.open_step() + "," +
                            f.spawn_step("turns", terminal::testing::MixedOutput::script()) + "," +
                            R"({"op":"read_output","conn":"a","terminal":"turns","timeout_ms":120000}])";
  auto results = f.run_client(steps).as_array();
  ASSERT_EQ(results.size(), 3U) << json::to_string(json::Value(results));
  const json::Value& read = results[2];
  ASSERT_NE(read.find("bytes"), nullptr) << json::to_string(read);
  EXPECT_EQ(read.find("bytes")->as_unsigned(), expected.size());
  EXPECT_EQ(read.find("holes")->as_unsigned(), 0U);
  EXPECT_EQ(read.find("repeated")->as_unsigned(), 0U);
  EXPECT_EQ(read.find("sha256")->as_string(), sha256_of(file));
  EXPECT_EQ(json::to_string(*read.find("exit")), R"({"exitCode":0,"signal":null})");
}

TEST(TerminalStreamOverWebRemote, AClientThatStopsReadingIsLetGoOfAndRepairsFromTheScrollback) {
  TerminalRemote f;
  const auto file = f.app.env().root() / "burst.bin";
  constexpr std::size_t kSize = 24 * 1024 * 1024;
  write_burst(file, kSize);
  // Paused until the burst has ended: far more than the stream's ring, the
  // connection's queue and both sockets hold, so the terminal can only have
  // written it all by going on without this client (once it held the
  // terminal back past the stall limit), which then sees a jump in offsets.
  const auto resume = f.app.env().root() / "resume";
  const std::string steps =
      "[" + f.open_step() + "," + f.spawn_step("paused", "cat " + file.string()) + "," +
      R"({"op":"pause","conn":"a","until_file":)" + json_string(resume.string()) + R"(,"timeout_ms":120000},)" +
      R"({"op":"read_output","conn":"a","terminal":"paused","timeout_ms":60000},)" +
      R"({"op":"request","conn":"a","command":"pty_get_scrollback_at_offset","params":{"session_id":"paused"},"brief":true}])";
  auto client = std::async(std::launch::async, [&] { return f.run_client(steps).as_array(); });
  {
    struct Resume {
      const std::filesystem::path& file;
      ~Resume() { std::ofstream{file}; }
    } resume_at_the_end{resume};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto terminals = f.app.state().terminals();
    ASSERT_TRUE(terminals);
    while (!terminals->has_exited("paused") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(terminals->has_exited("paused")) << "the terminal did not end without its paused client";
  }
  auto results = client.get();
  ASSERT_EQ(results.size(), 5U) << json::to_string(json::Value(results));
  const json::Value& read = results[3];
  ASSERT_NE(read.find("holes"), nullptr) << json::to_string(read);
  EXPECT_GE(read.find("holes")->as_unsigned(), 1U);
  EXPECT_EQ(read.find("repeated")->as_unsigned(), 0U);
  EXPECT_EQ(json::to_string(*read.find("exit")), R"({"exitCode":0,"signal":null})") << "the end is never lost";
  const json::Value* snapshot = results[4].find("result");
  ASSERT_NE(snapshot, nullptr) << json::to_string(results[4]);
  EXPECT_EQ(snapshot->find("offset")->as_unsigned(), kSize) << "the scroll-back ends where the stream ends";
  EXPECT_GT(snapshot->find("run")->as_unsigned(), 0U);
  // The newest 2 MiB, as base64, cut at a line start.
  EXPECT_LE(snapshot->find("data")->find("chars")->as_unsigned(), 4U * 2 * 1024 * 1024 / 3 + 4);
}

// How many descriptors of this process hold the pty numbered `number` by its
// controlling side.
int descriptors_of_pty(unsigned number) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).filename() != "ptmx") continue;
    const int fd = std::stoi(entry.path().filename().string());
    unsigned at = 0;
    if (::ioctl(fd, TIOCGPTN, &at) == 0 && at == number) ++count;
  }
  return count;
}

// A client stops reading while its terminal writes more than it can hold
// and ends: the connection's own descriptor of the terminal is closed at the
// end, not once the client has caught up, and the client, reading again,
// still gets what was read for it and the end.
TEST(TerminalStreamOverWebRemote, AClientThatStallsDoesNotHoldTheEndedTerminalsDescriptorOpen) {
  TerminalRemote f;
  const auto file = f.app.env().root() / "burst.bin";
  write_burst(file, 24 * 1024 * 1024);
  const auto tty = f.app.env().root() / "tty.txt";
  const auto resume = f.app.env().root() / "resume";
  const std::string steps =
      "[" + f.open_step() + "," + f.spawn_step("stalled", "tty > " + tty.string() + "; cat " + file.string()) + "," +
      R"({"op":"pause","conn":"a","until_file":)" + json_string(resume.string()) + R"(,"timeout_ms":120000},)" +
      R"({"op":"read_output","conn":"a","terminal":"stalled","timeout_ms":60000}])";
  auto client = std::async(std::launch::async, [&] { return f.run_client(steps).as_array(); });
  struct Resume {
    const std::filesystem::path& file;
    ~Resume() { std::ofstream{file}; }
  } resume_at_the_end{resume};

  const auto terminals = f.app.state().terminals();
  ASSERT_TRUE(terminals);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!terminals->has_exited("stalled") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(terminals->has_exited("stalled")) << "the terminal did not end";
  std::string name;
  std::ifstream(tty) >> name;
  ASSERT_TRUE(name.starts_with("/dev/pts/")) << name;
  const auto number = static_cast<unsigned>(std::stoul(name.substr(9)));
  // The terminal itself keeps its descriptor until it is killed; the
  // stalled connection's is closed.
  while (descriptors_of_pty(number) > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(descriptors_of_pty(number), 1) << "the stalled client holds the ended terminal open";

  std::ofstream{resume};
  auto results = client.get();
  ASSERT_EQ(results.size(), 4U) << json::to_string(json::Value(results));
  EXPECT_EQ(json::to_string(results[2]), R"({"paused":true})");
  const json::Value& read = results[3];
  ASSERT_NE(read.find("bytes"), nullptr) << json::to_string(read);
  EXPECT_GT(read.find("bytes")->as_unsigned(), 0U);
  EXPECT_EQ(read.find("repeated")->as_unsigned(), 0U);
  EXPECT_EQ(json::to_string(*read.find("exit")), R"({"exitCode":0,"signal":null})") << "the end is never lost";
}

// A client that found a hole asks for what it misses: the part of the
// stream from where it holds, while the stream still has it; otherwise the
// whole scroll-back.
TEST(TerminalStreamOverWebRemote, TheScrollBackAnswersThePartAClientMisses) {
  TerminalRemote f;
  auto ask = [](const std::string& params) {
    return R"({"op":"request","conn":"a","command":"pty_get_scrollback_at_offset","params":{"session_id":"range")" +
           params + "}}";
  };
  const std::string steps = "[" + f.open_step() + "," + f.spawn_step("range", "printf 'hello range'; exec sleep 30") +
                            "," + R"({"op":"await_text","conn":"a","event":"pty:data:range","text":"range"},)" +
                            ask("") + "," + ask(R"(,"run":1,"since":6)") + "," + ask(R"(,"run":2,"since":6)") + "," +
                            ask(R"(,"run":1,"since":100000)") + "]";
  auto results = f.run_client(steps).as_array();
  ASSERT_EQ(results.size(), 7U) << json::to_string(json::Value(results));
  const std::string whole = R"({"run":1,"offset":11,"data":"aGVsbG8gcmFuZ2U=","start":null})";
  EXPECT_EQ(json::to_string(*results[3].find("result")), whole);
  EXPECT_EQ(json::to_string(*results[4].find("result")), R"({"run":1,"offset":11,"data":"cmFuZ2U=","start":6})");
  EXPECT_EQ(json::to_string(*results[5].find("result")), whole) << "another run";
  EXPECT_EQ(json::to_string(*results[6].find("result")), whole) << "past the end";
}

// A client that pauses while its terminal is killed finds, once it reads
// again, the rest of the output (all that the terminal wrote, no hole) and
// then the end: when the output fits the stream's ring, and when the
// terminal was held back for the client as it was killed.
TEST(TerminalStreamOverWebRemote, AKilledTerminalsTailReachesAClientThatPaused) {
  for (const std::size_t size : {std::size_t{3} << 20, std::size_t{24} << 20}) {
    SCOPED_TRACE(size);
    TerminalRemote f;
    const auto file = f.app.env().root() / "tail.bin";
    write_burst(file, size);
    const std::string kill = R"({"id":99,"command":"pty_kill","params":{"session_id":"killed"}})";
    const std::string steps =
        "[" + f.open_step() + "," + f.spawn_step("killed", "cat " + file.string() + "; exec sleep 60") + "," +
        R"({"op":"pause","conn":"a","ms":1500},)" + R"({"op":"send","conn":"a","text":)" + json_string(kill) + "}," +
        R"({"op":"pause","conn":"a","ms":2500},)" +
        R"({"op":"read_output","conn":"a","terminal":"killed","timeout_ms":30000}])";
    auto results = f.run_client(steps).as_array();
    ASSERT_EQ(results.size(), 6U) << json::to_string(json::Value(results));
    const json::Value& read = results[5];
    ASSERT_NE(read.find("bytes"), nullptr) << json::to_string(read);
    ASSERT_NE(read.find("exit"), nullptr) << "the end reaches the client: " << json::to_string(read);
    EXPECT_TRUE(read.find("exit")->is_object()) << json::to_string(read);
    EXPECT_EQ(read.find("holes")->as_unsigned(), 0U);
    EXPECT_EQ(read.find("repeated")->as_unsigned(), 0U);
    // The program may have been killed before it wrote everything: what it
    // wrote arrives whole.
    const std::size_t got = read.find("bytes")->as_unsigned();
    EXPECT_GT(got, 0U);
    EXPECT_LE(got, size);
    const auto written = f.app.env().root() / "written.bin";
    std::filesystem::copy_file(file, written);
    std::filesystem::resize_file(written, got);
    EXPECT_EQ(read.find("sha256")->as_string(), sha256_of(written));
  }
}

}  // namespace
}  // namespace quaverlin::web_remote
