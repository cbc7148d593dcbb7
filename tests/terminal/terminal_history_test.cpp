/*
 * Tests the per-terminal history: JSON lines appended under the scrollback folder, read back,
 * merged with what a checkpoint recovered, and deleted with their session. Appending and reading
 * both go through a HistorySources, which pairs the data folder with a callback that supplies
 * recovered text. Most tests write through the append call and read back through the matching
 * getter, so the two must agree on how an id maps to a file. Raw file contents are compared where
 * the stored form itself matters.
 */
#include "terminal/terminal_history.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "events/event_emitter.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::terminal {
namespace {

namespace fs = std::filesystem;

using quaverlin::testing::read_file;

TEST(TerminalHistory, AppendWritesJsonLinesAndAnnounces) {
  quaverlin::testing::TempDir temp;
  events::EventEmitter emitter;
  auto receiver = emitter.bus().subscribe();
  HistorySources sources{temp.path(), {}};
  ASSERT_TRUE(pty_append_history(&emitter, sources, "s1::shell:1", {{5, "a"}, {5, "b \"q\""}}));
  const auto path = temp / "scrollback" / "s1%3A%3Ashell%3A1.jsonl";
  EXPECT_EQ(read_file(path), "{\"ts\":5,\"text\":\"a\"}\n{\"ts\":5,\"text\":\"b \\\"q\\\"\"}\n");
  auto event = receiver.recv_for(std::chrono::seconds(1));
  ASSERT_TRUE(event.is_event());
  EXPECT_EQ(event.event().event, "runtime:terminal_history_changed");
  // The event carries the id as the caller gave it, not the escaped form used in the file name.
  EXPECT_EQ(event.event().payload, "{\"sessionId\":\"s1::shell:1\"}");
  // An empty batch succeeds without creating a file.
  EXPECT_TRUE(pty_append_history(&emitter, sources, "s1", {}));
  EXPECT_FALSE(fs::exists(temp / "scrollback" / "s1.jsonl"));
  EXPECT_EQ(pty_append_history(nullptr, HistorySources{}, "s1", {{1, "x"}}).error().text(),
            "Data directory not initialized");
}

// Every invalid id would share one file: none of them has a history.
TEST(TerminalHistory, AnInvalidIdHasNoHistory) {
  quaverlin::testing::TempDir temp;
  HistorySources sources{temp.path(), {}};
  // Writing straight to the path goes round the id check, so the shared file really holds a line
  // that the reads below must not return.
  ASSERT_TRUE(append_history_lines(terminal_history_path(temp.path(), "a b"), {{1, "another terminal's"}}));
  for (std::string_view id : {"", "a b", "../s1"}) {
    auto appended = pty_append_history(nullptr, sources, id, {{2, "x"}});
    ASSERT_FALSE(appended) << id;
    EXPECT_EQ(appended.error().text(), "Invalid session ID") << id;
    // Reading an invalid id succeeds with an empty list, whereas appending to it is an error.
    auto lines = pty_get_history(sources, id);
    ASSERT_TRUE(lines) << id;
    EXPECT_TRUE(lines->empty()) << id;
  }
}

TEST(TerminalHistory, ReadingSkipsWhatItCannotUse) {
  quaverlin::testing::TempDir temp;
  const auto path = temp / "h.jsonl";
  // In order: an empty line, a blank one, text that is not JSON, a good line with its keys swapped
  // and a CRLF end, bytes that are not UTF-8, and a good line without a final newline. The two
  // good ones survive.
  std::ofstream(path, std::ios::binary) << "\n  \nnot json\n{\"text\":\"t\",\"ts\":1}\r\n\xff\xfe\n{\"ts\":2,\"text\":\"u\"}";
  auto lines = read_history_lines(path);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].text, "t");
  EXPECT_EQ((*lines)[1].ts, 2);
  // A missing file reads as an empty history, not as an error.
  EXPECT_TRUE(read_history_lines(temp / "missing")->empty());
}

TEST(TerminalHistory, CheckpointHistoryIsMergedInFront) {
  // nullopt means the live text can stay as it is, here because nothing was recovered.
  EXPECT_EQ(merge_recovered_history("", "z\n"), std::nullopt);
  // The live text already begins with the recovered text. The match is by characters, not whole
  // lines: "y" matches the start of "yz".
  EXPECT_EQ(merge_recovered_history("x\ny", "x\nyz"), std::nullopt);
  // Here the live text is the beginning of the recovered one, so the longer recovered text is the
  // result and "x" is not doubled.
  EXPECT_EQ(merge_recovered_history("x\ny", "x\n"), "x\ny");
  // With no overlap the two are joined, and a newline is put after "y" so that "z" starts its own
  // line.
  EXPECT_EQ(merge_recovered_history("x\ny", "z\n"), "x\ny\nz\n");

  quaverlin::testing::TempDir temp;
  // The recovered text ends without a newline, so the read below also depends on the join adding
  // one.
  HistorySources sources{temp.path(), [](std::string_view) {
                           return std::optional<std::string>{"{\"ts\":1,\"text\":\"old\"}"};
                         }};
  ASSERT_TRUE(pty_append_history(nullptr, sources, "s1", {{2, "new"}}));
  auto lines = pty_get_history(sources, "s1");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].text, "old");
  EXPECT_EQ((*lines)[1].text, "new");
  EXPECT_TRUE(pty_get_history(HistorySources{}, "s1")->empty());
}

// A session's histories go with it: its own, its shells' and its guest
// agents'; another session's (one whose id it begins with too) and a link
// named like one of its own stay, and so does what the link leads to.
TEST(TerminalHistory, ASessionsHistoriesAreDeletedAndNothingElse) {
  quaverlin::testing::TempDir temp;
  HistorySources sources{temp.path(), {}};
  for (const char* id : {"s1", "s1::shell:1", "s1::guest:g-2", "s10", "s2::shell:1"}) {
    ASSERT_TRUE(pty_append_history(nullptr, sources, id, {{1, std::string("line of ") + id}}));
  }
  const fs::path outside = temp / "outside.jsonl";
  std::ofstream(outside) << "kept\n";
  // The link bears the exact name of one of the session's shells, so its being a link is what must
  // spare it.
  const fs::path link = terminal_history_path(temp.path(), "s1::shell:9");
  fs::create_symlink(outside, link);

  // The three regular files count; the link does not.
  EXPECT_EQ(delete_session_history(temp.path(), "s1"), 3u);
  for (const char* id : {"s1", "s1::shell:1", "s1::guest:g-2"}) {
    EXPECT_FALSE(fs::exists(terminal_history_path(temp.path(), id))) << id;
    EXPECT_TRUE(pty_get_history(sources, id)->empty()) << id;
  }
  for (const char* id : {"s10", "s2::shell:1"}) {
    EXPECT_EQ(pty_get_history(sources, id)->size(), 1u) << id;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(outside), "kept\n");
  // No id to build a name from, no folder: nothing goes.
  EXPECT_EQ(delete_session_history(temp.path(), "a b"), 0u);
  EXPECT_EQ(delete_session_history({}, "s10"), 0u);
  EXPECT_EQ(delete_session_history(temp / "missing", "s10"), 0u);
  // The one line of "s10" is still there after the calls that had no usable id or folder.
  EXPECT_EQ(pty_get_history(sources, "s10")->size(), 1u);
}

}  // namespace
}  // namespace quaverlin::terminal
