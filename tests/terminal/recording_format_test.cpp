/*
 * Pins the recording format as exact strings, then runs the functions that read or delete tapes on
 * real files in a temp folder. Session ids decide where a tape lives, so the first tests fix how
 * an id becomes a name and what an unusable id turns into. The line builders and the duration
 * reader are checked on plain strings without touching the disk. The deletion test sets tapes of
 * one session beside lookalikes and a link, and checks both the returned count and what is left.
 */
#include "terminal/recording_format.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quaverlin::terminal {
namespace {

namespace fs = std::filesystem;

TEST(RecordingFormat, EscapesTerminalIdsForFileNames) {
  EXPECT_EQ(sanitize_session_id_for_path("abc-DEF_123"), "abc-DEF_123");
  // Each ':' becomes "%3A", which keeps the id readable in the file name.
  EXPECT_EQ(sanitize_session_id_for_path("s1::shell:2"), "s1%3A%3Ashell%3A2");
  EXPECT_EQ(sanitize_session_id_for_path(std::string(128, 'a')), std::string(128, 'a'));
  // 128 characters pass and 129 do not. '%' is refused as well, so an id spelled "s1%3A" cannot
  // share a name with an escaped "s1:".
  for (std::string bad : {std::string{}, std::string(129, 'a'), std::string{"a.b"}, std::string{"a b"},
                          std::string{"a/b"}, std::string{"a%b"}, std::string{"..x"}, std::string{"\xc3\xa9"},
                          std::string{"a\\b"}}) {
    EXPECT_EQ(sanitize_session_id_for_path(bad), "__invalid_session_id__") << bad;
  }
}

TEST(RecordingFormat, TapePaths) {
  const fs::path r{"/rec"};
  // An id without "::" gets a folder holding live.cast, one with "::" a flat file in the root. The
  // last two cases show that this choice still holds when the id itself is replaced.
  EXPECT_EQ(session_recording_path(r, "s1"), fs::path("/rec/s1/live.cast"));
  EXPECT_EQ(session_recording_path(r, "s1::shell:1"), fs::path("/rec/s1%3A%3Ashell%3A1.cast"));
  EXPECT_EQ(session_recording_path(r, "../x"), fs::path("/rec/__invalid_session_id__/live.cast"));
  EXPECT_EQ(session_recording_path(r, "a/b::c"), fs::path("/rec/__invalid_session_id__.cast"));
}

TEST(RecordingFormat, HeaderAndEventLines) {
  RecordingHeader header{"Session s\"1", "claude-code", 120, 40};
  EXPECT_EQ(write_recording_header(header, 1700000000),
            R"({"version":2,"width":120,"height":40,"timestamp":1700000000,"title":"Session s\"1",)"
            R"("env":{"TERM":"xterm-256color"},"agent_type":"claude-code"})"
            "\n");
  // Output bytes are stored as base64, so "hi" becomes "aGk=", while state and chapter texts stay
  // plain.
  EXPECT_EQ(format_bytes_event(1700000000.25, "o", "hi"), "[1700000000.250,\"o\",\"aGk=\"]\n");
  // Exact ties round to the even digit.
  EXPECT_EQ(format_event_line(0.0625, "s", "idle"), "[0.062,\"s\",\"idle\"]\n");
  // 0.1875 is exact in binary and lies halfway between 0.187 and 0.188, so the even 8 wins.
  EXPECT_EQ(format_event_line(0.1875, "s", "idle"), "[0.188,\"s\",\"idle\"]\n");
  // The size is JSON inside a JSON string, hence the escaped quotes.
  EXPECT_EQ(format_resize_event(1.0, 100, 30), R"([1.000,"r","{\"cols\":100,\"rows\":30}"])" "\n");
  EXPECT_EQ(format_chapter_event(2.5, 3), "[2.500,\"c\",\"Chapter 3\"]\n");
}

TEST(RecordingFormat, Duration) {
  const std::string header = R"({"version":2,"timestamp":100})" "\n";
  EXPECT_EQ(recording_duration_ms(header), 0);
  // The last event counts from the header's timestamp: 112.3456 - 100 is 12345.6 ms, cut to 12345
  // and not rounded up.
  EXPECT_EQ(recording_duration_ms(header + "[101.000,\"o\",\"\"]\n[112.3456,\"o\",\"\"]\n"), 12345);
  // An event earlier than the header gives 0, not -1000.
  EXPECT_EQ(recording_duration_ms(header + "[99.0,\"o\",\"\"]\n"), 0);
  // The torn last line is passed over, so the whole event at 105 sets the length.
  EXPECT_EQ(recording_duration_ms(header + "[105.0,\"o\",\"\"]\n[107.0,\"o\""), 5000);
  EXPECT_EQ(recording_duration_ms("\xff\xfe"), std::nullopt);
  EXPECT_EQ(recording_duration_ms("not json\n"), std::nullopt);
}

TEST(RecordingFormat, HeaderTimestamp) {
  quaverlin::testing::TempDir temp;
  auto write_header = [&](const std::string& text) {
    fs::create_directories(temp / "s1");
    std::ofstream(temp / "s1" / "live.cast") << text;
  };
  write_header(R"({"version":2,"timestamp":1700000000})" "\n[1,\"o\",\"\"]\n");
  EXPECT_EQ(read_recording_header_timestamp(temp.path(), "s1"), 1700000000000);
  write_header(R"({"timestamp":1.5})" "\n");
  EXPECT_EQ(read_recording_header_timestamp(temp.path(), "s1"), std::nullopt);
  // This fits a signed 64-bit integer, but turning seconds into milliseconds would overflow it.
  write_header(R"({"timestamp":9223372036854775807})" "\n");
  EXPECT_EQ(read_recording_header_timestamp(temp.path(), "s1"), std::nullopt);
  EXPECT_EQ(read_recording_header_timestamp(temp.path(), "missing"), std::nullopt);
}

TEST(RecordingFormat, DeletingASessionsTapesTouchesNothingElse) {
  quaverlin::testing::TempDir temp;
  const fs::path r = temp / "recordings";
  fs::create_directories(r / "S" );
  std::ofstream(r / "S" / "live.cast") << "x";
  fs::create_directories(r / "S.cast");  // a folder: kept
  // Both the escaped and the raw "::" spelling belong to the session, and so does a watermark
  // beside a tape.
  const std::vector<std::string> removed{"S%3A%3Ashell%3A1.cast", "S::guest:1.cast.watermark"};
  const std::vector<std::string> kept{"SX.cast", "S::shell:1.txt", "T.cast"};
  for (const auto& name : removed) std::ofstream(r / name) << "x";
  for (const auto& name : kept) std::ofstream(r / name) << "x";
  // A link named like the session is never followed into its target.
  fs::create_directories(temp / "elsewhere");
  std::ofstream(temp / "elsewhere" / "keep") << "x";
  fs::create_directory_symlink(temp / "elsewhere", r / "L");

  // The session's own folder counts as 1, plus the two flat files: 3.
  EXPECT_EQ(delete_session_recordings(r, "S"), 1u + removed.size());
  EXPECT_FALSE(fs::exists(r / "S"));
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(r / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(r / name)) << name;
  EXPECT_TRUE(fs::exists(r / "S.cast"));
  EXPECT_EQ(delete_session_recordings(r, "L"), 0u);
  EXPECT_TRUE(fs::exists(temp / "elsewhere" / "keep"));
  // Joined to the root as it stands, this id would lead back to the root itself.
  EXPECT_EQ(delete_session_recordings(r, "../recordings"), 0u);
  EXPECT_EQ(delete_session_recordings(r, ""), 0u);
  EXPECT_TRUE(fs::exists(r));
}

}  // namespace
}  // namespace quaverlin::terminal
